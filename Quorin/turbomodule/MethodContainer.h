// One registered module method and the dispatch of a script call to it.
//
// MethodContainer<Module, R, Args...> is generated per member-function signature. invoke() fetches
// the call's arguments into an array on the stack, checks their number and script types, converts
// them, calls the member function with them moved in, and converts its result; a native exception
// that escapes the member function (or the conversion of its result) becomes a script error. An
// argument or a result that script can no longer give or take (ConversionStopped: a terminating
// environment, or a script setter that threw) makes the call return undefined. An
// argument that does not fit ends only the call: the member function is not called, the call throws
// a script error whose message is the check line, and the container stays usable.
//
// Script thread only. A call made by script that runs inside another call of the same method
// (during a conversion or in the member function) leaves the outer call's arguments alone: each
// call converts its arguments into slots of its own, on its stack.
#pragma once

#include <node_api.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "Quorin/turbomodule/NapiConversions.h"
#include "Quorin/turbomodule/NativeJsValue.h"
#include "Quorin/turbomodule/NativeToJSTypeMap.h"
#include "Quorin/turbomodule/Promise.h"
#include "Quorin/turbomodule/private/FatalChecks.h"

namespace com::tarsel::quorin::turbomodule {

// Whether dispatch can turn a result of type R into a script value: void gives undefined, and any
// other type needs a convertToNapiValue overload that takes exactly an R (NapiConversions.h,
// Promise.h). Those overloads are the one list of result types.
template <typename R, typename = void>
inline constexpr bool kHasResultConversion = false;
template <typename R>
inline constexpr bool kHasResultConversion<
    R, std::void_t<decltype(static_cast<napi_value (*)(napi_env, R)>(&convertToNapiValue))>> = true;

template <typename R>
inline constexpr bool kIsConvertibleResult = std::is_void_v<R> || kHasResultConversion<R>;

// The demangled name of a type ("com::tarsel::quorin::turbomodule::JSObject"), or its raw
// typeid name when the demangler gives none.
std::string demangledTypeName(const std::type_info& type);

// Turns a native exception that left a member function into a script error with no code: logs the
// fixed level-3 line, throws the error, and notes at level 0 when the runtime refuses the throw.
// Errors from log() are swallowed.
void throwScriptErrorForNativeException(napi_env env, const char* message) noexcept;

// Message of the script error for an exception that does not derive from std::exception.
inline constexpr const char kNonStandardExceptionMessage[] =
    "Turbo Module native method threw an exception that is not a std::exception.";

// One converted argument, constructed in place from its reader's result (so the value is never
// moved on the way) and destroyed with the slot. A slot whose reader failed holds nothing.
template <typename T>
class ArgumentSlot {
  public:
    ArgumentSlot() noexcept = default;
    ~ArgumentSlot() {
        if (constructed_) {
            value().~T();
        }
    }
    ArgumentSlot(const ArgumentSlot&) = delete;
    ArgumentSlot& operator=(const ArgumentSlot&) = delete;

    template <typename Read>
    void construct(Read&& read) {
        ::new (static_cast<void*>(storage_)) T(read());
        constructed_ = true;
    }
    T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
    bool constructed_ = false;
};

class MethodContainerInterface {
  public:
    MethodContainerInterface(const std::string& name, const size_t& argCount)
        : methodName_(name), argCount_(argCount) {}
    virtual ~MethodContainerInterface() = default;
    MethodContainerInterface(const MethodContainerInterface&) = delete;
    MethodContainerInterface& operator=(const MethodContainerInterface&) = delete;

    // One script call of the method; a null result is undefined to script.
    virtual napi_value invoke(napi_env env, napi_callback_info info) = 0;

  protected:
    std::string methodName_;
    size_t argCount_;
};

template <typename Module, typename R, typename... Args>
class MethodContainer final : public MethodContainerInterface {
  public:
    using Method = std::function<R(Module&, Args...)>;
    using MemberFunction = R (Module::*)(Args...);
    using AllNativeParamIndexSequences = std::index_sequence_for<Args...>;

    MethodContainer(Module* module, const std::string& name, const size_t& argCount, Method method)
        : MethodContainerInterface(name, argCount),
          module_(module),
          method_(std::move(method)),
          memberFunction_(method_.template target<MemberFunction>() != nullptr
                              ? *method_.template target<MemberFunction>()
                              : nullptr) {}

