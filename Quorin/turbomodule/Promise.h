// Promise: a script promise settled from native code on any thread.
//
// The class has two roles. A module method builds an executor-only Promise around an executor and
// returns it by value; method dispatch moves it into convertToNapiValue(env, Promise), which
// creates the script promise, creates its settle handle (a second Promise bound to a new
// thread-safe function) and runs the executor at once, on the script thread, with a shared pointer
// to that handle. Whoever holds the handle resolves or rejects it, once, from any thread; the value
// reaches the script promise later, on the script thread, so script always sees the outcome
// asynchronously.
//
//     Promise MyModule::fetchAnswer() {
//         return Promise([](std::shared_ptr<Promise> promise) { promise->resolve(42L); });
//     }
//
// Dropping the last reference to a handle that was never settled rejects its promise. A handle
// outliving its environment (a worker that ended, the process shutting down) settles nothing and
// makes no Node-API call.
#pragma once

#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Quorin/turbomodule/NativeJsValue.h"

namespace com::tarsel::quorin::turbomodule {

// A heap-held settle value, converted for its environment on the script thread at delivery.
class CallbackParamInterface {
  public:
    virtual ~CallbackParamInterface() = default;
    // Appends the held value, converted for env, to argv; called once, at delivery (the value may
    // be handed over). Appends nothing only when script cannot take the value: the environment is
    // being torn down, or script code that the conversion ran threw (its exception stays pending).
    virtual void convert(napi_env env, std::vector<napi_value>& argv) = 0;
};

// Defined for bool, long and JSObject only (Promise.cpp instantiates them).
template <typename T>
class CallbackParam final : public CallbackParamInterface {
  public:
    explicit CallbackParam(T value) : value_(std::move(value)) {}
    void convert(napi_env env, std::vector<napi_value>& argv) override;

  private:
    T value_;
};

extern template class CallbackParam<bool>;
extern template class CallbackParam<long>;
extern template class CallbackParam<JSObject>;

// Shared by every settle handle of one environment; cleared when that environment is torn down.
class EnvironmentLiveness;
// One queued settlement: its value, resolve or reject, and its deferred.
class SettleData;

class Promise {
  public:
    using Executor = std::function<void(std::shared_ptr<Promise>)>;

    // The executor-only role: what a module method returns.
    explicit Promise(Executor executor);
    // Moves an executor-only Promise (the executor; the source keeps an empty one). A settle handle
    // is never moved: exactly one object may settle and release it, so moving one ends the process.
    Promise(Promise&& other) noexcept;
    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;
    Promise& operator=(Promise&&) = delete;

    // In a settle handle: rejects it if it was never settled, then releases its thread-safe
    // function. Runs on whichever thread drops the last reference.
    virtual ~Promise();

    // Settling, from any thread. Only the first resolve or reject counts; a later one is ignored
    // and reported with one level-3 log line (but for a handle whose executor threw: its promise
    // was concluded then, and a later settle is dropped unreported).
    template <typename T>
    void resolve(T value) {
        static_assert(
            std::is_same_v<T, bool> || std::is_same_v<T, long> || std::is_same_v<T, JSObject>,
            "A Promise resolves only with a bool, a long or a JSObject.");
        settle<T>(std::move(value), true);
    }
    // Script receives a plain object whose only property "message" is this text.
    void reject(std::string message);

    // The call-JS callback of every settle handle's thread-safe function (script thread).
    static void napiThreadsafeFunctionCallJs(napi_env env, napi_value jsCallback, void* context,
                                             void* data) noexcept;

    // Process-wide counts of settle handles and their settlements, for leak checks in tests.
    struct Statistics {
        uint64_t handlesCreated = 0;
        uint64_t handlesDestroyed = 0;
        uint64_t settlementsQueued = 0;     // records handed to a thread-safe function
        uint64_t settlementsDelivered = 0;  // records that concluded their script promise
        uint64_t settlementsDiscarded = 0;  // records freed unconverted at teardown
        uint64_t settlementsDropped = 0;    // settles that found their environment gone
        uint64_t settlementsIgnored = 0;    // second settles of a handle
        uint64_t orphansConcluded = 0;      // promises of executors that threw, concluded silently
    };
    static Statistics statistics();

  private:
    // Only convertToNapiValue(env, Promise) can name this key, so only it can make a settle
    // handle, and it can do so with std::make_shared (the handle and its count in one block).
    struct SettleHandleKey {
        explicit SettleHandleKey() = default;
    };

  public:
    // The settle-handle role; made only by convertToNapiValue(env, Promise), on the script thread.
    Promise(SettleHandleKey key, napi_env env, napi_deferred deferred,
            std::shared_ptr<EnvironmentLiveness> liveness);

  private:
    friend napi_value convertToNapiValue(napi_env env, Promise promise);

    // The first settle of this handle queues one record holding the value; a later one is
    // ignored. Defined for bool, long and JSObject (Promise.cpp).
    template <typename T>
    void settle(T value, bool isResolve);
    // True for the first settle of this handle; false (and the report line) for any later one.
    bool claimSettlement();
    void invokeInternal(std::unique_ptr<SettleData> record);
    // The executor threw: the script promise is never returned, so nobody may see it rejected.
    void concludeOrphan();

    std::function<void(std::shared_ptr<Promise>)> executor_;
    napi_env env_ = nullptr;
    napi_deferred deferred_ = nullptr;
    napi_threadsafe_function tsfn_ = nullptr;
    // Atomic: two threads sharing a handle may settle it at the same time; exactly one wins.
    std::atomic<bool> settled_{false};
    // Set when its executor threw and its promise was concluded by the bridge: a settle that
    // comes later is dropped without a report.
    std::atomic<bool> orphaned_{false};
    // Set when the thread-safe function answered napi_closing: it counts as released then.
    bool tsfnClosed_ = false;
    std::shared_ptr<EnvironmentLiveness> liveness_;
};

// Creates the script promise and its settle handle, runs the executor, returns the promise.
// An exception from the executor propagates after its promise has been concluded silently.
napi_value convertToNapiValue(napi_env env, Promise promise);

}  // namespace com::tarsel::quorin::turbomodule
