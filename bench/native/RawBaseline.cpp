// bench_raw.node: the dispatch benchmark's baseline written by hand in plain Node-API.
//
// Each method makes the Node-API calls that the bridge makes for the same method, in the same
// order: one fetch of the callback data and one of the arguments, napi_typeof of every argument
// before any is read, two-pass string reads, property names then each name then its property then
// its napi_typeof, the script null fetched before each value is written back, the pending-exception
// test before a result is converted, and one thread-safe function per promise. What it leaves out
// is the bridge's own machinery: no std::function, no argument tuple, no variant of fourteen
// alternatives, no check lines.
//
// exports.module: the module's methods doing the module's SDK work. exports.bare: the same
// methods without SDK work (the bench module's counterpart). Beside them: the settle pool's
// controls and the benchmark's controls (SDK reset, logger echo, allocation counter).
#include <dlfcn.h>
#include <node_api.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "BaselineValue.h"
#include "KelmTestControl.h"
#include "OstrelTestControl.h"
#include "ostrel.h"
#include "quorin/src/Base64.h"
#include "tests/support/SettlePool.h"

namespace bench {
namespace {

// Ends the process for failures that are not reported to script; those that are go through
// ArgumentError. The attributes keep this path out of the callers' hot code.
[[noreturn]] __attribute__((noinline, cold)) void fatal(const char* what) {
    std::fprintf(stderr, "bench_raw: %s failed\n", what);
    std::abort();
}

// Used where a failing status has no script error to map to. Code that can put the failure down to
// its argument compares the status itself and throws ArgumentError.
inline void check(napi_status status, const char* what) {
    if (__builtin_expect(status != napi_ok, 0)) {
        fatal(what);
    }
}

// An argument that does not fit: the call throws a script error and returns undefined.
struct ArgumentError {
    // Only the pointer is kept, so it has to outlive the throw; the throw sites pass string
    // literals.
    const char* message;
};

// ---- reading script values --------------------------------------------------------------------

std::string readString(napi_env env, napi_value value) {
    size_t length = 0;
    // With no buffer the call reports just the length in UTF-8 bytes, without the terminator. A
    // value that is not a string fails here, before anything is allocated.
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
        throw ArgumentError{"a string was expected"};
    }
    if (length == 0) {
        return std::string();
    }
    std::string result(length, '\0');
    // The buffer size passed in counts the terminator. For "abc" the length is 3 and the size 4,
    // and the zero lands on the terminator std::string already keeps. Passing 3 would lose the
    // last character.
    check(napi_get_value_string_utf8(env, value, result.data(), length + 1, &length), "string");
    return result;
}

Value readValue(napi_env env, napi_value value, napi_valuetype type, size_t depth);

// For array elements and arguments, whose type is not known yet. readObject calls the overload
// with a type directly, because it has needed the type to skip undefined.
Value readValue(napi_env env, napi_value value, size_t depth) {
    napi_valuetype type = napi_undefined;
    check(napi_typeof(env, value, &type), "napi_typeof");
    return readValue(env, value, type, depth);
}

// The depth is that of the properties, one more than the object's own. If a nested read throws,
// unwinding destroys the entries gathered so far and guarded reports the error.
Object readObject(napi_env env, napi_value object, size_t depth) {
    napi_value names = nullptr;
    if (napi_get_property_names(env, object, &names) != napi_ok) {
        throw ArgumentError{"the object's properties cannot be listed"};
    }
    uint32_t count = 0;
    check(napi_get_array_length(env, names, &count), "names length");
    Object result;
    for (uint32_t i = 0; i < count; ++i) {
        napi_value key = nullptr;
        check(napi_get_element(env, names, i, &key), "name");
        napi_value property = nullptr;
        check(napi_get_property(env, object, key, &property), "property");
        napi_valuetype type = napi_undefined;
        check(napi_typeof(env, property, &type), "property type");
        // Skipped before the name is read as a string, so an undefined property costs its lookups
        // but no string copy. Arrays differ: there undefined becomes null and keeps its index.
        if (type == napi_undefined) {
            continue;
        }
        // The value is converted before its name is read, the order readObject in the
        // node-addon-api baseline follows as well. Swapping the two would change the sequence of
        // calls being compared.
        Value converted = readValue(env, property, type, depth);
        std::string name = readString(env, key);
        result.insert_or_assign(std::move(name), std::move(converted));
    }
    return result;
}

// Handles scalars in the switch and containers below it. Functions and other types without a case
// fall to the default and are read by their properties.
Value readValue(napi_env env, napi_value value, napi_valuetype type, size_t depth) {
    switch (type) {
        case napi_undefined:
        case napi_null:
            return Value{nullptr};
        case napi_boolean: {
            bool result = false;
            if (napi_get_value_bool(env, value, &result) != napi_ok) {
                throw ArgumentError{"a boolean was expected"};
            }
            return Value{result};
        }
        case napi_number: {
            double result = 0;
            if (napi_get_value_double(env, value, &result) != napi_ok) {
                throw ArgumentError{"a number was expected"};
            }
            return Value{result};
        }
        case napi_string:
            return Value{readString(env, value)};
        case napi_bigint:
            throw ArgumentError{"bigint is not supported"};
        default:
            break;
    }
    bool isArray = false;
    check(napi_is_array(env, value, &isArray), "napi_is_array");
    // Reached only by containers, so a number inside the deepest permitted container is still
    // read. With a limit of 128, 128 containers nested in one another pass and the 129th throws; a
    // cycle is stopped the same way.
    if (depth == kMaxDepth) {
        throw ArgumentError{"the value nests too deep"};
    }
    if (!isArray) {
        return Value{readObject(env, value, depth + 1)};
    }
    uint32_t length = 0;
    if (napi_get_array_length(env, value, &length) != napi_ok) {
        throw ArgumentError{"an array was expected"};
    }
    Array result;
    result.reserve(length);
    for (uint32_t i = 0; i < length; ++i) {
        napi_value element = nullptr;
        check(napi_get_element(env, value, i, &element), "element");
        // A hole in the array reads as undefined and is stored as null, so later elements keep
        // their positions: [1, , 3] becomes 1, null, 3.
        result.push_back(readValue(env, element, depth + 1));
    }
    return Value{std::move(result)};
}

// Has to test the result although requireFits ran before: null, undefined and arrays all pass that
// check for Param::Object, but none converts to an Object.
Object readObjectArgument(napi_env env, napi_value value) {
    Value read = readValue(env, value, 0);
    if (auto* object = std::get_if<Object>(&read.v)) {
        return std::move(*object);
    }
    throw ArgumentError{"an object was expected"};
}

// ---- argument checks --------------------------------------------------------------------------

enum class Param { String, Object, Number, Boolean };

void requireFits(napi_env env, napi_value value, Param param) {
    napi_valuetype type = napi_undefined;
    check(napi_typeof(env, value, &type), "napi_typeof");
    // Null and undefined fit every parameter, and the switch can only add the one matching type.
    // So setTag(1, "v") is refused here with the wrong type, while setTag(null, "v") gets past and
    // is refused by readString.
    bool fits = type == napi_null || type == napi_undefined;
    switch (param) {
        case Param::String:
            fits = fits || type == napi_string;
            break;
        case Param::Object:
            // Arrays are of type napi_object too and pass; functions have a type of their own and
            // do not.
            fits = fits || type == napi_object;
            break;
        case Param::Number:
            fits = fits || type == napi_number;
            break;
        case Param::Boolean:
            fits = fits || type == napi_boolean;
            break;
    }
    if (!fits) {
        throw ArgumentError{"an argument of the wrong type"};
    }
}

// Has to run before the slots are examined: Node-API fills missing ones with undefined, which
// requireFits would accept. Surplus arguments are allowed.
void requireCount(size_t argc, size_t count) {
    if (argc < count) {
        throw ArgumentError{"too few arguments"};
    }
}

// One fetch of the callback data (as the bridge's trampoline makes it), then one of N arguments.
template <size_t N>
size_t fetchArgs(napi_env env, napi_callback_info info, napi_value* args) {
    size_t argc = 0;
    void* data = nullptr;
    check(napi_get_cb_info(env, info, &argc, nullptr, nullptr, &data), "callback data");
    // The count is both input and output. The first call left the actual number of arguments in
    // it, so it is set back to the capacity; otherwise a call with five arguments would write five
    // handles into an array of two.
    argc = N;
    check(napi_get_cb_info(env, info, &argc, N > 0 ? args : nullptr, nullptr, nullptr), "args");
    // This is the number of arguments script passed, not the number stored: setTag with three
    // gives 3 while args holds the first two.
    return argc;
}

// Keeps ArgumentError from leaving a callback that Node calls through a C interface. The body's
// locals are destroyed during unwinding, then the error is made pending and surfaces in script
// once null is returned.
template <class Body>
napi_value guarded(napi_env env, Body&& body) {
    try {
        return body();
    } catch (const ArgumentError& error) {
        napi_throw_error(env, nullptr, error.message);
        return nullptr;
    }
}

bool exceptionPending(napi_env env) {
    bool pending = false;
    // A failed query counts as pending, so the caller returns without converting anything.
    return napi_is_exception_pending(env, &pending) != napi_ok || pending;
}

// ---- writing script values --------------------------------------------------------------------

napi_value makeValue(napi_env env, const Value& value) {
    napi_value null = nullptr;
    check(napi_get_null(env, &null), "napi_get_null");
    napi_value result = nullptr;
    // The cases follow the order of the alternatives in Value::v, with Object as the default. A
    // new or moved alternative needs a matching change here, or get_if yields null and is
    // dereferenced.
    switch (value.v.index()) {
        case 0:
            return null;
        case 1:
            check(napi_get_boolean(env, *std::get_if<bool>(&value.v), &result), "boolean");
            return result;
        case 2:
            check(napi_create_double(env, *std::get_if<double>(&value.v), &result), "number");
            return result;
        case 3: {
            const std::string& text = *std::get_if<std::string>(&value.v);
            check(napi_create_string_utf8(env, text.c_str(), text.size(), &result), "string");
            return result;
        }
        case 4: {
            const Array& array = *std::get_if<Array>(&value.v);
            // A failure to create or fill an array gives undefined in place of the whole array,
            // unlike the other cases, where check aborts.
            if (napi_create_array_with_length(env, array.size(), &result) != napi_ok) {
                napi_get_undefined(env, &result);
                return result;
            }
            for (size_t i = 0; i < array.size(); ++i) {
                if (napi_set_element(env, result, static_cast<uint32_t>(i),
                                     makeValue(env, array[i])) != napi_ok) {
                    napi_get_undefined(env, &result);
                    return result;
                }
            }
            return result;
        }
        default: {
            check(napi_create_object(env, &result), "object");
            // Properties are created in the map's key order, whatever order the script object had:
            // {b: 1, a: 2} returns with a before b.
            for (const auto& [key, entry] : *std::get_if<Object>(&value.v)) {
                napi_value converted = makeValue(env, entry);
                check(napi_set_named_property(env, result, key.c_str(), converted), "property");
            }
            return result;
        }
    }
}

napi_value toScript(napi_env env, const Value& value) {
    return makeValue(env, value);
}

napi_value toScript(napi_env env, bool value) {
    napi_value result = nullptr;
    check(napi_get_boolean(env, value, &result), "boolean");
    return result;
}

napi_value toScript(napi_env env, long value) {
    napi_value result = nullptr;
    // Script receives an ordinary number, exact up to 2^53 in magnitude.
    check(napi_create_int64(env, value, &result), "int64");
    return result;
}

// ---- promises ---------------------------------------------------------------------------------

// One queued settlement; the thread-safe function's callback owns it once it is queued.
template <class T>
struct Settle {
    T value;
    // Good for one settlement: resolving it also frees it, so no second record may carry the same
    // handle.
    napi_deferred deferred;
};

template <class T>
void settleCallJs(napi_env env, napi_value /*callback*/, void* /*context*/, void* data) {
    // Ownership is taken up first, so the teardown return frees the record as well. The cast is
    // unchecked and relies on the record having been queued with this same T.
    std::unique_ptr<Settle<T>> record(static_cast<Settle<T>*>(data));
    if (env == nullptr) {
        return;  // torn down: free the record only
    }
    // toScript is evaluated before the deferred is resolved, and T selects its overload: Value,
    // bool or long.
    check(napi_resolve_deferred(env, record->deferred, toScript(env, record->value)), "resolve");
}

// The handles have the same types for every T, so the struct does not record which one was used.
// newPromise and resolveAndRelease must be given the same T; a mismatch would compile, and
// settleCallJs would read the record as the wrong type.
struct PendingPromise {
    napi_value promise = nullptr;
    napi_deferred deferred = nullptr;
    napi_threadsafe_function tsfn = nullptr;
};

template <class T>
PendingPromise newPromise(napi_env env) {
    PendingPromise p;
    check(napi_create_promise(env, &p.deferred, &p.promise), "napi_create_promise");
    napi_value name = nullptr;
    check(napi_create_string_utf8(env, "QuorinPromise", NAPI_AUTO_LENGTH, &name), "name");
    // Without a script function the native callback is required, and settleCallJs receives no
    // callback value. The 0 leaves the queue unlimited, so a nonblocking call is not turned away
    // for a full queue; the 1 is the thread count that the single release brings to zero.
    check(napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr,
                                          nullptr, &settleCallJs<T>, &p.tsfn),
          "napi_create_threadsafe_function");
    return p;
}

