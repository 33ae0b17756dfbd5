// The module base class, the dispatch callback and the registration's log lines.
#include "Quorin/turbomodule/QuorinTurboModule.h"

#include <sstream>
#include <thread>
#include <utility>

#include "logging/Log.h"

namespace com::tarsel::quorin::turbomodule {

namespace {

constexpr const char* kFile = "QuorinTurboModule";

// The script thread of the environment registered last on this thread; read only for its log line.
thread_local std::thread::id jsThreadId;

}  // namespace

QuorinTurboModule::QuorinTurboModule(std::string name) : moduleName_(std::move(name)) {}

QuorinTurboModule::~QuorinTurboModule() = default;

void QuorinTurboModule::registerMethods(MethodRegistry& /*registry*/) {}

void QuorinTurboModule::setEnv(napi_env env) {
    assertOrAbort(env != nullptr, "env != nullptr", {kFile, 16},
                  "Unable to set env since argument is nullptr");
    env_ = env;
}

// N-API calls this on the environment's script thread. Nothing may escape into the runtime:
// invoke() turns argument failures, native exceptions (an allocation failure while reading
// arguments included) and stopped conversions into their outcomes itself; noexcept only
// guarantees that nothing ever unwinds into the runtime.
napi_value methodCallback(napi_env env, napi_callback_info info) noexcept {
    size_t argc = 0;
    void* data = nullptr;
    napi_status status = napi_get_cb_info(env, info, &argc, nullptr, nullptr, &data);
    checkNapiStatus(env, status, {kFile, 29},
                    "[methodCallback] Unable to get method callback info");
    // Registration installs this callback only together with a container.
    return static_cast<MethodContainerInterface*>(data)->invoke(env, info);
}

void recordJsThreadId() {
    jsThreadId = std::this_thread::get_id();
    std::ostringstream id;
    id << jsThreadId;
    logging::log(1, "JS Thread Id: " + id.str());
}

void finalizeQuorinTurboModule(napi_env /*env*/, void* data, void* /*hint*/) noexcept {
    delete static_cast<QuorinTurboModule*>(data);
}

void logModuleRegistered(const std::string& moduleName) {
    logging::log(1, "Registered " + moduleName);
}

void logMethodArgumentCountMismatch(const std::string& name) {
    logging::log(3, "The 'MethodArgumentCount' passed to 'addMethod' for '" + name +
                        "' does not match its signature.");
}

}  // namespace com::tarsel::quorin::turbomodule
