// The benchmark-only module "QuorinBench", registered through the bridge like any module: the
// module's SDK-facing methods with the same signatures and no SDK work, so that the benchmark can
// show the bridge's own cost undiluted; copies of the module's methods that do no SDK work, for a
// build without the module; and a round trip of an object argument for the conversion scaling.
// Never shipped.
#include <node_api.h>

#include <memory>
#include <string>
#include <utility>

#include "Quorin/turbomodule/NativeJsValue.h"
#include "Quorin/turbomodule/Promise.h"
#include "Quorin/turbomodule/QuorinTurboModule.h"
#include "logging/Log.h"
#include "quorin/src/Base64.h"

namespace quorin_bench {

using com::tarsel::quorin::turbomodule::JSObject;
using com::tarsel::quorin::turbomodule::MethodRegistry;
using com::tarsel::quorin::turbomodule::Promise;
using com::tarsel::quorin::turbomodule::QuorinTurboModule;

class BenchModule : public QuorinTurboModule {
  public:
    BenchModule() : QuorinTurboModule("QuorinBench") {}

    void registerMethods(MethodRegistry& registry) override {
        registry.addMethod("enableNativeFramesTracking", 0,
                           &BenchModule::enableNativeFramesTracking);
        registry.addMethod("setTag", 2, &BenchModule::setTag);
        registry.addMethod("setContext", 2, &BenchModule::setContext);
        registry.addMethod("captureEnvelope", 2, &BenchModule::captureEnvelope);
        registry.addMethod("echoObject", 1, &BenchModule::echoObject);
        registry.addMethod("addBreadcrumb", 1, &BenchModule::addBreadcrumb);
        registry.addMethod("startProfiling", 0, &BenchModule::startProfiling);
        registry.addMethod("fetchNativeSdkInfo", 0, &BenchModule::fetchNativeSdkInfo);
    }

    void enableNativeFramesTracking() {}
    void setTag(std::string /*key*/, std::string /*value*/) {}
    void setContext(std::string /*key*/, JSObject /*context*/) {}

    // The module's executor without the SDK calls: decode, then resolve with true.
    Promise captureEnvelope(std::string envelope, JSObject /*options*/) {
        return Promise([envelope = std::move(envelope)](std::shared_ptr<Promise> promise) {
            const std::string bytes = base64Decode(envelope);
            (void)bytes;
            promise->resolve(true);
        });
    }

    JSObject echoObject(JSObject value) { return value; }

    // As the module has them.
    void addBreadcrumb(JSObject /*breadcrumb*/) {}
    JSObject startProfiling() {
        JSObject result;
        result["error"] = std::string("not supported");
        return result;
    }
    Promise fetchNativeSdkInfo() {
        return Promise([](std::shared_ptr<Promise> promise) {
            JSObject info;
            info["name"] = std::string("ostrel-native");
            info["version"] = std::string("0.7.1");
            promise->resolve(std::move(info));
        });
    }
};

napi_value registerBench(napi_env env, napi_value exports) {
    return com::tarsel::quorin::turbomodule::registerQuorinTurboModule<BenchModule>(env, exports);
}

napi_module record = {
    1, 0, __FILE__, registerBench, "QuorinBench", nullptr, {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace quorin_bench

// The library's one export, called by its loader addon while Node loads it.
extern "C" __attribute__((visibility("default"))) void quorinBenchAutoLink() noexcept {
    napi_module_register(&quorin_bench::record);
    try {
        logging::log(1, "AutoLink entry function called for QuorinBench");
    } catch (...) {
    }
}
