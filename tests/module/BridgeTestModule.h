// Test-only modules registered through the bridge, for the JavaScript tests of registration,
// dispatch and conversions. Never shipped.
//
// BridgeTestModule ("QuorinBridgeTest") has a method for each parameter type the readers accept,
// for each kind of result the conversions produce, methods that throw, a method registered with a
// wrong MethodArgumentCount ("setTag"), a name registered twice ("dup") and a gate that holds a
// call until another environment opens it (a worker terminated while its call runs).
// EmptyTestModule registers no method at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "Quorin/turbomodule/NativeJsValue.h"
#include "Quorin/turbomodule/QuorinTurboModule.h"

namespace quorin_bridge_test {

using com::tarsel::quorin::turbomodule::JSArray;
using com::tarsel::quorin::turbomodule::JSObject;
using com::tarsel::quorin::turbomodule::MethodRegistry;
using com::tarsel::quorin::turbomodule::NativeJsValue;
using com::tarsel::quorin::turbomodule::QuorinTurboModule;

// Module objects of this library, over all environments of the process.
struct ModuleCounters {
    std::atomic<int> created{0};
    std::atomic<int> deleted{0};
};
ModuleCounters& moduleCounters();

// A readable picture of a native value that keeps the alternative: null, b(true), i8(-1), u8(255),
// i16(..), u16(..), i32(..), u32(..), i64(..), f(..), d(4.5), s(<hex bytes>), [a,b], {key:value},
// and <valueless>.
std::string describe(const NativeJsValue& value);

// The native values that JavaScript tests ask for by name (results of every alternative).
NativeJsValue makeNamedValue(const std::string& kind);

class BridgeTestModule : public QuorinTurboModule {
  public:
    BridgeTestModule();
    ~BridgeTestModule() override;
    void registerMethods(MethodRegistry& registry) override;

    // One per reader: the argument as the native side sees it.
    std::string describeString(std::string value);
    std::string describeBool(bool value);
    std::string describeDouble(double value);
    std::string describeArray(JSArray value);
    std::string describeValue(NativeJsValue value);
    std::string describeObject(JSObject value);
    std::string describePair(std::string first, JSObject second);
    std::string describeTwoObjects(JSObject first, JSObject second);

    // {values, textBytes}: how many values the object argument expanded to (itself included) and
    // how many bytes of text (keys and strings) it holds.
    JSObject measureObject(JSObject value);

    // Round trips through both conversions.
    std::string echoString(std::string value);
    bool echoBool(bool value);
    double echoDouble(double value);
    JSArray echoArray(JSArray value);
    NativeJsValue echoValue(NativeJsValue value);
    JSObject echoObject(JSObject value);

    // Results of each type, and the named values of makeNamedValue.
    int32_t int32Result(double value);
    uint32_t uint32Result(double value);
    int64_t int64Result(double value);
    float floatResult(double value);
    NativeJsValue makeValue(std::string kind);
    JSObject makeObject(std::string kind);
    JSObject newObject();
    void noop();

    // Failures in and after the member function.
    void throwStd(std::string message);
    JSObject throwStdFromObjectMethod(std::string message);
    void throwNonStd();
    void throwAfterPendingError(std::string message);
    JSObject pendingErrorWithResult(std::string message);

    // A gate shared by every environment of the process, for results converted while a worker is
    // being terminated: objectBehindGate blocks until openGate() is called (from any environment)
    // and then returns an object; waitAtGate blocks until a call waits behind the gate and answers
    // false if none arrives within the timeout.
    JSObject objectBehindGate();
    bool waitAtGate(double timeoutMillis);
    void openGate();

    // "setTag" is registered with a count of 1 although it takes two parameters.
    void setTag(std::string key, std::string value);
    JSObject lastTag();
    std::string dupFirst();
    std::string dupSecond();

    // How often a method's member function ran.
    double callCount(std::string name);

  private:
    void count(const char* name) { ++calls_[name]; }

    std::map<std::string, int> calls_;
    std::string tagKey_;
    std::string tagValue_;
};

class EmptyTestModule : public QuorinTurboModule {
  public:
    EmptyTestModule();
    ~EmptyTestModule() override;
};

}  // namespace quorin_bridge_test