// Queues the value and releases the function; any thread.
template <class T>
void resolveAndRelease(napi_threadsafe_function tsfn, napi_deferred deferred, T value) {
    // A plain pointer, since the queue carries void*. From a successful call on it belongs to
    // settleCallJs and must not be touched here, as the script thread may already have freed it.
    auto* record = new Settle<T>{std::move(value), deferred};
    if (napi_call_threadsafe_function(tsfn, record, napi_tsfn_nonblocking) != napi_ok) {
        delete record;
        fatal("napi_call_threadsafe_function");
    }
    // Comes after the call because a thread may not use the function once it has released it. The
    // queued settlement is still delivered before the function is torn down.
    check(napi_release_threadsafe_function(tsfn, napi_tsfn_release), "release");
}

// Holds all a pool thread needs to settle the promise without an env. It must run exactly once: a
// second run would use a released function and a spent deferred.
struct PoolJob {
    napi_threadsafe_function tsfn = nullptr;
    napi_deferred deferred = nullptr;
    long value = 0;
    void operator()() { resolveAndRelease<long>(tsfn, deferred, value); }
};

using SettlePool = tarsel_test_support::SettlePool<PoolJob>;

// ---- the methods ------------------------------------------------------------------------------

napi_value Noop(napi_env env, napi_callback_info info) {
    // Even a method without parameters or result pays for both fetches, so its time is the floor
    // of a dispatch.
    fetchArgs<0>(env, info, nullptr);
    return nullptr;
}

