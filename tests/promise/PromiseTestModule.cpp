// The module "QuorinPromiseTest": methods that return promises in every shape the bridge must
// handle, native threads that keep and settle their handles, and the counters that let the
// JavaScript tests prove that every settle handle ends with exactly one delivery or discard.
//
// Threads started here are tracked, not joined where they start: a worker may end (or be
// terminated) while they still hold handles. waitForThreads() waits for all of them.
//
// A thread that must not run before the call that started it has returned to script waits on the
// gate, which script opens with openGate() once that call is back; a delay would only make that
// order likely (and a sanitizer's slowdown breaks it).
#include <node_api.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "Quorin/turbomodule/NativeJsValue.h"
#include "Quorin/turbomodule/Promise.h"
#include "Quorin/turbomodule/QuorinTurboModule.h"
#include "tests/support/SettlePool.h"

#ifdef QUORIN_PROMISE_FAULT_WRAPPERS
// napi_create_promise calls of this library so far (PromiseFaults.cpp).
extern "C" uint64_t quorinPromiseFaultCreatePromiseCalls();
#endif

namespace quorin_promise_test {

using com::tarsel::quorin::turbomodule::JSObject;
using com::tarsel::quorin::turbomodule::MethodRegistry;
using com::tarsel::quorin::turbomodule::NativeJsValue;
using com::tarsel::quorin::turbomodule::Promise;
using com::tarsel::quorin::turbomodule::QuorinTurboModule;
using Handle = std::shared_ptr<Promise>;

namespace {

struct Counters {
    std::atomic<uint64_t> executorRuns{0};
    // Threads that dropped the last reference to their handle (the handle's release ran there).
    std::atomic<uint64_t> lastReferencesDroppedOffScriptThread{0};
};

// Leaked on purpose: tracked threads may outlive every environment.
Counters& counters() {
    static Counters* instance = new Counters();
    return *instance;
}

class ThreadTracker {
  public:
    template <typename Work>
    void start(Work work) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++running_;
        }
        std::thread([this, work = std::move(work)]() mutable {
            {
                // Destroyed here, so that nothing of the work (its handle included) outlives
                // the count below.
                Work local = std::move(work);
                local();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            idle_.notify_all();
        }).detach();
    }

    void waitUntilIdle() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return running_ == 0; });
    }

    uint64_t running() {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable idle_;
    uint64_t running_ = 0;
};

ThreadTracker& threads() {
    static ThreadTracker* instance = new ThreadTracker();
    return *instance;
}

// Opened by script, any number of times. A thread waits for the first opening after the moment
// it was given its ticket; threads that are waiting when it opens all go on.
class Gate {
  public:
    // The opening that a thread given its ticket now waits for.
    uint64_t ticket() {
        std::lock_guard<std::mutex> lock(mutex_);
        return openings_ + 1;
    }

    void waitFor(uint64_t ticket) {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this, ticket] { return openings_ >= ticket; });
    }

    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++openings_;
        }
        opened_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    uint64_t openings_ = 0;
};

Gate& gate() {
    static Gate* instance = new Gate();
    return *instance;
}

// What a native thread waits for before it settles: a delay (for stress tests, where the order
// against the script thread is meant to vary) or the gate's next opening (where it must not).
struct Wait {
    double delayMicros = 0;
    uint64_t gateTicket = 0;  // 0: no gate

    static Wait forDelay(double micros) { return {micros, 0}; }
    // Takes the ticket now, on the script thread, before the call returns.
    static Wait forGate() { return {0, gate().ticket()}; }

    void operator()() const {
        if (gateTicket != 0) {
            gate().waitFor(gateTicket);
        } else if (delayMicros > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(delayMicros)));
        }
    }
};

// A job of the settle pool: resolves its handle with its value, and drops the handle on the pool
// thread.
struct SettleJob {
    Handle handle;
    long value = 0;
    void operator()() { handle->resolve(value); }
};

// A few threads that settle handles queued from script, racing each other for handles queued
// twice.
using SettlePool = tarsel_test_support::SettlePool<SettleJob>;

JSObject sampleObject() {
    JSObject object;
    object.emplace("name", NativeJsValue(std::string("ostrel-native")));
    object.emplace("version", NativeJsValue(std::string("0.7.1")));
    return object;
}

