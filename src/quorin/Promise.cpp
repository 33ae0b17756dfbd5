// Settle handles, their thread-safe functions, and the delivery of settle values to script.
//
// Lifetimes and threads:
// - A settle handle is made on the script thread and owned through std::shared_ptr; settling it and
//   dropping its last reference may happen on any thread.
// - Each settle is one SettleData record queued on the handle's own thread-safe function; the
//   runtime hands it back on the script thread, where it is converted and concludes the deferred,
//   or, at teardown, is freed unconverted. At most one record per handle is ever queued.
// - The runtime frees an environment's thread-safe functions when that environment is torn down
//   (a worker ending, the process exiting), whatever their thread counts, so a native thread that
//   still holds a handle must not touch its thread-safe function afterwards. Every handle of one
//   environment shares an EnvironmentLiveness record, cleared by an environment cleanup hook; a
//   settle or a release takes the record's lock, checks it and makes its one Node-API call under
//   that lock, so the cleanup hook cannot clear it (and the runtime cannot free the function)
//   halfway through.
// - While an environment is torn down, queued records may still arrive with a live napi_env in
//   which nothing can run script any more (environmentIsTerminating, private/FatalChecks.h).
//   Such a record is freed without a line; it is never fatal. In a live environment a failure to
//   conclude a deferred is fatal, so that no settlement vanishes unreported.
#include "Quorin/turbomodule/Promise.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Quorin/turbomodule/NapiConversions.h"
#include "Quorin/turbomodule/private/FatalChecks.h"
#include "logging/Log.h"

namespace com::tarsel::quorin::turbomodule {

static_assert(std::is_same_v<long, int64_t>,
              "A Promise resolves a long as the platform's int64_t; this platform differs.");

namespace {

constexpr const char* kFile = "Promise";
// The script promise is made by the conversion of a method's result; its check bears that name.
constexpr const char* kConversionsFile = "NapiConversions";
constexpr const char* kResourceName = "QuorinPromise";
constexpr const char* kDestroyedUnsettledMessage =
    "Promise destroyed before it was settled. This is a developer error.";

// The counts behind Promise::statistics(). Each thread counts into a block of its own with plain
// stores (no read-modify-write that other threads share, on the path of every promise); the
// reader adds up the blocks of the threads alive and what the ended ones left behind.
struct Counters {
    std::atomic<uint64_t> handlesCreated{0};
    std::atomic<uint64_t> handlesDestroyed{0};
    std::atomic<uint64_t> settlementsQueued{0};
    std::atomic<uint64_t> settlementsDelivered{0};
    std::atomic<uint64_t> settlementsDiscarded{0};
    std::atomic<uint64_t> settlementsDropped{0};
    std::atomic<uint64_t> settlementsIgnored{0};
    std::atomic<uint64_t> orphansConcluded{0};
};
using Counter = std::atomic<uint64_t> Counters::*;
constexpr Counter kAllCounters[] = {
    &Counters::handlesCreated,       &Counters::handlesDestroyed,     &Counters::settlementsQueued,
    &Counters::settlementsDelivered, &Counters::settlementsDiscarded, &Counters::settlementsDropped,
    &Counters::settlementsIgnored,   &Counters::orphansConcluded,
};

struct CounterBlock {
    Counters counters;
    CounterBlock* next = nullptr;
};

struct Tally {
    std::mutex mutex;
    CounterBlock* live = nullptr;  // the blocks of threads that are counting now
    Counters retired;              // what ended threads counted
};

// Never destroyed: native threads may still settle while the process runs its exit handlers.
Tally& tally() {
    static Tally* instance = new Tally();
    return *instance;
}

// One thread's block, linked into the tally while the thread lives.
class ThreadCounters {
  public:
    ThreadCounters() {
        Tally& shared = tally();
        std::lock_guard<std::mutex> lock(shared.mutex);
        block.next = shared.live;
        shared.live = &block;
    }
    ~ThreadCounters();