template <bool kSdk>
napi_value SetTag(napi_env env, napi_callback_info info) {
    napi_value args[2];
    // Outside guarded because its failures abort rather than throw; what can throw ArgumentError
    // starts inside the lambda.
    const size_t argc = fetchArgs<2>(env, info, args);
    return guarded(env, [&]() -> napi_value {
        requireCount(argc, 2);
        requireFits(env, args[0], Param::String);
        requireFits(env, args[1], Param::String);
        std::string key = readString(env, args[0]);
        std::string value = readString(env, args[1]);
        // Decided at compile time. The bare version keeps every check and string copy, so the
        // difference between the two is the SDK call.
        if constexpr (kSdk) {
            ostrel_set_tag(key.c_str(), value.c_str());
        }
        return nullptr;
    });
}

napi_value AddBreadcrumb(napi_env env, napi_callback_info info) {
    napi_value args[1];
    const size_t argc = fetchArgs<1>(env, info, args);
    return guarded(env, [&]() -> napi_value {
        requireCount(argc, 1);
        requireFits(env, args[0], Param::Object);
        // The tree is built and then dropped, so the method measures reading an object without
        // writing one back.
        Object breadcrumb = readObjectArgument(env, args[0]);
        (void)breadcrumb;
        return nullptr;
    });
}