void settleByKind(const Handle& handle, const std::string& kind) {
    if (kind == "resolveBool") {
        handle->resolve(true);
    } else if (kind == "resolveLong") {
        handle->resolve(-7L);
    } else if (kind == "resolveObject") {
        handle->resolve(sampleObject());
    } else if (kind == "reject") {
        handle->reject("settled later");
    } else if (kind != "drop") {
        throw std::invalid_argument("unknown settle kind: " + kind);
    }
}

// Holds the handle until wait is over, settles it as kind says ("drop" leaves it unsettled), then
// drops it: as its last reference when nothing else holds one by then (always so after the gate).
void settleOnNewThread(Handle handle, std::string kind, Wait wait) {
    threads().start([handle = std::move(handle), kind = std::move(kind), wait]() mutable {
        wait();
        settleByKind(handle, kind);
        if (handle.use_count() == 1) {
            counters().lastReferencesDroppedOffScriptThread.fetch_add(1);
        }
        handle.reset();
    });
}

}  // namespace

class PromiseTestModule : public QuorinTurboModule {
  public:
    PromiseTestModule() : QuorinTurboModule("QuorinPromiseTest") {}

    void registerMethods(MethodRegistry& registry) override {
        registry.addMethod("resolveBool", 1, &PromiseTestModule::resolveBool);
        registry.addMethod("resolveLong", 1, &PromiseTestModule::resolveLong);
        registry.addMethod("resolveObject", 1, &PromiseTestModule::resolveObject);
        registry.addMethod("rejectWith", 1, &PromiseTestModule::rejectWith);
        registry.addMethod("emptyExecutor", 0, &PromiseTestModule::emptyExecutor);
        registry.addMethod("returnWithoutSettling", 0, &PromiseTestModule::returnWithoutSettling);
        registry.addMethod("throwInExecutor", 1, &PromiseTestModule::throwInExecutor);
        registry.addMethod("settleLater", 2, &PromiseTestModule::settleLater);
        registry.addMethod("settleAfterGate", 1, &PromiseTestModule::settleAfterGate);
        registry.addMethod("openGate", 0, &PromiseTestModule::openGate);
        registry.addMethod("leaveExceptionPending", 0, &PromiseTestModule::leaveExceptionPending);
        registry.addMethod("settleTwice", 2, &PromiseTestModule::settleTwice);
        registry.addMethod("startPool", 1, &PromiseTestModule::startPool);
        registry.addMethod("stopPool", 0, &PromiseTestModule::stopPool);
        registry.addMethod("settleOnPool", 2, &PromiseTestModule::settleOnPool);
        registry.addMethod("waitForThreads", 0, &PromiseTestModule::waitForThreads);
        registry.addMethod("statistics", 0, &PromiseTestModule::statistics);
        registry.addMethod("moveSettleHandle", 0, &PromiseTestModule::moveSettleHandle);
        registry.addMethod("settleExecutorOnly", 0, &PromiseTestModule::settleExecutorOnly);
    }

    Promise resolveBool(bool value) {
        return Promise([value](Handle promise) { promise->resolve(value); });
    }

    Promise resolveLong(double value) {
        return Promise([value](Handle promise) { promise->resolve(static_cast<long>(value)); });
    }

    Promise resolveObject(JSObject value) {
        return Promise([value = std::move(value)](Handle promise) { promise->resolve(value); });
    }

    Promise rejectWith(std::string message) {
        return Promise(
            [message = std::move(message)](Handle promise) { promise->reject(message); });
    }

    Promise emptyExecutor() { return Promise(nullptr); }

    Promise returnWithoutSettling() {
        return Promise([](Handle) { counters().executorRuns.fetch_add(1); });
    }

    // mode: "before" settles nothing; "afterResolve" and "afterReject" settle first;
    // "afterHandOff" hands a copy of the handle to a thread that rejects it about 1 ms later
    // (before or after the call has thrown); "afterGatedHandOff" to one that rejects it once the
    // gate opens (after the call has thrown, when script opens it then).
    Promise throwInExecutor(std::string mode) {
        return Promise([mode = std::move(mode)](Handle promise) {
            if (mode == "afterResolve") {
                promise->resolve(true);
            } else if (mode == "afterReject") {
                promise->reject("rejected before throwing");
            } else if (mode == "afterHandOff") {
                settleOnNewThread(promise, "reject", Wait::forDelay(1000));
            } else if (mode == "afterGatedHandOff") {
                settleOnNewThread(promise, "reject", Wait::forGate());
            }
            throw std::runtime_error("executor failed: " + mode);
        });
    }

