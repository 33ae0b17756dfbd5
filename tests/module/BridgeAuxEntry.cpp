// A second test library, "QuorinBridgeAux", linked with a few N-API calls interposed (--wrap) so
// that tests can make calls fail that real Node never fails. The environment variable
// QUORIN_BRIDGE_FAULT, read when the module registers, picks the fault:
//   (unset)                    no fault; registers a module with no methods
//   define_properties_text     napi_define_properties fails with the runtime's own error record
//   define_properties_number   napi_define_properties reports a status the error record does not
//   hold arrays                     building a script array of length 7 fails, and setting element
//   5;
//                              registers a module whose "arrays" method returns such arrays
#include <node_api.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "BridgeTestModule.h"
#include "logging/Log.h"

namespace bridge = com::tarsel::quorin::turbomodule;

extern "C" {
napi_status __real_napi_define_properties(napi_env env, napi_value object, size_t property_count,
                                          const napi_property_descriptor* properties);
napi_status __real_napi_create_array_with_length(napi_env env, size_t length, napi_value* result);
napi_status __real_napi_set_element(napi_env env, napi_value object, uint32_t index,
                                    napi_value value);
}

namespace quorin_bridge_test {
namespace {

enum class Fault { none, defineText, defineNumber, arrays };
Fault fault = Fault::none;

Fault faultFromEnvironment() {
    const char* name = std::getenv("QUORIN_BRIDGE_FAULT");
    if (name == nullptr)
        return Fault::none;
    if (std::strcmp(name, "define_properties_text") == 0)
        return Fault::defineText;
    if (std::strcmp(name, "define_properties_number") == 0)
        return Fault::defineNumber;
    if (std::strcmp(name, "arrays") == 0)
        return Fault::arrays;
    return Fault::none;
}

class ArrayFaultModule : public bridge::QuorinTurboModule {
  public:
    ArrayFaultModule() : QuorinTurboModule("QuorinBridgeAux") {}
    void registerMethods(bridge::MethodRegistry& registry) override {
        registry.addMethod("arrays", 0, &ArrayFaultModule::arrays);
    }
    // "refused" cannot be made, "broken" fails at element 5, "inner" holds a refused array, "fine"
    // is built normally.
    bridge::JSObject arrays() {
        bridge::JSObject result;
        result["refused"] = bridge::JSArray{{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0}};
        result["broken"] = bridge::JSArray{{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}};
        result["inner"] =
            bridge::JSArray{{1.0, bridge::JSArray{{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0}}}};
        result["fine"] = bridge::JSArray{{1.0, 2.0}};
        return result;
    }
};

napi_value registerAux(napi_env env, napi_value exports) {
    fault = faultFromEnvironment();
    if (fault == Fault::arrays) {
        return bridge::registerQuorinTurboModule<ArrayFaultModule>(env, exports);
    }
    return bridge::registerQuorinTurboModule<EmptyTestModule>(env, exports);
}

napi_module record = {
    1, 0, __FILE__, registerAux, "QuorinBridgeAux", nullptr, {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace
}  // namespace quorin_bridge_test

using quorin_bridge_test::Fault;
using quorin_bridge_test::fault;

extern "C" napi_status __wrap_napi_define_properties(napi_env env, napi_value object,
                                                     size_t property_count,
                                                     const napi_property_descriptor* properties) {
    if (fault == Fault::defineText) {
        // A real failure: the runtime refuses a null descriptor array and records why.
        return __real_napi_define_properties(env, object, 1, nullptr);
    }
    if (fault == Fault::defineNumber) {
        // A successful call leaves napi_ok in the error record, which then disagrees.
        napi_value ignored = nullptr;
        napi_get_undefined(env, &ignored);
        return napi_invalid_arg;
    }
    return __real_napi_define_properties(env, object, property_count, properties);
}

extern "C" napi_status __wrap_napi_create_array_with_length(napi_env env, size_t length,
                                                            napi_value* result) {
    if (fault == Fault::arrays && length == 7) {
        return napi_generic_failure;
    }
    return __real_napi_create_array_with_length(env, length, result);
}

extern "C" napi_status __wrap_napi_set_element(napi_env env, napi_value object, uint32_t index,
                                               napi_value value) {
    if (fault == Fault::arrays && index == 5) {
        return napi_generic_failure;
    }
    return __real_napi_set_element(env, object, index, value);
}

extern "C" __attribute__((visibility("default"))) void quorinBridgeAuxAutoLink() noexcept {
    napi_module_register(&quorin_bridge_test::record);
    logging::log(1, "AutoLink entry function called for QuorinBridgeAux");
}
