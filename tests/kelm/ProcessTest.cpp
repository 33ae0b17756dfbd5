// What happens only once per process: fetching the process object and the module logger's first
// lookup. Each test runs its scenario in a freshly started copy of this binary (the threadsafe
// death-test style re-executes it), so nothing has been fetched or looked up yet.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "KelmTestControl.h"
#include "kelm/log-inl.h"
#include "logging/Log.h"

namespace {

namespace ifc = kelm::iface::com::tarsel::kelm;
using kelm::detail::GetProcess;
using kelm::detail::ProcessAbiMismatchErrorT;

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "requirement failed: %s\n", what);
        std::_Exit(1);
    }
}
#define REQUIRE(condition) Require((condition), #condition)

KelmTestStats Stats() {
    KelmTestStats s{};
    KelmTestGetStats(&s);
    return s;
}

size_t LineCount() {
    return KelmTestLogLineCount();
}

std::string Line(size_t i) {
    KelmTestLogLine l{};
    if (!KelmTestGetLogLine(i, &l))
        return "<none>";
    return std::string(l.text, l.text_size);
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

class FreshProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        KelmTestSetEcho(0);
    }
};

TEST_F(FreshProcess, FailedFetchesAreRetriedUntilOneSucceeds) {
    EXPECT_EXIT(
        {
            KelmTestSetFault(KELM_FAULT_NO_PROCESS_OBJECT, 3);
            for (int i = 0; i < 3; ++i) {
                bool threw = false;
                try {
                    (void)GetProcess();
                } catch (const ProcessAbiMismatchErrorT<void>& e) {
                    threw = std::string(e.what()) == "KELM ABI mismatch";
                }
                REQUIRE(threw);
            }
            REQUIRE(Stats().process_fetches == 3);
            const auto process = GetProcess();
            REQUIRE(static_cast<bool>(process));
            for (int i = 0; i < 5; ++i)
                REQUIRE(GetProcess().Get() == process.Get());
            REQUIRE(Stats().process_fetches == 4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcess, ConcurrentFirstFetchesAreSerialised) {
    if (kThreadSanitizer) {
        // Its interceptor of the guard of a function-local static does not wake the threads
        // waiting on an initialisation that threw: they would wait for ever.
        GTEST_SKIP() << "not under ThreadSanitizer";
    }
    EXPECT_EXIT(
        {
            constexpr int kThreads = 8;
            KelmTestSetFault(KELM_FAULT_NO_PROCESS_OBJECT, 1);
            // The first fetch stays inside the runtime until every thread has made its call.
            KelmTestCloseGate(KELM_GATE_PROCESS_FETCH);
            std::atomic<int> calling{0};
            std::atomic<int> threw{0};
            std::atomic<int> got{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&] {
                    ++calling;
                    try {
                        if (GetProcess())
                            ++got;
                    } catch (const std::exception&) {
                        ++threw;
                    }
                });
            }
            REQUIRE(KelmTestAwaitCallersAtGate(KELM_GATE_PROCESS_FETCH, 1, 60000) == 1);
            while (calling.load() < kThreads)
                std::this_thread::yield();
            // The others are inside GetProcess now, or about to be: none may reach the runtime
            // while the first fetch is in it. A second fetch alongside it shows at once; the wait
            // only gives one the time to arrive.
            REQUIRE(KelmTestAwaitCallersAtGate(KELM_GATE_PROCESS_FETCH, 2, 500) == 0);
            REQUIRE(Stats().process_fetches == 1);
            KelmTestOpenGate(KELM_GATE_PROCESS_FETCH);
            for (auto& th : threads)
                th.join();
            REQUIRE(KelmTestGatePeak(KELM_GATE_PROCESS_FETCH) == 1);
            // The first fetch failed and threw in its own thread; one of the waiting threads
            // then fetched, and the rest took its result.
            REQUIRE(threw == 1);
            REQUIRE(got == kThreads - 1);
            REQUIRE(Stats().process_fetches == 2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcess, RacingFirstLogCallsBothLookUpAndKeepOneLogger) {
    EXPECT_EXIT(
        {
            KelmTestSetRendezvous(KELM_RENDEZVOUS_GET_NAMED_LOGGER, 2);
            std::thread a([] { logging::log(1, "from a"); });
            std::thread b([] { logging::log(1, "from b"); });
            a.join();
            b.join();
            REQUIRE(Stats().get_named_logger_calls == 2);
            REQUIRE(Stats().live_loggers == 1);
            REQUIRE(LineCount() == 2);
            REQUIRE((Line(0) == "from a" && Line(1) == "from b") ||
                    (Line(0) == "from b" && Line(1) == "from a"));
            logging::log(1, "later");
            REQUIRE(Stats().get_named_logger_calls == 2);
            REQUIRE(Stats().query_interface_calls == 2);
            REQUIRE(LineCount() == 3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcess, LateLogAfterTheModuleLoggerReleasedItsLoggerWritesNothing) {
    EXPECT_EXIT(
        {
            logging::log(1, "before");
            REQUIRE(Stats().live_loggers == 1);
            // What the exit-time destructor does, while this thread still logs.
            kelm::detail::turboModuleLogger.~CxxLogger();
            REQUIRE(Stats().live_loggers == 0);
            logging::log(3, "late");
            REQUIRE(LineCount() == 1);
            REQUIRE(Line(0) == "before");
            REQUIRE(Stats().get_named_logger_calls == 1);
            // Exit runs the destructor again, which finds nothing more to release.
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Registered during this file's static initialisation, which runs before the client's (it comes
// first on the link line), so the handler runs after the module logger's destructor at exit.
std::atomic<bool> g_check_release_at_exit{false};
const int kExitCheck = std::atexit([] {
    if (g_check_release_at_exit.load()) {
        if (Stats().live_loggers != 0)
            std::_Exit(3);
        if (LineCount() != 1)
            std::_Exit(4);
    }
});

TEST_F(FreshProcess, ModuleLoggerReleasesItsLoggerAtExit) {
    ASSERT_EQ(kExitCheck, 0);
    EXPECT_EXIT(
        {
            logging::log(1, "one");
            REQUIRE(Stats().live_loggers == 1);
            g_check_release_at_exit = true;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The module logger's exit-time destructor while other threads are in the middle of log calls: it
// waits for them, so no Write reaches a released logger (the stand-in aborts on one), every line
// that started arrives whole, and nothing is written once the destructor has returned. Each
// repeat builds the module logger anew in its storage, as a fresh process would have it.
TEST_F(FreshProcess, ReleaseAtExitWaitsForLogCallsInFlight) {
    EXPECT_EXIT(
        {
            constexpr int kRepeats = 200;
            constexpr int kThreads = 8;
            const std::string text(2000, 'x');
            for (int repeat = 0; repeat < kRepeats; ++repeat) {
                KelmTestClearLogLines();
                std::atomic<int> started{0};
                std::atomic<bool> stop{false};
                std::vector<std::thread> threads;
                for (int t = 0; t < kThreads; ++t) {
                    threads.emplace_back([&] {
                        logging::log(1, text);
                        started.fetch_add(1);
                        while (!stop.load())
                            logging::log(1, text);
                    });
                }
                while (started.load() < kThreads)
                    std::this_thread::yield();
                kelm::detail::turboModuleLogger.~CxxLogger();
                const uint64_t writesAtRelease = Stats().write_calls;
                REQUIRE(Stats().live_loggers == 0);
                // Late calls find no logger and write nothing.
                for (int i = 0; i < 1000; ++i)
                    std::this_thread::yield();
                stop = true;
                for (std::thread& thread : threads)
                    thread.join();
                REQUIRE(Stats().write_calls == writesAtRelease);
                for (size_t i = 0; i < LineCount(); ++i)
                    REQUIRE(Line(i) == text);
                new (&kelm::detail::turboModuleLogger)
                    kelm::detail::CxxLogger<>("QuorinScript.TurboModule");
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The destructor run from inside a log call on the same thread (here: from the platform logger's
// Write, while other threads log too) waits for the other threads only; it cannot wait for its
// own call, so it leaves that call the logger and does not release it.
namespace reentrant {

const KelmSlot* originalSlots = nullptr;
KelmSlot slots[kelm::abi::kSlotGetNamedLogger + 1];
std::atomic<bool> destroyFromWrite{false};

using WriteSlot = ifc::IError* (*)(ifc::ILogger*, uint8_t, const char*, size_t, ifc::IError*);

ifc::IError* WriteThenDestroy(ifc::ILogger* self, uint8_t level, const char* text, size_t size,
                              ifc::IError* attached) {
    ifc::IError* const result = reinterpret_cast<WriteSlot>(originalSlots[kelm::abi::kSlotWrite])(
        self, level, text, size, attached);
    if (destroyFromWrite.exchange(false))
        kelm::detail::turboModuleLogger.~CxxLogger();
    return result;
}

}  // namespace reentrant

TEST_F(FreshProcess, ReleaseFromInsideALogCallDoesNotWaitForItself) {
    EXPECT_EXIT(
        {
            alarm(20);  // a deadlock ends the child by SIGALRM instead of hanging the suite
            logging::log(1, "first");
            auto* const logger =
                const_cast<ifc::ILogger*>(kelm::detail::turboModuleLogger.GetLogger().Get());
            reentrant::originalSlots = logger->vtable;
            std::copy(logger->vtable, logger->vtable + kelm::abi::kSlotGetNamedLogger + 1,
                      reentrant::slots);
            reentrant::slots[kelm::abi::kSlotWrite] =
                reinterpret_cast<KelmSlot>(&reentrant::WriteThenDestroy);
            logger->vtable = reentrant::slots;

            std::atomic<bool> stop{false};
            std::vector<std::thread> others;
            for (int t = 0; t < 4; ++t) {
                others.emplace_back([&] {
                    while (!stop.load())
                        logging::log(1, "other");
                });
            }
            reentrant::destroyFromWrite = true;
            logging::log(1, "destroys");
            stop = true;
            for (std::thread& thread : others)
                thread.join();
            REQUIRE(!kelm::detail::turboModuleLogger.GetLogger());
            // Left to the call that was using it: not released.
            REQUIRE(Stats().live_loggers == 1);
            logger->vtable = reentrant::originalSlots;
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A failure to reach the platform logger ends the process on the first log call.
struct LookupFailure {
    const char* name;
    KelmTestFault fault;
    const char* stderr_pattern;
};

void PrintTo(const LookupFailure& c, std::ostream* os) {
    *os << c.name;
}

class LookupFailureDeathTest : public FreshProcess,
                               public ::testing::WithParamInterface<LookupFailure> {};

TEST_P(LookupFailureDeathTest, EndsTheProcess) {
    EXPECT_DEATH(
        {
            KelmTestSetFault(GetParam().fault, -1);
            logging::log(1, "never");
        },
        GetParam().stderr_pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LookupFailureDeathTest,
    ::testing::Values(
        LookupFailure{"NoProcessObject", KELM_FAULT_NO_PROCESS_OBJECT, "KELM ABI mismatch"},
        LookupFailure{"NoLoggerInterface", KELM_FAULT_NO_LOGGER_INTERFACE,
                      "\\[com\\.tarsel\\.kelm\\.NoSuchInterfaceError\\]: no such interface: "
                      "com\\.tarsel\\.kelm\\.ILogger"},
        LookupFailure{"QueryInterfaceError", KELM_FAULT_QUERY_INTERFACE_ERROR,
                      "stand-in fault: QueryInterface"},
        LookupFailure{"GetNamedLoggerError", KELM_FAULT_GET_NAMED_LOGGER_ERROR,
                      "stand-in fault: GetNamedLogger"},
        LookupFailure{"NoNamedLogger", KELM_FAULT_NULL_NAMED_LOGGER,
                      "Assertion `new_logger' failed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