    CounterBlock block;
};

// Set once this thread's block has been folded into the tally; its counts go there directly.
thread_local bool countersEnded = false;

ThreadCounters::~ThreadCounters() {
    Tally& shared = tally();
    std::lock_guard<std::mutex> lock(shared.mutex);
    for (Counter counter : kAllCounters) {
        (shared.retired.*counter)
            .fetch_add((block.counters.*counter).load(), std::memory_order_relaxed);
    }
    for (CounterBlock** link = &shared.live; *link != nullptr; link = &(*link)->next) {
        if (*link == &block) {
            *link = block.next;
            break;
        }
    }
    countersEnded = true;
}

void count(Counter counter) {
    if (countersEnded) {
        (tally().retired.*counter).fetch_add(1, std::memory_order_relaxed);
        return;
    }
    thread_local ThreadCounters mine;
    // This thread alone writes its block; a reader on another thread loads it.
    std::atomic<uint64_t>& value = mine.block.counters.*counter;
    value.store(value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Liveness of one environment, shared by all its settle handles.

class EnvironmentLiveness {
  public:
    explicit EnvironmentLiveness(napi_env environment) : env(environment) {}

    // The record of env, made (with its cleanup hook) by the first promise of that environment.
    // Script thread of env only.
    static std::shared_ptr<EnvironmentLiveness> of(napi_env env);

    // Held around each call and release of a settle handle's thread-safe function, on any thread.
    std::mutex mutex;
    // Written under mutex, by the cleanup hook on env's script thread; read under mutex off that
    // thread. False once env's cleanup hooks have run: its thread-safe functions are freed or
    // about to be, and env itself may be gone.
    bool alive = true;

    // Deferreds of promises whose executor threw after a record had been queued for them: that
    // record resolves with undefined instead of its value. Script thread only.
    std::unordered_set<napi_deferred> orphans;

  private:
    struct Registry {
        std::mutex mutex;
        std::unordered_map<napi_env, std::shared_ptr<EnvironmentLiveness>> records;
    };
    // Never destroyed, like the counters.
    static Registry& registry() {
        static Registry* instance = new Registry();
        return *instance;
    }
    static void onEnvironmentCleanup(void* arg) noexcept;

    napi_env env;
};

namespace {

// The registry entry that this thread found last: a script thread makes promise after promise for
// the same environment. The entry lives in the registry's map (whose nodes never move) until the
// environment's cleanup hook erases it, and that hook runs on the environment's script thread, the
// only thread that looks the environment up, and forgets the entry here first; so a remembered
// entry is always in the map, and reading it needs no lock. Plain pointers: a thread that ends
// has nothing of this to destroy.
struct LastLookup {
    napi_env env = nullptr;
    const std::shared_ptr<EnvironmentLiveness>* entry = nullptr;
};
thread_local LastLookup lastLookup;

}  // namespace

std::shared_ptr<EnvironmentLiveness> EnvironmentLiveness::of(napi_env env) {
    if (lastLookup.entry != nullptr && lastLookup.env == env) {
        return *lastLookup.entry;
    }
    Registry& shared = registry();
    std::lock_guard<std::mutex> lock(shared.mutex);
    auto found = shared.records.find(env);
    if (found == shared.records.end()) {
        auto record = std::make_shared<EnvironmentLiveness>(env);
        // The registry's reference keeps the record alive for the hook, which drops it.
        napi_status status = napi_add_env_cleanup_hook(env, onEnvironmentCleanup, record.get());
        checkNapiStatus(env, status, {kFile, 43},
                        "[Promise::ctor] napi_add_env_cleanup_hook failed");
        found = shared.records.emplace(env, std::move(record)).first;
    }
    lastLookup = LastLookup{env, &found->second};
    return found->second;
}

void EnvironmentLiveness::onEnvironmentCleanup(void* arg) noexcept {
    auto* self = static_cast<EnvironmentLiveness*>(arg);
    std::shared_ptr<EnvironmentLiveness> keep;
    {
        Registry& shared = registry();
        std::lock_guard<std::mutex> lock(shared.mutex);
        auto found = shared.records.find(self->env);
        if (found != shared.records.end() && found->second.get() == self) {
            if (lastLookup.entry == &found->second) {
                lastLookup = LastLookup{};
            }
            keep = std::move(found->second);
            shared.records.erase(found);
        }
    }
    // Waits for a settle or release in flight on another thread; none starts after this.
    std::lock_guard<std::mutex> lock(self->mutex);
    self->alive = false;
}

// ---------------------------------------------------------------------------------------------
// The queued record of one settle: where it goes and, in the same allocation, its value.

class SettleData {
  public:
    SettleData(bool isResolve, napi_deferred deferred,
               std::shared_ptr<EnvironmentLiveness> liveness)
        : isResolve(isResolve), deferred(deferred), liveness(std::move(liveness)) {}
    virtual ~SettleData() = default;
    SettleData(const SettleData&) = delete;
    SettleData& operator=(const SettleData&) = delete;

    virtual CallbackParamInterface& param() noexcept = 0;

    const bool isResolve;
    const napi_deferred deferred;
    // Keeps the record's environment state reachable until the record is delivered or freed.
    const std::shared_ptr<EnvironmentLiveness> liveness;
};

namespace {

template <typename T>
class SettleRecord final : public SettleData {
  public:
    SettleRecord(T value, bool isResolve, napi_deferred deferred,
                 std::shared_ptr<EnvironmentLiveness> liveness)
        : SettleData(isResolve, deferred, std::move(liveness)), value_(std::move(value)) {}
    CallbackParamInterface& param() noexcept override { return value_; }

  private:
    CallbackParam<T> value_;
};

// Holds liveness's lock for a use of a settle handle's thread-safe function, unless the calling
// thread is env's script thread: the one thread on which env's promises are made (and its lookup
// remembered) and its cleanup hook runs, so nothing can clear the liveness meanwhile there.
std::unique_lock<std::mutex> lockLivenessOffScriptThread(EnvironmentLiveness& liveness,
                                                         napi_env env) {
    const bool onScriptThread = lastLookup.entry != nullptr && lastLookup.env == env;
    return onScriptThread ? std::unique_lock<std::mutex>(liveness.mutex, std::defer_lock)
                          : std::unique_lock<std::mutex>(liveness.mutex);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settle values.

namespace {

napi_value settleValue(napi_env env, bool value) {
    return convertToNapiValue(env, value);
}

napi_value settleValue(napi_env env, long value) {
    return convertToNapiValue(env, static_cast<int64_t>(value));
}

// A record is converted once, at its delivery, and freed right after: the object is handed over
// rather than copied.
napi_value settleValue(napi_env env, JSObject& value) {
    return convertToNapiValue(env, std::move(value));
}

}  // namespace

template <typename T>
void CallbackParam<T>::convert(napi_env env, std::vector<napi_value>& argv) {
    try {
        argv.push_back(settleValue(env, value_));
    } catch (const ConversionStopped&) {
        // Script cannot take the value (the environment is being torn down, or script code that
        // the conversion ran threw, whose line is written); argv stays empty.
    }
}

template class CallbackParam<bool>;
template class CallbackParam<long>;
template class CallbackParam<JSObject>;

// ---------------------------------------------------------------------------------------------
// Promise.

Promise::Promise(Executor executor) : executor_(std::move(executor)) {}

Promise::Promise(Promise&& other) noexcept
    : executor_(std::exchange(other.executor_, nullptr)),
      env_(other.env_),
      deferred_(other.deferred_),
      tsfn_(other.tsfn_),
      settled_(other.settled_.load()) {
    assertOrAbort(other.tsfn_ == nullptr, "other.tsfn_ == nullptr", {kFile, 30},
                  "[Promise::ctor] A settle handle can't be moved");
}

Promise::Promise(SettleHandleKey /*key*/, napi_env env, napi_deferred deferred,
                 std::shared_ptr<EnvironmentLiveness> liveness)
    : env_(env), deferred_(deferred), liveness_(std::move(liveness)) {
    napi_value resourceName = nullptr;
    napi_status status =
        napi_create_string_utf8(env, kResourceName, NAPI_AUTO_LENGTH, &resourceName);
    checkNapiStatus(env, status, {kFile, 45},
                    "[Promise::ctor] napi_create_string_utf8 failed for the resource name");
    status =
        napi_create_threadsafe_function(env, nullptr, nullptr, resourceName, 0, 1, nullptr, nullptr,
                                        nullptr, &Promise::napiThreadsafeFunctionCallJs, &tsfn_);
    checkNapiStatus(env, status, {kFile, 47},
                    "[Promise::ctor] napi_create_threadsafe_function failed");
    count(&Counters::handlesCreated);
}

Promise::~Promise() {
    if (tsfn_ == nullptr) {
        return;
    }
    if (!settled_.load()) {
        reject(kDestroyedUnsettledMessage);
    }
    {
        const std::unique_lock<std::mutex> lock = lockLivenessOffScriptThread(*liveness_, env_);
        // Once the environment is gone its thread-safe functions are too; after napi_closing the
        // function counts as released. Either way there is nothing left to release.
        if (liveness_->alive && !tsfnClosed_) {
            napi_status status = napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
            if (status != napi_closing) {
                checkNapiStatus(env_, status, {kFile, 77},
                                "[Promise::dtor] napi_release_threadsafe_function failed");
            }
        }
    }
    count(&Counters::handlesDestroyed);
}

void Promise::reject(std::string message) {
    JSObject error;
    error.emplace("message", NativeJsValue(std::move(message)));
    settle<JSObject>(std::move(error), false);
}

bool Promise::claimSettlement() {
    assertOrAbort(tsfn_ != nullptr, "tsfn_ != nullptr", {kFile, 86},
                  "[Promise::settle] Only the Promise handed to an executor can be settled");
    if (!settled_.exchange(true)) {
        return true;
    }
    if (orphaned_.load()) {
        // Its executor threw, and its promise was concluded then: a thread that still held the
        // handle settles it for the first time as far as it knows. Nothing to report.
        return false;
    }
    count(&Counters::settlementsIgnored);
    try {
        logging::log(3, assertionCheckLine({kFile, 88}, "!settled_",
                                           "[Promise::settle] A Promise can be settled only once. "
                                           "Ignoring this settlement."));
    } catch (...) {
        // A report that cannot be written must not turn an ignored settle into a failure.
    }
    return false;
}

template <typename T>
void Promise::settle(T value, bool isResolve) {
    if (claimSettlement()) {
        invokeInternal(
            std::make_unique<SettleRecord<T>>(std::move(value), isResolve, deferred_, liveness_));
    }
}

template void Promise::settle<bool>(bool value, bool isResolve);
template void Promise::settle<long>(long value, bool isResolve);
template void Promise::settle<JSObject>(JSObject value, bool isResolve);

void Promise::invokeInternal(std::unique_ptr<SettleData> record) {
    // Off the script thread the lock keeps the cleanup hook (and with it the runtime's teardown of
    // the function) out until the call is made.
    const std::unique_lock<std::mutex> lock = lockLivenessOffScriptThread(*liveness_, env_);
    if (!liveness_->alive) {
        count(&Counters::settlementsDropped);
        return;
    }
    napi_status status = napi_call_threadsafe_function(tsfn_, record.get(), napi_tsfn_nonblocking);
    if (status == napi_ok) {
        record.release();  // The queue owns it now.
        count(&Counters::settlementsQueued);
        return;
    }
    if (status == napi_closing) {
        // The runtime is tearing the function down; the answer also stands for our release.
        tsfnClosed_ = true;
        count(&Counters::settlementsDropped);
        return;
    }
    record.reset();
    // Still under the lock: the report reads env_, which must not be freed meanwhile.
    checkNapiStatus(
        env_, status, {kFile, 103},
        "[Promise::invokeInternal] napi_call_threadsafe_function failed. Deleting data");
}

void Promise::concludeOrphan() {
    // Before settled_ is claimed: a settle that finds settled_ taken then also finds this.
    orphaned_.store(true);
    if (settled_.exchange(true)) {
        // A record is queued, or about to be by another thread; it cannot be delivered before this
        // call has returned to the event loop, so marking its deferred now is in time.
        liveness_->orphans.insert(deferred_);
        return;
    }
    count(&Counters::orphansConcluded);
    napi_value undefined = nullptr;
    checkNapiStatus(env_, napi_get_undefined(env_, &undefined), {kFile, 150},
                    "[convertToNapiValue] napi_get_undefined failed");
    napi_status status = napi_resolve_deferred(env_, deferred_, undefined);
    // In an environment being torn down the promise stays pending; nothing can observe it.
    (void)checkNapiStatusUnlessTerminating(env_, status, {kFile, 152},
                                           "[convertToNapiValue] napi_resolve_deferred failed");
}

void Promise::napiThreadsafeFunctionCallJs(napi_env env, napi_value /*jsCallback*/,
                                           void* /*context*/, void* data) noexcept {
    assertOrAbort(data != nullptr, "data != nullptr", {kFile, 114},
                  "[Promise::napiThreadsafeFunctionCallJs] data can't be nullptr");
    std::unique_ptr<SettleData> record(static_cast<SettleData*>(data));

    // No lock: alive is written only by the cleanup hook, which runs on this same thread.
    if (env == nullptr || !record->liveness->alive) {
        count(&Counters::settlementsDiscarded);
        return;
    }

    auto& orphans = record->liveness->orphans;
    if (!orphans.empty() && orphans.erase(record->deferred) != 0) {
        // Its executor threw: nobody holds this promise, so it must not be seen rejected.
        napi_value undefined = nullptr;
        checkNapiStatus(env, napi_get_undefined(env, &undefined), {kFile, 126},
                        "[Promise::napiThreadsafeFunctionCallJs] napi_get_undefined failed");
        napi_status status = napi_resolve_deferred(env, record->deferred, undefined);
        count(checkNapiStatusUnlessTerminating(
                  env, status, {kFile, 133},
                  "[Promise::napiThreadsafeFunctionCallJs] napi_resolve_deferred failed")
                  ? &Counters::settlementsDelivered
                  : &Counters::settlementsDiscarded);
        return;
    }

    // The vector keeps its capacity from one delivery to the next on this thread; a delivery
    // nested in a conversion (should script ever run one) takes a fresh one.
    thread_local std::vector<napi_value> spare;
    std::vector<napi_value> argv = std::move(spare);
    argv.clear();
    record->param().convert(env, argv);
    const napi_value converted = argv.empty() ? nullptr : argv[0];
    const size_t convertedCount = argv.size();
    spare = std::move(argv);
    if (convertedCount == 0) {
        // Script could not take the value: the environment is going away, or script code that the
        // conversion ran (a setter on Object.prototype) threw. The settlement is let go; such an
        // exception stays pending and the runtime reports it once this callback returns.
        count(&Counters::settlementsDiscarded);
        return;
    }
    assertOrAbort(convertedCount == 1, "argv.size() == 1", {kFile, 121},
                  "[Promise::napiThreadsafeFunctionCallJs] argv size has to be 1");

    napi_status status = record->isResolve ? napi_resolve_deferred(env, record->deferred, converted)
                                           : napi_reject_deferred(env, record->deferred, converted);
    count(checkNapiStatusUnlessTerminating(
              env, status, {kFile, 133},
              record->isResolve
                  ? "[Promise::napiThreadsafeFunctionCallJs] napi_resolve_deferred failed"
                  : "[Promise::napiThreadsafeFunctionCallJs] napi_reject_deferred failed")
              ? &Counters::settlementsDelivered
              : &Counters::settlementsDiscarded);
}

Promise::Statistics Promise::statistics() {
    Counters sum;
    {
        Tally& shared = tally();
        std::lock_guard<std::mutex> lock(shared.mutex);
        for (Counter counter : kAllCounters) {
            uint64_t total = (shared.retired.*counter).load();
            for (const CounterBlock* block = shared.live; block != nullptr; block = block->next) {
                total += (block->counters.*counter).load(std::memory_order_relaxed);
            }
            (sum.*counter).store(total);
        }
    }
    Statistics s;
    s.handlesCreated = sum.handlesCreated.load();
    s.handlesDestroyed = sum.handlesDestroyed.load();
    s.settlementsQueued = sum.settlementsQueued.load();
    s.settlementsDelivered = sum.settlementsDelivered.load();
    s.settlementsDiscarded = sum.settlementsDiscarded.load();
    s.settlementsDropped = sum.settlementsDropped.load();
    s.settlementsIgnored = sum.settlementsIgnored.load();
    s.orphansConcluded = sum.orphansConcluded.load();
    return s;
}

// ---------------------------------------------------------------------------------------------
// The conversion of a method's Promise result.

napi_value convertToNapiValue(napi_env env, Promise promise) {
    napi_deferred deferred = nullptr;
    napi_value scriptPromise = nullptr;
    napi_status status = napi_create_promise(env, &deferred, &scriptPromise);
    if (!checkNapiStatusUnlessTerminating(env, status, {kConversionsFile, 1005},
                                          "[convertToNapiValue] napi_create_promise failed.")) {
        // No script is left to answer, and the executor does not run.
        return nullptr;
    }

    std::shared_ptr<Promise> handle = std::make_shared<Promise>(
        Promise::SettleHandleKey(), env, deferred, EnvironmentLiveness::of(env));
    // Declared after the handle so that it is dropped first, as on the normal path.
    Promise::Executor executor = std::exchange(promise.executor_, nullptr);
    if (executor) {
        try {
            executor(handle);
        } catch (...) {
            // The call throws instead of returning the script promise, so nobody can handle its
            // rejection (which Node treats as fatal): conclude it silently, then rethrow.
            handle->concludeOrphan();
            throw;
        }
    }
    return scriptPromise;
}

}  // namespace com::tarsel::quorin::turbomodule