    Promise settleLater(std::string kind, double delayMicros) {
        return Promise([kind = std::move(kind), delayMicros](Handle promise) {
            settleOnNewThread(std::move(promise), kind, Wait::forDelay(delayMicros));
        });
    }

    // Settles (as settleLater) from a thread that waits for the gate's next opening.
    Promise settleAfterGate(std::string kind) {
        return Promise([kind = std::move(kind)](Handle promise) {
            settleOnNewThread(std::move(promise), kind, Wait::forGate());
        });
    }

    void openGate() { gate().open(); }

    // Returns with a script exception pending: the call must throw it, and the executor never runs.
    Promise leaveExceptionPending() {
        napi_throw_error(env_, nullptr, "pending from native");
        return Promise([](Handle promise) {
            counters().executorRuns.fetch_add(1);
            promise->resolve(true);
        });
    }

    Promise settleTwice(std::string first, std::string second) {
        return Promise([first = std::move(first), second = std::move(second)](Handle promise) {
            const std::string* order[] = {&first, &second};
            for (long i = 0; i < 2; ++i) {
                if (*order[i] == "resolve") {
                    promise->resolve(i + 1);
                } else {
                    promise->reject(i == 0 ? "first" : "second");
                }
            }
        });
    }

    void startPool(double threadCount) {
        SettlePool::instance().start(static_cast<size_t>(threadCount));
    }
    void stopPool() { SettlePool::instance().stop(); }

    // The pool resolves the promise with value; with race, two pool threads compete for it.
    Promise settleOnPool(double value, bool race) {
        return Promise([value, race](Handle promise) {
            if (race) {
                SettlePool::instance().push({promise, static_cast<long>(value)});
            }
            SettlePool::instance().push({std::move(promise), static_cast<long>(value)});
        });
    }

    void waitForThreads() { threads().waitUntilIdle(); }

    JSObject statistics() {
        Promise::Statistics s = Promise::statistics();
        JSObject result;
        auto put = [&result](const char* key, uint64_t value) {
            result.emplace(key, NativeJsValue(static_cast<double>(value)));
        };
        put("handlesCreated", s.handlesCreated);
        put("handlesDestroyed", s.handlesDestroyed);
        put("settlementsQueued", s.settlementsQueued);
        put("settlementsDelivered", s.settlementsDelivered);
        put("settlementsDiscarded", s.settlementsDiscarded);
        put("settlementsDropped", s.settlementsDropped);
        put("settlementsIgnored", s.settlementsIgnored);
        put("orphansConcluded", s.orphansConcluded);
        put("executorRuns", counters().executorRuns.load());
        put("lastReferencesDroppedOffScriptThread",
            counters().lastReferencesDroppedOffScriptThread.load());
        put("threadsRunning", threads().running());
#ifdef QUORIN_PROMISE_FAULT_WRAPPERS
        put("scriptPromisesRequested", quorinPromiseFaultCreatePromiseCalls());
#endif
        return result;
    }

    // Developer errors that end the process.
    Promise moveSettleHandle() {
        return Promise([](Handle promise) { Promise moved(std::move(*promise)); });
    }

    void settleExecutorOnly() {
        Promise executorOnly([](Handle) {});
        executorOnly.resolve(true);
    }
};

}  // namespace quorin_promise_test

namespace {

napi_module promiseTestModuleRecord = {
    1,
    0,
    __FILE__,
    com::tarsel::quorin::turbomodule::registerQuorinTurboModule<
        quorin_promise_test::PromiseTestModule>,
    "QuorinPromiseTest",
    nullptr,
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The library's one export: the loader addon calls it while Node loads that addon.
extern "C" __attribute__((visibility("default"))) void quorinPromiseTestEntry() noexcept {
    napi_module_register(&promiseTestModuleRecord);
}
