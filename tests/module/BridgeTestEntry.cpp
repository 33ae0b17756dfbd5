// The test library's entry and napi_module record, and the probes that JavaScript tests use to
// reach the bridge where a module method cannot (raw script values, counters, a null env, the
// script types that the bridge asked napi_typeof for, which this library links through a wrapper).
#include <node_api.h>

#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "BridgeTestModule.h"
#include "Quorin/turbomodule/NativeToJSTypeMap.h"
#include "logging/Log.h"

namespace bridge = com::tarsel::quorin::turbomodule;

extern "C" napi_status __real_napi_typeof(napi_env env, napi_value value, napi_valuetype* result);

namespace quorin_bridge_test {
namespace {

// The answers of napi_typeof on this thread since probeRecordTypeQueries(), or null when this
// thread records none. Per thread: workers load this library too and call it at the same time.
thread_local std::vector<napi_valuetype>* recordedTypeQueries = nullptr;

// Every native type of the parameter type table, and a few types outside it.
const std::unordered_map<std::string, const std::type_info*>& nativeTypes() {
    static const std::unordered_map<std::string, const std::type_info*> types = {
        {"Callback", &typeid(bridge::Callback)},
        {"JsonContainer", &typeid(utils::json::JsonContainer)},
        {"JSObject", &typeid(bridge::JSObject)},
        {"proxy::JSObject", &typeid(bridge::proxy::JSObject)},
        {"ArrayBuffer", &typeid(bridge::ArrayBuffer)},
        {"vector<int>", &typeid(std::vector<int>)},
        {"vector<long>", &typeid(std::vector<long>)},
        {"vector<float>", &typeid(std::vector<float>)},
        {"vector<double>", &typeid(std::vector<double>)},
        {"vector<bool>", &typeid(std::vector<bool>)},
        {"vector<string>", &typeid(std::vector<std::string>)},
        {"vector<ArrayBuffer>", &typeid(std::vector<bridge::ArrayBuffer>)},
        {"vector<JSObject>", &typeid(std::vector<bridge::JSObject>)},
        {"vector<proxy::JSObject>", &typeid(std::vector<bridge::proxy::JSObject>)},
        {"vector<Callback>", &typeid(std::vector<bridge::Callback>)},
        {"vector<Error>", &typeid(std::vector<bridge::Error>)},
        {"vector<JsonContainer>", &typeid(std::vector<utils::json::JsonContainer>)},
        {"JSArray", &typeid(bridge::JSArray)},
        {"proxy::JSArray", &typeid(bridge::proxy::JSArray)},
        {"vector<BigInt>", &typeid(std::vector<bridge::BigInt>)},
        {"int", &typeid(int)},
        {"long", &typeid(long)},
        {"unsigned int", &typeid(unsigned int)},
        {"double", &typeid(double)},
        {"float", &typeid(float)},
        {"BigInt", &typeid(bridge::BigInt)},
        {"bool", &typeid(bool)},
        {"string", &typeid(std::string)},
        // Outside the table.
        {"int64_t", &typeid(int64_t)},
        {"int8_t", &typeid(int8_t)},
        {"uint8_t", &typeid(uint8_t)},
        {"int16_t", &typeid(int16_t)},
        {"long long", &typeid(long long)},
        {"unsigned long", &typeid(unsigned long)},
        {"NativeJsValue", &typeid(bridge::NativeJsValue)},
        {"Error", &typeid(bridge::Error)},
        {"KeyIterator", &typeid(utils::json::JsonContainer::KeyIterator)},
    };
    return types;
}

napi_value throwProbeError(napi_env env, const std::string& message) {
    napi_throw_error(env, "PROBE", message.c_str());
    return nullptr;
}

// probeTypeCompatible(typeName, value): isTypeCompatible for the named native type.
napi_value probeTypeCompatible(napi_env env, napi_callback_info info) {
    size_t argc = 2;
    napi_value args[2] = {nullptr, nullptr};
    napi_get_cb_info(env, info, &argc, args, nullptr, nullptr);
    char name[64] = {0};
    size_t length = 0;
    if (argc < 2 ||
        napi_get_value_string_utf8(env, args[0], name, sizeof name, &length) != napi_ok) {
        return throwProbeError(env, "probeTypeCompatible(typeName, value)");
    }
    auto found = nativeTypes().find(name);
    if (found == nativeTypes().end()) {
        return throwProbeError(env, std::string("unknown native type ") + name);
    }
    napi_value result = nullptr;
    napi_get_boolean(env, bridge::isTypeCompatible(env, *found->second, args[1]), &result);
    return result;
}

// probeTypeNames(): the names probeTypeCompatible knows.
napi_value probeTypeNames(napi_env env, napi_callback_info /*info*/) {
    napi_value result = nullptr;
    napi_create_array(env, &result);
    uint32_t i = 0;
    for (const auto& entry : nativeTypes()) {
        napi_value name = nullptr;
        napi_create_string_utf8(env, entry.first.c_str(), entry.first.size(), &name);
        napi_set_element(env, result, i++, name);
    }
    return result;
}

// probeCounters(): {created, deleted} module objects of this library in the whole process.
napi_value probeCounters(napi_env env, napi_callback_info /*info*/) {
    napi_value result = nullptr;
    napi_value created = nullptr;
    napi_value deleted = nullptr;
    napi_create_object(env, &result);
    napi_create_int32(env, moduleCounters().created.load(), &created);
    napi_create_int32(env, moduleCounters().deleted.load(), &deleted);
    napi_set_named_property(env, result, "created", created);
    napi_set_named_property(env, result, "deleted", deleted);
    return result;
}

// probeThreadId(): the calling thread's id as the registration's log line writes it.
napi_value probeThreadId(napi_env env, napi_callback_info /*info*/) {
    std::ostringstream id;
    id << std::this_thread::get_id();
    napi_value result = nullptr;
    napi_create_string_utf8(env, id.str().c_str(), NAPI_AUTO_LENGTH, &result);
    return result;
}

// probeExternal(): a script value of the external kind, which script itself cannot make.
napi_value probeExternal(napi_env env, napi_callback_info /*info*/) {
    static int target = 0;
    napi_value result = nullptr;
    napi_create_external(env, &target, nullptr, nullptr, &result);
    return result;
}

// probeRegisterNullEnv(): registration handed a null environment (ends the process).
napi_value probeRegisterNullEnv(napi_env /*env*/, napi_callback_info /*info*/) {
    bridge::registerQuorinTurboModule<EmptyTestModule>(nullptr, nullptr);
    return nullptr;
}

// probeLog(level, message): writes one line through the bridge's log function.
napi_value probeLog(napi_env env, napi_callback_info info) {
    size_t argc = 2;
    napi_value args[2] = {nullptr, nullptr};
    napi_get_cb_info(env, info, &argc, args, nullptr, nullptr);
    int32_t level = 0;
    char message[256] = {0};
    size_t length = 0;
    napi_get_value_int32(env, args[0], &level);
    napi_get_value_string_utf8(env, args[1], message, sizeof message, &length);
    try {
        logging::log(level, std::string(message, length));
    } catch (const std::exception& e) {
        return throwProbeError(env, e.what());
    }
    return nullptr;
}

// probeGetPropertyStatusText(object, key): napi_get_property of object[key] as the bridge reads a
// property, and the status text that this runtime gives for its failure (its
// napi_get_last_error_info message, or the status number as the check lines print it); null when
// the call succeeds. A script exception it raised is cleared. Runtimes differ in the status of a
// call whose getter throws, so tests ask the runtime instead of naming one status.
napi_value probeGetPropertyStatusText(napi_env env, napi_callback_info info) {
    size_t argc = 2;
    napi_value args[2] = {nullptr, nullptr};
    napi_get_cb_info(env, info, &argc, args, nullptr, nullptr);
    napi_value value = nullptr;
    const napi_status status = napi_get_property(env, args[0], args[1], &value);
    napi_value result = nullptr;
    if (status == napi_ok) {
        napi_get_null(env, &result);
        return result;
    }
    // Read before any other call, which would replace the last error.
    const napi_extended_error_info* error = nullptr;
    const bool described = napi_get_last_error_info(env, &error) == napi_ok && error != nullptr &&
                           error->error_code == status && error->error_message != nullptr;
    const std::string text = described ? error->error_message : std::to_string(status);
    napi_value thrown = nullptr;
    napi_get_and_clear_last_exception(env, &thrown);
    napi_create_string_utf8(env, text.c_str(), text.size(), &result);
    return result;
}

// probeRecordTypeQueries(): starts recording, afresh, the script types that napi_typeof answers
// on this thread.
napi_value probeRecordTypeQueries(napi_env /*env*/, napi_callback_info /*info*/) {
    static thread_local std::vector<napi_valuetype> queries;
    queries.clear();
    recordedTypeQueries = &queries;
    return nullptr;
}

// probeRecordedTypeQueries(): stops recording and returns the recorded types in order, named as
// typeof names them, but 'null' for null and 'external' for an external.
napi_value probeRecordedTypeQueries(napi_env env, napi_callback_info /*info*/) {
    static const char* const kNames[] = {"undefined", "null",   "boolean",  "number",   "string",
                                         "symbol",    "object", "function", "external", "bigint"};
    static_assert(napi_undefined == 0 && napi_null == 1 && napi_bigint == 9,
                  "the names follow napi_valuetype");
    std::vector<napi_valuetype> queries;
    if (recordedTypeQueries != nullptr) {
        queries = *recordedTypeQueries;
    }
    recordedTypeQueries = nullptr;
    napi_value result = nullptr;
    napi_create_array_with_length(env, queries.size(), &result);
    for (uint32_t i = 0; i < queries.size(); ++i) {
        const auto type = static_cast<size_t>(queries[i]);
        const char* const name = type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "unknown";
        napi_value text = nullptr;
        napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &text);
        napi_set_element(env, result, i, text);
    }
    return result;
}

napi_value registerBridgeTest(napi_env env, napi_value exports) {
    exports = bridge::registerQuorinTurboModule<BridgeTestModule>(env, exports);
    const napi_property_descriptor probes[] = {
        {"probeTypeCompatible", nullptr, probeTypeCompatible, nullptr, nullptr, nullptr,
         napi_default, nullptr},
        {"probeTypeNames", nullptr, probeTypeNames, nullptr, nullptr, nullptr, napi_default,
         nullptr},
        {"probeCounters", nullptr, probeCounters, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"probeThreadId", nullptr, probeThreadId, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"probeExternal", nullptr, probeExternal, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"probeRegisterNullEnv", nullptr, probeRegisterNullEnv, nullptr, nullptr, nullptr,
         napi_default, nullptr},
        {"probeLog", nullptr, probeLog, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"probeGetPropertyStatusText", nullptr, probeGetPropertyStatusText, nullptr, nullptr,
         nullptr, napi_default, nullptr},
        {"probeRecordTypeQueries", nullptr, probeRecordTypeQueries, nullptr, nullptr, nullptr,
         napi_default, nullptr},
        {"probeRecordedTypeQueries", nullptr, probeRecordedTypeQueries, nullptr, nullptr, nullptr,
         napi_default, nullptr},
    };
    napi_define_properties(env, exports, sizeof probes / sizeof probes[0], probes);
    return exports;
}

napi_module record = {
    1,
    0,
    __FILE__,
    registerBridgeTest,
    "QuorinBridgeTest",
    nullptr,
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace
}  // namespace quorin_bridge_test

// Every napi_typeof of this library, the bridge's included (--wrap=napi_typeof).
extern "C" napi_status __wrap_napi_typeof(napi_env env, napi_value value, napi_valuetype* result) {
    const napi_status status = __real_napi_typeof(env, value, result);
    if (status == napi_ok && quorin_bridge_test::recordedTypeQueries != nullptr) {
        quorin_bridge_test::recordedTypeQueries->push_back(*result);
    }
    return status;
}

// The library's one export, called by the loader addon while Node loads it.
extern "C" __attribute__((visibility("default"))) void quorinBridgeTestAutoLink() noexcept {
    napi_module_register(&quorin_bridge_test::record);
    logging::log(1, "AutoLink entry function called for QuorinBridgeTest");
}