template <bool kSdk>
napi_value SetContext(napi_env env, napi_callback_info info) {
    napi_value args[2];
    const size_t argc = fetchArgs<2>(env, info, args);
    return guarded(env, [&]() -> napi_value {
        requireCount(argc, 2);
        requireFits(env, args[0], Param::String);
        requireFits(env, args[1], Param::Object);
        std::string key = readString(env, args[0]);
        Object context = readObjectArgument(env, args[1]);
        if constexpr (kSdk) {
            // The context is moved into a Value because toOstrel takes a whole tree node, which
            // spares a copy of the map.
            ostrel_set_context(key.c_str(), toOstrel(Value{std::move(context)}));
        }
        return nullptr;
    });
}

napi_value StartProfiling(napi_env env, napi_callback_info info) {
    // No guarded here: nothing in this method throws ArgumentError, as it reads no arguments.
    fetchArgs<0>(env, info, nullptr);
    Value result{notSupported()};
    if (exceptionPending(env)) {
        return nullptr;
    }
    return makeValue(env, result);
}

napi_value EchoObject(napi_env env, napi_callback_info info) {
    napi_value args[1];
    const size_t argc = fetchArgs<1>(env, info, args);
    return guarded(env, [&]() -> napi_value {
        requireCount(argc, 1);
        requireFits(env, args[0], Param::Object);
        // Reading and writing back in one call makes the cost grow with the object's size in both
        // directions. Undefined properties are lost on the way, and undefined elements return as
        // null.
        Value object{readObjectArgument(env, args[0])};
        if (exceptionPending(env)) {
            return nullptr;
        }
        return makeValue(env, object);
    });
}