    napi_value invoke(napi_env env, napi_callback_info info) override {
        // Slots beyond the parameters are never read, so the array holds exactly the parameters; a
        // declared count below the parameter count still fetches every parameter's slot.
        std::array<napi_value, kArgSlots> args{};
        size_t argc = kParamCount;
        napi_status status = napi_get_cb_info(
            env, info, &argc, kParamCount > 0 ? args.data() : nullptr, nullptr, nullptr);
        checkNapiStatus(env, status, {kFile, 350}, "unable to retrieve callback info for method");
        try {
            checkArgCount(argc);
            if (!areParamsTypeCompatible(env, args.data(), AllNativeParamIndexSequences{})) {
                throwAssertionArgumentFailure(
                    {kFile, 357},
                    "areParamsTypeCompatible(env, args, paramsTuple_, "
                    "AllNativeParamIndexSequences{})",
                    "unable to invoke a method which accepts types: " + paramTypeNames());
            }
            return callMethod(env, args.data(), argc, AllNativeParamIndexSequences{});
        } catch (const ArgumentFailure& failure) {
            // Nothing after the failing step has run: the member function was not called.
            reportArgumentFailure(env, failure);
        } catch (const ConversionStopped&) {
            // An argument or the result cannot cross: the environment is being torn down, or a
            // setter that a script put on a prototype threw, whose exception is pending and is
            // what the caller gets. Nothing is thrown on top.
        } catch (const std::exception& e) {
            // From the member function or its result's conversion, or an argument too large to
            // hold (std::bad_alloc): a script error, never a crash.
            throwScriptErrorForNativeException(env, e.what());
        } catch (...) {
            throwScriptErrorForNativeException(env, kNonStandardExceptionMessage);
        }
        return nullptr;
    }

    MethodContainer(const MethodContainer&) = delete;
    MethodContainer& operator=(const MethodContainer&) = delete;

  private:
    static constexpr const char* kFile = "MethodContainer";
    static constexpr size_t kParamCount = sizeof...(Args);
    static constexpr size_t kArgSlots = kParamCount > 0 ? kParamCount : 1;

    void checkArgCount(size_t providedArgCount) const {
        constexpr size_t requiredNativeArgCount = kParamCount;
        if constexpr (requiredNativeArgCount > 0) {
            if (providedArgCount < requiredNativeArgCount) {
                const std::string n = std::to_string(requiredNativeArgCount);
                throwAssertionArgumentFailure(
                    {kFile, 172}, "providedArgCount >= requiredNativeArgCount",
                    "Native method requests " + n + " args (" + n + " total, 0 runtime), but " +
                        "received only " + std::to_string(providedArgCount) + " JavaScript args");
            }
        }
    }

    template <size_t... I>
    static bool areParamsTypeCompatible(napi_env env, const napi_value* args,
                                        std::index_sequence<I...>) {
        // Left to right; the first refusal ends the test.
        (void)env, (void)args;
        return (isTypeCompatible<Args>(env, args[I]) && ...);
    }

    static std::string paramTypeNames() {
        std::string names;
        ((names += (names.empty() ? "" : ", "), names += demangledTypeName(typeid(Args))), ...);
        return names;
    }

    // The arguments are read straight into the member function's parameters (no move on the
    // way) where the order of the reads cannot be seen: with at most one parameter, or when every
    // parameter has one type whose reader runs no script code and fails with one line. Otherwise
    // they are read strictly left to right (a comma fold) into slots of this call, and each moved
    // once into its parameter.
    static constexpr bool kReadsInPlace =
        kParamCount <= 1 || ((std::is_same_v<Args, std::tuple_element_t<0, std::tuple<Args...>>> &&
                              kReaderRunsNoScript<Args>)&&...);

    template <size_t... I>
    R callMember(napi_env env, const napi_value* args, size_t argc,
                 std::index_sequence<I...> indexes) {
        (void)env, (void)args, (void)argc;
        if constexpr (kReadsInPlace) {
            if (memberFunction_ != nullptr) {
                return (module_->*memberFunction_)(
                    convertFromNapiValue<Args>(args, I, argc, env)...);
            }
            return method_(*module_, convertFromNapiValue<Args>(args, I, argc, env)...);
        } else {
            std::tuple<ArgumentSlot<Args>...> params;
            unpackArgs(env, args, argc, params, indexes);
            if (memberFunction_ != nullptr) {
                return (module_->*memberFunction_)(std::move(std::get<I>(params).value())...);
            }
            return method_(*module_, std::move(std::get<I>(params).value())...);
        }
    }

    // An ArgumentFailure stops the reading; the slots already filled are destroyed with params.
    template <size_t... I>
    static void unpackArgs(napi_env env, const napi_value* args, size_t argc,
                           std::tuple<ArgumentSlot<Args>...>& params, std::index_sequence<I...>) {
        (std::get<I>(params).construct(
             [&] { return convertFromNapiValue<Args>(args, I, argc, env); }),
         ...);
        (void)env, (void)args, (void)argc, (void)params;
    }

    // The member call and, unless a script exception is pending after it, its result's conversion.
    template <size_t... I>
    napi_value callMethod(napi_env env, const napi_value* args, size_t argc,
                          std::index_sequence<I...> indexes) {
        if constexpr (std::is_void_v<R>) {
            callMember(env, args, argc, indexes);
            return nullptr;
        } else {
            R returned = callMember(env, args, argc, indexes);
            bool pending = false;
            if (napi_is_exception_pending(env, &pending) != napi_ok || pending) {
                return nullptr;
            }
            return convertToNapiValue(env, std::move(returned));
        }
    }

    Module* module_;
    Method method_;
    // The pointer to member function that method_ holds, called directly (sparing the call through
    // std::function and its second move of every argument); null when method_ holds anything else.
    MemberFunction memberFunction_;
};

}  // namespace com::tarsel::quorin::turbomodule
