// Fault injection for the promise test module's second build, QuorinPromiseFault: the Node-API
// calls of the promise bridge are linked through these wrappers (--wrap), which answer a
// chosen status instead of calling Node when the environment variable QUORIN_PROMISE_FAULT says
// so, as "<function>:<status number>" (for example "napi_resolve_deferred:9"); several such
// settings may be given, separated by commas.
//
// "<function>:<status number>:teardown" calls Node, and answers the chosen status only where
// Node refused the call because its environment runs no script any more: the answer that another
// runtime gives a deferred concluded in a terminating worker.
//
// A faked napi_closing from napi_call_threadsafe_function behaves as Node's own does: the call
// counts as the caller's release of the function.
//
// The wrappers also count the script promises that the bridge asked for (napi_create_promise
// calls, faulted or not), which the module's statistics() reports in this build.
#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
napi_status __real_napi_create_promise(napi_env env, napi_deferred* deferred, napi_value* promise);
napi_status __real_napi_resolve_deferred(napi_env env, napi_deferred deferred, napi_value value);
napi_status __real_napi_reject_deferred(napi_env env, napi_deferred deferred, napi_value value);
napi_status __real_napi_create_threadsafe_function(
    napi_env env, napi_value func, napi_value resource, napi_value resourceName,
    size_t maxQueueSize, size_t initialThreadCount, void* finalizeData, napi_finalize finalizeCb,
    void* context, napi_threadsafe_function_call_js callJs, napi_threadsafe_function* result);
napi_status __real_napi_call_threadsafe_function(napi_threadsafe_function func, void* data,
                                                 napi_threadsafe_function_call_mode mode);
napi_status __real_napi_release_threadsafe_function(napi_threadsafe_function func,
                                                    napi_threadsafe_function_release_mode mode);
napi_status __real_napi_add_env_cleanup_hook(napi_env env, napi_cleanup_hook fun, void* arg);
}

namespace {

std::atomic<uint64_t> createPromiseCalls{0};

struct Fault {
    napi_status status = napi_ok;  // napi_ok: no fault, call Node
    bool atTeardownOnly = false;
};

// The fault that QUORIN_PROMISE_FAULT sets for function; several settings may stand there,
// separated by commas.
Fault faultFor(const char* function) {
    const char* setting = std::getenv("QUORIN_PROMISE_FAULT");
    const size_t length = std::strlen(function);
    for (; setting != nullptr; setting = std::strchr(setting, ',')) {
        setting += *setting == ',' ? 1 : 0;
        if (std::strncmp(setting, function, length) != 0 || setting[length] != ':') {
            continue;
        }
        char* end = nullptr;
        Fault fault;
        fault.status = static_cast<napi_status>(std::strtol(setting + length + 1, &end, 10));
        fault.atTeardownOnly = std::strncmp(end, ":teardown", 9) == 0;
        return fault;
    }
    return {};
}

// Node's answer, or the fault's in its place.
template <typename Call>
napi_status answer(const char* function, Call call) {
    const Fault fault = faultFor(function);
    if (fault.status == napi_ok) {
        return call();
    }
    if (!fault.atTeardownOnly) {
        return fault.status;
    }
    const napi_status real = call();
    return real == napi_pending_exception || real == napi_cannot_run_js ? fault.status : real;
}

}  // namespace

extern "C" {

uint64_t quorinPromiseFaultCreatePromiseCalls() {
    return createPromiseCalls.load();
}

napi_status __wrap_napi_create_promise(napi_env env, napi_deferred* deferred, napi_value* promise) {
    createPromiseCalls.fetch_add(1);
    return answer("napi_create_promise",
                  [&] { return __real_napi_create_promise(env, deferred, promise); });
}

napi_status __wrap_napi_resolve_deferred(napi_env env, napi_deferred deferred, napi_value value) {
    return answer("napi_resolve_deferred",
                  [&] { return __real_napi_resolve_deferred(env, deferred, value); });
}

napi_status __wrap_napi_reject_deferred(napi_env env, napi_deferred deferred, napi_value value) {
    return answer("napi_reject_deferred",
                  [&] { return __real_napi_reject_deferred(env, deferred, value); });
}

napi_status __wrap_napi_create_threadsafe_function(
    napi_env env, napi_value func, napi_value resource, napi_value resourceName,
    size_t maxQueueSize, size_t initialThreadCount, void* finalizeData, napi_finalize finalizeCb,
    void* context, napi_threadsafe_function_call_js callJs, napi_threadsafe_function* result) {
    const napi_status fault = faultFor("napi_create_threadsafe_function").status;
    if (fault != napi_ok) {
        return fault;
    }
    // Node's own answer to a missing resource name, which the bridge must never give it.
    if (resourceName == nullptr) {
        return napi_invalid_arg;
    }
    return __real_napi_create_threadsafe_function(env, func, resource, resourceName, maxQueueSize,
                                                  initialThreadCount, finalizeData, finalizeCb,
                                                  context, callJs, result);
}

napi_status __wrap_napi_call_threadsafe_function(napi_threadsafe_function func, void* data,
                                                 napi_threadsafe_function_call_mode mode) {
    const napi_status fault = faultFor("napi_call_threadsafe_function").status;
    if (fault == napi_closing) {
        __real_napi_release_threadsafe_function(func, napi_tsfn_release);
    }
    return fault != napi_ok ? fault : __real_napi_call_threadsafe_function(func, data, mode);
}

napi_status __wrap_napi_release_threadsafe_function(napi_threadsafe_function func,
                                                    napi_threadsafe_function_release_mode mode) {
    return answer("napi_release_threadsafe_function",
                  [&] { return __real_napi_release_threadsafe_function(func, mode); });
}

napi_status __wrap_napi_add_env_cleanup_hook(napi_env env, napi_cleanup_hook fun, void* arg) {
    return answer("napi_add_env_cleanup_hook",
                  [&] { return __real_napi_add_env_cleanup_hook(env, fun, arg); });
}

}  // extern "C"
