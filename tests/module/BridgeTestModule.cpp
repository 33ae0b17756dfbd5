/*
 * Gives JavaScript tests a native module whose methods show how values, results and exceptions
 * cross the bridge. Registration binds script names to member functions; describe turns arguments
 * into text that names the variant alternative, while makeNamedValue supplies values for the way
 * back. Call counts and tags belong to one module object, but the object counters and the gate are
 * shared by the whole process. The gate needs an order: one environment enters objectBehindGate,
 * another sees it there with waitAtGate and then calls openGate, because an opening before the
 * arrival releases nobody.
 */
#include "BridgeTestModule.h"

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "logging/Log.h"

namespace quorin_bridge_test {

ModuleCounters& moduleCounters() {
    static ModuleCounters counters;
    return counters;
}

namespace {

std::string formatDouble(double value) {
    char buffer[40];
    // Seventeen significant digits tell different finite doubles apart: 0.1 prints as
    // 0.10000000000000001. The longest output, such as -1.7976931348623157e+308, has 24 characters
    // and fits.
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

std::string hexBytes(const std::string& text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(text.size() * 2);
    // The unsigned type keeps c >> 4 within 0 to 15; a signed char from 0x80 up would give a
    // negative index. The bytes a, NUL, b become 610062.
    for (unsigned char c : text) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

template <typename T>
std::string tagged(const char* tag, T value) {
    return std::string(tag) + "(" + std::to_string(value) + ")";
}

// Throws while a JSArray is being made in place, which leaves the variant valueless.
struct ThrowsOnConversion {
    operator JSArray() const { throw std::runtime_error("no array today"); }
};

NativeJsValue valuelessValue() {
    // Starts as a double because emplace drops the old alternative before it builds the JSArray,
    // so the exception leaves neither of them.
    NativeJsValue value = 1.0;
    try {
        value.emplace<JSArray>(ThrowsOnConversion{});
    } catch (const std::runtime_error&) {
    }
    return value;
}

}  // namespace

std::string describe(const NativeJsValue& value) {
    // The case numbers follow the order of the alternatives in NativeJsValue and must change with
    // it, or std::get throws. A valueless variant has the index variant_npos and reaches default.
    switch (value.index()) {
        case 0:
            return "null";
        case 1:
            return std::get<bool>(value) ? "b(true)" : "b(false)";
        case 2:
            return tagged("i8", static_cast<int>(std::get<int8_t>(value)));
        case 3:
            return tagged("u8", static_cast<unsigned>(std::get<uint8_t>(value)));
        case 4:
            return tagged("i16", static_cast<int>(std::get<int16_t>(value)));
        case 5:
            return tagged("u16", static_cast<unsigned>(std::get<uint16_t>(value)));
        case 6:
            return tagged("i32", std::get<int32_t>(value));
        case 7:
            return tagged("u32", std::get<uint32_t>(value));
        case 8:
            return tagged("i64", std::get<int64_t>(value));
        case 9:
            // The float is widened to double first, so 0.1f shows its own rounding:
            // f(0.10000000149011612).
            return "f(" + formatDouble(std::get<float>(value)) + ")";
        case 10:
            return "d(" + formatDouble(std::get<double>(value)) + ")";
        case 11:
            return "s(" + hexBytes(std::get<std::string>(value)) + ")";
        case 12: {
            std::string text = "[";
            for (const NativeJsValue& element : std::get<JSArray>(value)) {
                // The opening bracket is one character, so a size above 1 means that an element is
                // already there and a comma is due.
                text += (text.size() > 1 ? "," : "") + describe(element);
            }
            return text + "]";
        }
        case 13: {
            std::string text = "{";
            for (const auto& [key, entry] : std::get<JSObject>(value)) {
                // Keys go in as raw bytes, unlike string values, which are written in hex. The
                // order is that in which JSObject iterates.
                text += (text.size() > 1 ? "," : "") + key + ":" + describe(entry);
            }
            return text + "}";
        }
        default:
            return "<valueless>";
    }
}

NativeJsValue makeNamedValue(const std::string& kind) {
    if (kind == "null")
        return nullptr;
    if (kind == "true")
        return true;
    if (kind == "int8")
        return int8_t{-1};
    if (kind == "uint8")
        return uint8_t{255};
    if (kind == "int16")
        return int16_t{-32768};
    if (kind == "uint16")
        return uint16_t{65535};
    if (kind == "int32")
        return int32_t{-2147483647 - 1};
    if (kind == "uint32")
        return uint32_t{4294967295u};
    if (kind == "int64")
        return int64_t{9007199254740993};  // 2^53 + 1: rounds on the way
    if (kind == "float")
        return 0.1f;
    if (kind == "double")
        return 0.1;
    // The explicit length keeps the bytes after the NUL; built from the bare literal, the string
    // would end at "a".
    if (kind == "string")
        return std::string("a\0b", 3);
    if (kind == "emptyArray")
        return JSArray{};
    if (kind == "emptyObject")
        return JSObject{};
    if (kind == "valueless")
        return valuelessValue();
    if (kind == "nested") {
        JSObject inner;
        inner["z"] = int32_t{1};
        inner["y"] = JSArray{{uint8_t{2}, std::string("two")}};
        JSArray array{{inner, nullptr, false, JSArray{}}};
        JSObject outer;
        outer["list"] = array;
        outer["count"] = uint16_t{3};
        outer["gone"] = valuelessValue();
        return outer;
    }
    // The keys go in as b, a, B, while byte order would be B, a, b, so a sorted result can be told
    // from one in insertion order.
    if (kind == "ordered") {
        JSObject object;
        object["b"] = 1.0;
        object["a"] = std::string("x");
        object["B"] = true;
        return object;
    }
    if (kind == "nulKey") {
        JSObject object;
        object[std::string("k\0tail", 6)] = std::string("v\0w", 3);
        return object;
    }
    // Reached for every name not matched above, the empty one included; makeValue and makeObject
    // let the exception pass to their caller.
    throw std::invalid_argument("unknown value kind: " + kind);
}

BridgeTestModule::BridgeTestModule() : QuorinTurboModule("QuorinBridgeTest") {
    ++moduleCounters().created;
}

// An exception that left a destructor would end the process, so a failing log call is swallowed.
// The count goes up first and holds even then.
BridgeTestModule::~BridgeTestModule() {
    ++moduleCounters().deleted;
    try {
        logging::log(1, "QuorinBridgeTest module deleted");
    } catch (...) {
    }
}

void BridgeTestModule::registerMethods(MethodRegistry& registry) {
    using M = BridgeTestModule;
    registry.addMethod("describeString", 1, &M::describeString);
    registry.addMethod("describeBool", 1, &M::describeBool);
    registry.addMethod("describeDouble", 1, &M::describeDouble);
    registry.addMethod("describeArray", 1, &M::describeArray);
    registry.addMethod("describeValue", 1, &M::describeValue);
    registry.addMethod("describeObject", 1, &M::describeObject);
    registry.addMethod("describePair", 2, &M::describePair);
    registry.addMethod("describeTwoObjects", 2, &M::describeTwoObjects);
    registry.addMethod("measureObject", 1, &M::measureObject);
    registry.addMethod("echoString", 1, &M::echoString);
    registry.addMethod("echoBool", 1, &M::echoBool);
    registry.addMethod("echoDouble", 1, &M::echoDouble);
    registry.addMethod("echoArray", 1, &M::echoArray);
    registry.addMethod("echoValue", 1, &M::echoValue);
    registry.addMethod("echoObject", 1, &M::echoObject);
    registry.addMethod("int32Result", 1, &M::int32Result);
    registry.addMethod("uint32Result", 1, &M::uint32Result);
    registry.addMethod("int64Result", 1, &M::int64Result);
    registry.addMethod("floatResult", 1, &M::floatResult);
    registry.addMethod("makeValue", 1, &M::makeValue);
    registry.addMethod("makeObject", 1, &M::makeObject);
    registry.addMethod("newObject", 0, &M::newObject);
    registry.addMethod("noop", 0, &M::noop);
    registry.addMethod("throwStd", 1, &M::throwStd);
    registry.addMethod("throwStdFromObjectMethod", 1, &M::throwStdFromObjectMethod);
    registry.addMethod("throwNonStd", 0, &M::throwNonStd);
    registry.addMethod("throwAfterPendingError", 1, &M::throwAfterPendingError);
    registry.addMethod("pendingErrorWithResult", 1, &M::pendingErrorWithResult);
    registry.addMethod("objectBehindGate", 0, &M::objectBehindGate);
    registry.addMethod("waitAtGate", 1, &M::waitAtGate);
    registry.addMethod("openGate", 0, &M::openGate);
    // The count of 1 is intended and must stay different from the two parameters of setTag;
    // lastTag shows what the member function stored.
    registry.addMethod("setTag", 1, &M::setTag);
    registry.addMethod("lastTag", 0, &M::lastTag);
    // The two registrations lead to different functions, so the returned "first" or "second" tells
    // which one answered.
    registry.addMethod("dup", 0, &M::dupFirst);
    registry.addMethod("dup", 0, &M::dupSecond);
    registry.addMethod("callCount", 1, &M::callCount);
}

std::string BridgeTestModule::describeString(std::string value) {
    // The literal is the key that callCount looks up, so it must equal the registered name.
    count("describeString");
    return describe(std::move(value));
}
std::string BridgeTestModule::describeBool(bool value) {
    count("describeBool");
    return describe(value);
}
std::string BridgeTestModule::describeDouble(double value) {
    count("describeDouble");
    return describe(value);
}
std::string BridgeTestModule::describeArray(JSArray value) {
    count("describeArray");
    return describe(std::move(value));
}
std::string BridgeTestModule::describeValue(NativeJsValue value) {
    count("describeValue");
    return describe(value);
}
std::string BridgeTestModule::describeObject(JSObject value) {
    count("describeObject");
    return describe(std::move(value));
}
std::string BridgeTestModule::describePair(std::string first, JSObject second) {
    count("describePair");
    return describe(std::move(first)) + " " + describe(std::move(second));
}
std::string BridgeTestModule::describeTwoObjects(JSObject first, JSObject second) {
    count("describeTwoObjects");
    return describe(std::move(first)) + " " + describe(std::move(second));
}

namespace {

// Counts depth first, with containers as values of their own. For {"a":["bc"]} the object, the
// array and the string make values 3, and the key's 1 byte plus the string's 2 make textBytes 3. A
// null or valueless entry adds one value and no text.
void measure(const NativeJsValue& value, double& values, double& textBytes) {
    values += 1;
    if (const auto* text = std::get_if<std::string>(&value)) {
        textBytes += text->size();
    } else if (const auto* array = std::get_if<JSArray>(&value)) {
        for (const NativeJsValue& element : *array) {
            measure(element, values, textBytes);
        }
    } else if (const auto* object = std::get_if<JSObject>(&value)) {
        for (const auto& [key, entry] : *object) {
            textBytes += key.size();
            measure(entry, values, textBytes);
        }
    }
}

}  // namespace

JSObject BridgeTestModule::measureObject(JSObject value) {
    double values = 0;
    double textBytes = 0;
    measure(NativeJsValue(std::move(value)), values, textBytes);
    JSObject result;
    result["values"] = values;
    result["textBytes"] = textBytes;
    return result;
}

std::string BridgeTestModule::echoString(std::string value) {
    return value;
}
bool BridgeTestModule::echoBool(bool value) {
    return value;
}
double BridgeTestModule::echoDouble(double value) {
    return value;
}
JSArray BridgeTestModule::echoArray(JSArray value) {
    return value;
}
NativeJsValue BridgeTestModule::echoValue(NativeJsValue value) {
    return value;
}
JSObject BridgeTestModule::echoObject(JSObject value) {
    return value;
}

// The cast cuts towards zero, so 2.9 gives 2 and -2.9 gives -2. The whole part must fit the result
// type, here and in the next two methods; the language defines no result otherwise.
int32_t BridgeTestModule::int32Result(double value) {
    return static_cast<int32_t>(value);
}
uint32_t BridgeTestModule::uint32Result(double value) {
    return static_cast<uint32_t>(value);
}
int64_t BridgeTestModule::int64Result(double value) {
    return static_cast<int64_t>(value);
}
float BridgeTestModule::floatResult(double value) {
    return static_cast<float>(value);
}

NativeJsValue BridgeTestModule::makeValue(std::string kind) {
    return makeNamedValue(kind);
}

// Works for emptyObject, nested, ordered and nulKey; for the other known kinds std::get throws
// std::bad_variant_access.
JSObject BridgeTestModule::makeObject(std::string kind) {
    return std::get<JSObject>(makeNamedValue(kind));
}

// The "error" entry is plain data in a normal result: nothing is thrown here.
JSObject BridgeTestModule::newObject() {
    JSObject object;
    object["error"] = std::string("not supported");
    return object;
}

void BridgeTestModule::noop() {
    count("noop");
}

void BridgeTestModule::throwStd(std::string message) {
    // Counted before the throw, so callCount can show that the body ran although the call failed.
    count("throwStd");
    throw std::runtime_error(message);
}

JSObject BridgeTestModule::throwStdFromObjectMethod(std::string message) {
    throw std::logic_error(message);
}

void BridgeTestModule::throwNonStd() {
    count("throwNonStd");
    // An int does not derive from std::exception, so a handler for that type lets it through and
    // catch (...) is needed.
    throw 42;
}

void BridgeTestModule::throwAfterPendingError(std::string message) {
    // This records the script exception and returns, so the C++ exception below leaves the
    // function while the script one is still pending.
    napi_throw_error(env_, nullptr, message.c_str());
    throw std::runtime_error("native failure after a pending script error");
}

JSObject BridgeTestModule::pendingErrorWithResult(std::string message) {
    count("pendingErrorWithResult");
    napi_throw_error(env_, nullptr, message.c_str());
    // Returns normally with the exception pending, so the caller receives an object and an error
    // from the same call.
    return newObject();
}

namespace {

// Process-wide: the calls behind the gate and the ones that open it run in different environments.
struct Gate {
    std::mutex mutex;
    // Signals both arrivals and openings. Waiters with different conditions share it, so
    // notify_all is needed: notify_one could wake one whose condition is still false.
    std::condition_variable changed;
    int waiting = 0;
    uint64_t openings = 0;
};

// Leaked on purpose: a terminated worker's thread may still be inside when the process exits.
Gate& gate() {
    static Gate* instance = new Gate();
    return *instance;
}

}  // namespace

JSObject BridgeTestModule::objectBehindGate() {
    Gate& g = gate();
    {
        std::unique_lock<std::mutex> lock(g.mutex);
        // A call waits for a change of the number it found. Arriving at 4, it leaves once openGate
        // makes it 5; a call arriving after that waits for 6.
        const uint64_t arrival = g.openings;
        // Raised under the lock, which wait gives up only once this thread is waiting. Whoever
        // then sees waiting above 0 can open the gate without the signal being missed.
        ++g.waiting;
        g.changed.notify_all();
        g.changed.wait(lock, [&] { return g.openings != arrival; });
        --g.waiting;
    }
    JSObject object;
    object["name"] = std::string("behind the gate");
    object["nested"] = JSObject{};
    return object;
}

// Returns true at once if a call is already waiting. It blocks its own thread, so the awaited call
// must come from another one.
bool BridgeTestModule::waitAtGate(double timeoutMillis) {
    Gate& g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    return g.changed.wait_for(lock, std::chrono::duration<double, std::milli>(timeoutMillis),
                              [&] { return g.waiting > 0; });
}

void BridgeTestModule::openGate() {
    Gate& g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    ++g.openings;
    g.changed.notify_all();
}

void BridgeTestModule::setTag(std::string key, std::string value) {
    count("setTag");
    tagKey_ = std::move(key);
    tagValue_ = std::move(value);
}

JSObject BridgeTestModule::lastTag() {
    JSObject tag;
    tag["key"] = tagKey_;
    tag["value"] = tagValue_;
    return tag;
}

std::string BridgeTestModule::dupFirst() {
    return "first";
}
std::string BridgeTestModule::dupSecond() {
    return "second";
}

// Looks up with find, so asking adds no entry. A name that was not counted gives 0, and so does a
// method whose body does not call count, such as echoString.
double BridgeTestModule::callCount(std::string name) {
    auto found = calls_.find(name);
    return found == calls_.end() ? 0 : found->second;
}

// Counted together with BridgeTestModule, so the totals cover objects of both classes.
EmptyTestModule::EmptyTestModule() : QuorinTurboModule("QuorinBridgeAux") {
    ++moduleCounters().created;
}

EmptyTestModule::~EmptyTestModule() {
    ++moduleCounters().deleted;
}

}  // namespace quorin_bridge_test
