// A native class as a Node-API module.
//
// A module class derives from QuorinTurboModule, passes its name to the base constructor and adds
// its methods in registerMethods:
//
//     void registerMethods(MethodRegistry& registry) override {
//         registry.addMethod("setTag", 2, &MyModule::setTag);
//     }
//
// registerQuorinTurboModule<MyModule> is the register function of the module's napi_module record.
// The runtime calls it once on the script thread of every environment that loads the module; each
// environment gets its own module object, owned as that environment's instance data and deleted by
// its finaliser. The methods become non-enumerable, non-writable properties of exports
// (napi_default) bound to methodCallback, with the method's container as the callback data.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "Quorin/turbomodule/MethodContainer.h"
#include "Quorin/turbomodule/private/FatalChecks.h"

namespace com::tarsel::quorin::turbomodule {

// The argument count a module declares for a method; it must equal the parameter count.
using MethodArgumentCount = size_t;

class MethodRegistry;

template <typename M>
napi_value registerQuorinTurboModule(napi_env env, napi_value exports);

// The one N-API callback of every module method: hands the call to the container in its data.
napi_value methodCallback(napi_env env, napi_callback_info info) noexcept;

// Records the calling thread as this thread's script thread and logs its id at level 1.
void recordJsThreadId();

// The instance-data finaliser: deletes the module object (data may be null).
void finalizeQuorinTurboModule(napi_env env, void* data, void* hint) noexcept;

// Logs "Registered <name>" at level 1.
void logModuleRegistered(const std::string& moduleName);

// Logs at level 3 that the declared count of method name does not match its signature.
void logMethodArgumentCountMismatch(const std::string& name);

class QuorinTurboModule {
  public:
    using MethodMap = std::unordered_map<std::string, std::unique_ptr<MethodContainerInterface>>;

    explicit QuorinTurboModule(std::string name);
    virtual ~QuorinTurboModule();
    QuorinTurboModule(const QuorinTurboModule&) = delete;
    QuorinTurboModule& operator=(const QuorinTurboModule&) = delete;

    // The registration hook: a module class adds its methods here. Empty in the base.
    virtual void registerMethods(MethodRegistry& registry);

    // Stores the environment; a null env is fatal. Called only during registration.
    void setEnv(napi_env env);

  protected:
    std::string moduleName_;
    napi_env env_ = nullptr;
    MethodMap methods_;

    template <typename M>
    friend napi_value registerQuorinTurboModule(napi_env env, napi_value exports);
};

// The registrar handed to registerMethods; lives only while registerMethods runs.
class MethodRegistry {
  public:
    MethodRegistry(QuorinTurboModule* module, QuorinTurboModule::MethodMap* methodMap)
        : module_(module), methodMap_(methodMap) {}

    // Registers a member function under name; a later name replaces an earlier one (whose
    // container is destroyed at once). Parameters are taken by value.
    template <typename M, typename R, typename... Args>
    void addMethod(const std::string& name, const MethodArgumentCount& count,
                   R (M::*method)(Args...)) {
        static_assert(std::is_base_of_v<QuorinTurboModule, M>,
                      "Methods can only be added for a class derived from QuorinTurboModule.");
        static_assert(kIsConvertibleResult<R>,
                      "A module method must return void or a type that has a conversion to "
                      "script (a convertToNapiValue overload).");
        static_assert((kHasArgumentReader<Args> && ...),
                      "A module method may take, by value, only types that have an argument "
                      "reader (a convertFromNapiValue specialisation).");
        if (count != sizeof...(Args)) {
            logMethodArgumentCountMismatch(name);
        }
        auto container = std::make_unique<MethodContainer<M, R, Args...>>(
            static_cast<M*>(module_), name, count,
            typename MethodContainer<M, R, Args...>::Method(method));
        (*methodMap_)[name] = std::move(container);
    }

  private:
    QuorinTurboModule* module_;
    QuorinTurboModule::MethodMap* methodMap_;
};

// Not noexcept: an exception from the module's constructor or the logger leaves registration, and
// the runtime then ends the process; a module the environment already owns is left to its
// finaliser.
template <typename M>
napi_value registerQuorinTurboModule(napi_env env, napi_value exports) {
    static_assert(std::is_base_of_v<QuorinTurboModule, M>,
                  "registerQuorinTurboModule needs a class derived from QuorinTurboModule.");
    auto owned = std::make_unique<M>();
    QuorinTurboModule* module = owned.get();
    module->setEnv(env);
    // From here on the environment owns the module; its status is deliberately not examined.
    napi_set_instance_data(env, owned.release(), finalizeQuorinTurboModule, nullptr);

    MethodRegistry registry(module, &module->methods_);
    module->registerMethods(registry);

    std::vector<napi_property_descriptor> descriptors;
    descriptors.reserve(module->methods_.size());
    for (auto& [name, container] : module->methods_) {
        descriptors.push_back({name.c_str(), nullptr, methodCallback, nullptr, nullptr, nullptr,
                               napi_default, container.get()});
    }
    napi_status status =
        napi_define_properties(env, exports, descriptors.size(), descriptors.data());
    checkNapiStatus(env, status, {"QuorinTurboModule", 280},
                    "Unable to define properties in registerQuorinTurboModule");

    logModuleRegistered(module->moduleName_);
    recordJsThreadId();
    return exports;
}

}  // namespace com::tarsel::quorin::turbomodule