napi_value FetchNativeSdkInfo(napi_env env, napi_callback_info info) {
    fetchArgs<0>(env, info, nullptr);
    if (exceptionPending(env)) {
        return nullptr;
    }
    PendingPromise p = newPromise<Value>(env);
    // Already on the script thread, yet settled through the queue like the pool's results, so the
    // promise is returned pending and its cost includes the thread-safe function.
    resolveAndRelease<Value>(p.tsfn, p.deferred, Value{sdkInfo()});
    return p.promise;
}

template <bool kSdk>
napi_value CaptureEnvelope(napi_env env, napi_callback_info info) {
    napi_value args[2];
    const size_t argc = fetchArgs<2>(env, info, args);
    return guarded(env, [&]() -> napi_value {
        requireCount(argc, 2);
        requireFits(env, args[0], Param::String);
        requireFits(env, args[1], Param::Object);
        std::string text = readString(env, args[0]);
        Object options = readObjectArgument(env, args[1]);
        (void)options;
        // Tested while there is nothing to undo; after newPromise a deferred and a thread-safe
        // function exist and have to reach resolveAndRelease.
        if (exceptionPending(env)) {
            return nullptr;
        }
        PendingPromise p = newPromise<bool>(env);
        const std::string bytes = base64Decode(text);
        if constexpr (kSdk) {
            // Pointer and size are passed rather than a C string, since the decoded bytes may
            // include zeros.
            ostrel_capture_envelope(ostrel_envelope_deserialize(bytes.data(), bytes.size()));
        }
        resolveAndRelease<bool>(p.tsfn, p.deferred, true);
        return p.promise;
    });
}

// settleOnPool(value, race): a pool thread resolves the promise with value (race is read, as the
// test module reads it, and otherwise ignored: the benchmark never races).
napi_value SettleOnPool(napi_env env, napi_callback_info info) {
    napi_value args[2];
    const size_t argc = fetchArgs<2>(env, info, args);
    return guarded(env, [&]() -> napi_value {
        requireCount(argc, 2);
        requireFits(env, args[0], Param::Number);
        requireFits(env, args[1], Param::Boolean);
        double value = 0;
        bool race = false;
        // Null and undefined have passed requireFits, so settleOnPool(null, true) is refused here,
        // before a promise exists.
        if (napi_get_value_double(env, args[0], &value) != napi_ok ||
            napi_get_value_bool(env, args[1], &race) != napi_ok) {
            throw ArgumentError{"settleOnPool(number, boolean)"};
        }
        if (exceptionPending(env)) {
            return nullptr;
        }
        PendingPromise p = newPromise<long>(env);
        // From here the job is responsible for resolving and releasing; this thread only returns
        // the promise. The cast truncates toward zero, so 2.9 settles as 2.
        SettlePool::instance().push(PoolJob{p.tsfn, p.deferred, static_cast<long>(value)});
        return p.promise;
    });
}

// ---- controls (not measured) ------------------------------------------------------------------

napi_value StartPool(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value arg = nullptr;
    napi_get_cb_info(env, info, &argc, &arg, nullptr, nullptr);
    // Stays 1 when the argument is missing or not a number: the failing read leaves the variable
    // alone, so startPool() starts the pool with 1.
    double threads = 1;
    napi_get_value_double(env, arg, &threads);
    SettlePool::instance().start(static_cast<size_t>(threads));
    return nullptr;
}

napi_value StopPool(napi_env /*env*/, napi_callback_info /*info*/) {
    SettlePool::instance().stop();
    return nullptr;
}

napi_value ResetSdk(napi_env /*env*/, napi_callback_info /*info*/) {
    ostrel_test_reset();
    return nullptr;
}

// Keeps the stand-in logger off standard error and drops the lines it captured so far.
napi_value QuietLogger(napi_env /*env*/, napi_callback_info /*info*/) {
    KelmTestSetEcho(0);
    KelmTestClearLogLines();
    return nullptr;
}

// Heap allocations made so far on this thread, as counted by the preloaded counter library; -1
// when it is not loaded.
napi_value AllocCount(napi_env env, napi_callback_info /*info*/) {
    using Counter = unsigned long long (*)();
    // Looked up on the first call and kept, a null result included. The lookup by name lets this
    // addon load without linking to the counter.
    static const auto counter = reinterpret_cast<Counter>(dlsym(RTLD_DEFAULT, "bench_alloc_count"));
    napi_value result = nullptr;
    // The counter is read before the number is created, so what creating it allocates shows up
    // only in the next reading.
    napi_create_double(env, counter != nullptr ? static_cast<double>(counter()) : -1.0, &result);
    return result;
}

napi_property_descriptor method(const char* name, napi_callback callback) {
    // The default attributes make the property neither writable, enumerable nor configurable, so
    // Object.keys on a method table lists nothing.
    return {name, nullptr, callback, nullptr, nullptr, nullptr, napi_default, nullptr};
}

// Called once per flag value to build two separate tables. Only setTag, setContext and
// captureEnvelope depend on the flag; the rest share one function between both.
template <bool kSdk>
napi_value makeMethods(napi_env env) {
    napi_value object = nullptr;
    check(napi_create_object(env, &object), "object");
    const napi_property_descriptor methods[] = {
        method("enableNativeFramesTracking", Noop),
        method("setTag", SetTag<kSdk>),
        method("addBreadcrumb", AddBreadcrumb),
        method("setContext", SetContext<kSdk>),
        method("startProfiling", StartProfiling),
        method("fetchNativeSdkInfo", FetchNativeSdkInfo),
        method("captureEnvelope", CaptureEnvelope<kSdk>),
        method("echoObject", EchoObject),
        method("settleOnPool", SettleOnPool),
        method("startPool", StartPool),
        method("stopPool", StopPool),
    };
    check(napi_define_properties(env, object, sizeof methods / sizeof methods[0], methods),
          "napi_define_properties");
    return object;
}

}  // namespace
}  // namespace bench

NAPI_MODULE_INIT() {
    using namespace bench;
    // The two tables are plain values marked enumerable and the controls are not, so listing the
    // exports' keys gives just "module" and "bare". Both tables are built while this array is
    // initialised, before anything is defined on exports.
    const napi_property_descriptor properties[] = {
        {"module", nullptr, nullptr, nullptr, nullptr, makeMethods<true>(env), napi_enumerable,
         nullptr},
        {"bare", nullptr, nullptr, nullptr, nullptr, makeMethods<false>(env), napi_enumerable,
         nullptr},
        method("resetSdk", ResetSdk),
        method("quietLogger", QuietLogger),
        method("allocCount", AllocCount),
    };
    check(
        napi_define_properties(env, exports, sizeof properties / sizeof properties[0], properties),
        "napi_define_properties");
    return exports;
}
