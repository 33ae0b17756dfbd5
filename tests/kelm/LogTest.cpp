// The log function, the module logger and the log line. This binary is linked with
// --wrap=realloc and --wrap=malloc (the compiler may turn realloc of null into malloc), so the
// line buffer's growth can be counted and made to fail, and it replaces the global operator new
// to count heap allocations.

#include "logging/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Fixture.h"
#include "kelm/log-inl.h"

namespace {

// The switch and tallies shared by the wrapped malloc and realloc, operator new and Counting. They
// belong to the process, not to a thread: while g_counting is set, a request from any thread
// running this binary's code is tallied, so counted blocks should run with no other thread at
// work.
std::atomic<bool> g_counting{false};
std::atomic<int> g_news{0};
std::atomic<int> g_reallocs{0};
// The number of counted block requests that still succeed. With 1, the first request stores 0 and
// succeeds, the second finds 0 and fails, and so does each later one, because 0 is not counted
// down further.
std::atomic<int> g_reallocs_before_failure{-1};  // -1: never fail
std::vector<size_t> g_realloc_sizes;             // guarded by being used by one thread only

}  // namespace

namespace {

// Counts a heap block request of this binary's code; false: make it fail.
bool CountBlock(size_t n) {
    if (!g_counting.load())
        return true;
    ++g_reallocs;
    // The size is recorded before the outcome is decided, so a request made to fail is listed too.
    // The vector must stay within its reserved 64 entries: growing it would go through operator
    // new and raise g_news.
    g_realloc_sizes.push_back(n);
    const int left = g_reallocs_before_failure.load();
    if (left == 0)
        return false;
    if (left > 0)
        g_reallocs_before_failure.store(left - 1);
    return true;
}

}  // namespace

// With --wrap, the linker sends calls of realloc to __wrap_realloc, and __real_realloc names the
// library's own function. Calling plain realloc from the wrapper would lead back into the wrapper.
extern "C" void* __real_realloc(void* p, size_t n);
extern "C" void* __real_malloc(size_t n);
// Default visibility: the linker resolves the wrapped names for shared libraries on the link line
// too (the sanitizer runtime's among them).
extern "C" __attribute__((visibility("default"))) void* __wrap_realloc(void* p, size_t n) {
    // A refused request leaves the old block p untouched and still owned by the caller, as a
    // failing realloc does, so the line gathered so far survives.
    return CountBlock(n) ? __real_realloc(p, n) : nullptr;
}
extern "C" __attribute__((visibility("default"))) void* __wrap_malloc(size_t n) {
    return CountBlock(n) ? __real_malloc(n) : nullptr;
}

// Counting replacements of the global allocation functions, over malloc and free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t n) {
    if (g_counting.load())
        ++g_news;
    // Goes to __real_malloc so that one operator new is not also tallied as a block request, or
    // failed by g_reallocs_before_failure. Zero bytes become one because malloc(0) may return
    // null, which would be taken here for a lack of memory.
    if (void* p = __real_malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

namespace errors = kelm::iface::com::tarsel::kelm::_kelm_;
namespace ifc = kelm::iface::com::tarsel::kelm;
using kelm::detail::CxxLogger;
using kelm::detail::LogMessage;
using kelm_test::KelmTest;
using kelm_test::Lines;
using kelm_test::Stats;

const char kTag[] = "QuorinScript.TurboModule";

// Counts heap allocations and realloc calls on this thread while alive.
struct Counting {
    Counting() {
        g_news = 0;
        g_reallocs = 0;
        g_realloc_sizes.clear();
        g_realloc_sizes.reserve(64);  // recording must not allocate while counting
        // Set last, so that the reserve above stays out of the tallies. The constructor leaves
        // g_reallocs_before_failure alone; a test sets it after creating the object, and the
        // destructor puts back -1 so that the limit cannot reach the next test.
        g_counting = true;
    }
    ~Counting() {
        g_counting = false;
        g_reallocs_before_failure = -1;
    }
};

class LogTest : public KelmTest {};

TEST_F(LogTest, EachLevelReachesTheLoggerUnchanged) {
    for (int level = 0; level <= 3; ++level) {
        logging::log(level, "level " + std::to_string(level));
    }
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    for (unsigned level = 0; level <= 3; ++level) {
        EXPECT_EQ(lines[level].tag, kTag);
        EXPECT_EQ(lines[level].level, level);
        EXPECT_EQ(lines[level].text, "level " + std::to_string(level));
        EXPECT_EQ(lines[level].error, nullptr) << "log attaches no error";
    }
    EXPECT_EQ(Stats().is_enabled_calls, 4u);
    EXPECT_EQ(Stats().write_calls, 4u);
}

TEST_F(LogTest, LevelOutsideZeroToThreeThrowsBeforeAnything) {
    // The range must be checked on the int, before it is narrowed to the logger's uint8_t: the low
    // byte of INT_MIN is 0, so a late check would accept it as level 0. 4 is the first value past
    // the range, -1 the last before it.
    for (int level : {4, -1, 255, INT_MAX, INT_MIN}) {
        EXPECT_THROW(logging::log(level, "x"), std::out_of_range) << level;
    }
    const KelmTestStats s = Stats();
    EXPECT_EQ(s.is_enabled_calls, 0u);
    EXPECT_EQ(s.write_calls, 0u);
    EXPECT_EQ(s.query_interface_calls, 0u);
}

TEST_F(LogTest, DisabledLevelAsksAndWritesNothing) {
    KelmTestSetLevelEnabled(2, 0);
    // Longer than the 64 inline bytes, so formatting the text for a disabled level would show up
    // as block requests (128, then 256). It is built before counting starts, as its own storage
    // comes from operator new.
    const std::string message(200, 'd');
    {
        Counting counting;
        logging::log(2, message);
        EXPECT_EQ(g_news.load(), 0);
        EXPECT_EQ(g_reallocs.load(), 0);
    }
    EXPECT_EQ(Stats().is_enabled_calls, 1u);
    EXPECT_EQ(Stats().write_calls, 0u);
    logging::log(1, "enabled");
    EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(LogTest, OnlyBitZeroOfTheLevelAnswerCounts) {
    struct AnswerCase {
        bool enabled;   // bit 0 of the answer word
        uint64_t bits;  // the other bits the logger sets
    };
    // The false cases have a nonzero answer with bit 0 clear. Code that tested the low byte
    // against zero would take 0xfe for enabled, and code that tested the whole word would take
    // 0x100 for enabled.
    const AnswerCase cases[] = {
        {false, 0x2}, {false, 0xfe},        {false, 0x100}, {false, ~uint64_t{1}},
        {true, 0x2},  {true, ~uint64_t{1}}, {true, 0x3},
    };
    for (const AnswerCase& c : cases) {
        KelmTestClearLogLines();
        KelmTestSetEnabledAnswerBits(c.bits);
        KelmTestSetLevelEnabled(1, c.enabled ? 1 : 0);
        logging::log(1, "answer");
        EXPECT_EQ(Lines().size(), c.enabled ? 1u : 0u)
            << "bit 0 " << c.enabled << ", other bits 0x" << std::hex << c.bits;
    }
}

TEST_F(LogTest, MessagesPassByteForByte) {
    // The length is given because a string built from the literal alone would stop at the first
    // zero byte and hold just "a".
    const std::string with_zeros("a\0b\0\0c", 6);
    logging::log(1, "");
    logging::log(1, with_zeros);
    logging::log(1, "line\nbreak\ttab");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "");
    EXPECT_EQ(lines[1].text, with_zeros);
    EXPECT_EQ(lines[1].text.size(), 6u);
    EXPECT_EQ(lines[2].text, "line\nbreak\ttab");
    for (const auto& line : lines)
        EXPECT_EQ(line.error, nullptr);
}

struct GrowthCase {
    size_t size;
    std::vector<size_t> reallocs;  // the block sizes asked for, in order
};

TEST_F(LogTest, LineBufferGrowsByDoublingAfterSixtyFourBytes) {
    // The steps are taken one doubling at a time, even when the final size is known to be larger:
    // 129 bytes ask for 128 and then 256, and 1000 bytes pass through 128, 256 and 512 to reach
    // 1024. 64 bytes still fit inline and ask for nothing.
    const GrowthCase cases[] = {
        {0, {}},
        {1, {}},
        {64, {}},
        {65, {128}},
        {128, {128}},
        {129, {128, 256}},
        {1000, {128, 256, 512, 1024}},
    };
    for (const GrowthCase& c : cases) {
        KelmTestClearLogLines();
        std::string message(c.size, '\0');
        // A changing pattern instead of one repeated letter, so that bytes lost, doubled or moved
        // when the buffer grows make the comparison fail.
        for (size_t i = 0; i < c.size; ++i)
            message[i] = static_cast<char>('a' + i % 26);
        std::vector<size_t> sizes;
        {
            Counting counting;
            logging::log(1, message);
            EXPECT_EQ(g_news.load(), 0) << "no operator new for a valid line of " << c.size;
            // Copying the vector allocates through operator new while counting is still on, so it
            // has to come after the check of g_news.
            sizes = g_realloc_sizes;
        }
        EXPECT_EQ(sizes, c.reallocs) << c.size;
        const auto lines = Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, message);
    }
    EXPECT_EQ(Stats().change_capacity_calls, 0u) << "a valid line is written from its buffer";
}

TEST_F(LogTest, LineThatCannotGrowIsWrittenCut) {
    const std::string message(300, 'c');
    {
        Counting counting;
        // No growth succeeds, so the line keeps its 64 inline bytes.
        g_reallocs_before_failure = 0;
        logging::log(3, message);
    }
    {
        Counting counting;
        // The growth to 128 succeeds and the one to 256 fails, so 128 of the 300 bytes are
        // written.
        g_reallocs_before_failure = 1;
        logging::log(3, message);
    }
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, message.substr(0, 64));
    EXPECT_EQ(lines[1].text, message.substr(0, 128));
}

TEST_F(LogTest, InvalidUtf8IsRepairedInACopy) {
    logging::log(1, "a\x80z");
    std::string long_invalid(100, 'v');
    long_invalid[50] = '\xFF';
    // Drops what the short line above added, so that the capacity change checked below comes from
    // the long line alone.
    KelmTestResetCounters();
    logging::log(1, long_invalid);
    EXPECT_GT(Stats().change_capacity_calls, 0u) << "the repair builds a String";
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "a\xEF\xBF\xBDz");
    // The one bad byte at index 50 becomes the three bytes of U+FFFD: 50 + 3 + 49 = 102 bytes.
    EXPECT_EQ(lines[1].text, std::string(50, 'v') + "\xEF\xBF\xBD" + std::string(49, 'v'));
}

TEST_F(LogTest, RepairThatFailsWritesNothing) {
    KelmTestSetFault(KELM_FAULT_CHANGE_CAPACITY_ERROR, -1);
    std::string long_invalid(100, 'v');
    // Repaired, this line is 99 + 3 = 102 bytes and needs a capacity change, which fails, so the
    // line is dropped whole and not written cut or unrepaired. The short line below is 25 bytes
    // when repaired and gets by without one.
    long_invalid[0] = '\x80';
    EXPECT_NO_THROW(logging::log(1, long_invalid));
    EXPECT_NO_THROW(logging::log(1, "short \x80 one fits inline"));
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "short \xEF\xBF\xBD one fits inline");
}

TEST_F(LogTest, WriteErrorIsSwallowed) {
    // One failure only: the first write is counted but leaves no line, and the next call must work
    // as usual.
    KelmTestSetFault(KELM_FAULT_WRITE_ERROR, 1);
    EXPECT_NO_THROW(logging::log(3, "lost"));
    EXPECT_EQ(Stats().write_calls, 1u);
    EXPECT_TRUE(Lines().empty());
    logging::log(3, "kept");
    EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(LogTest, LevelQueryErrorIsThrownAsItsClass) {
    KelmTestSetFault(KELM_FAULT_IS_ENABLED_ERROR, 1);
    KelmTestSetFaultError(KELM_FAULT_IS_ENABLED_ERROR, "com.tarsel.kelm.RangeError", "no level");
    try {
        logging::log(1, "never written");
        FAIL() << "the level query's error must reach the caller";
    } catch (const errors::InvalidArgumentError<>& e) {
        EXPECT_STREQ(e.what(), "[com.tarsel.kelm.RangeError]: no level");
    }
    EXPECT_EQ(Stats().write_calls, 0u);
    EXPECT_TRUE(Lines().empty());
}

// Holds only if the process object and the module logger were looked up before the counters were
// last reset. The zero add_ref and release counts show that a log call borrows the logger and
// takes no reference.
TEST_F(LogTest, LaterCallsLookNothingUp) {
    for (int i = 0; i < 10; ++i)
        logging::log(0, "again");
    const KelmTestStats s = Stats();
    EXPECT_EQ(s.process_fetches, 0u);
    EXPECT_EQ(s.query_interface_calls, 0u);
    EXPECT_EQ(s.get_named_logger_calls, 0u);
    EXPECT_EQ(s.add_ref_calls, 0u);
    EXPECT_EQ(s.release_calls, 0u);
}

TEST_F(LogTest, ManyThreadsLogAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // The tail of 0 to 149 dots makes lines fall on both sides of the 64 and 128 byte
                // limits, so inline and grown buffers are in use at the same time.
                logging::log(i % 4, "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                        std::string(static_cast<size_t>(i % 150), '.'));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
    std::vector<int> next(kThreads, 0);
    for (const auto& l : lines) {
        // Skips the seven characters of "thread "; stoi then stops at the next space. Lines of
        // different threads may interleave freely, but those of one thread must keep their order,
        // so next[t] gives the i expected in its next line.
        const int t = std::stoi(l.text.substr(7));
        const int i = next[static_cast<size_t>(t)]++;
        EXPECT_EQ(l.text, "thread " + std::to_string(t) + " line " + std::to_string(i) +
                              std::string(static_cast<size_t>(i % 150), '.'));
        EXPECT_EQ(l.level, static_cast<unsigned>(i % 4));
    }
}

// A module logger of the test's own, so that its first lookup can be observed.
class CxxLoggerTest : public KelmTest {
  protected:
    using Logger = CxxLogger<>;
    // Raw storage, so that a test decides when the destructor runs and may still call the object
    // afterwards. No destructor runs by itself: each Make needs an explicit one before the storage
    // is used again, or the logger reference is leaked.
    std::aligned_storage_t<sizeof(Logger), alignof(Logger)> storage;
    Logger* Make() { return new (&storage) Logger("Test.Tag"); }
};

TEST_F(CxxLoggerTest, LooksUpOnceAndReleasesAtDestruction) {
    Logger* const logger = Make();
    EXPECT_EQ(Stats().query_interface_calls, 0u) << "nothing happens before the first call";
    const auto first = logger->GetLogger();
    const auto second = logger->GetLogger();
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_EQ(Stats().query_interface_calls, 1u);
    EXPECT_EQ(Stats().get_named_logger_calls, 1u);
    // Compared with the fixture's baseline, since the module logger may hold a live logger of its
    // own.
    EXPECT_EQ(Stats().live_loggers, baseline.live_loggers + 1);
    {
        // The line is written when LogMessage is destroyed, so this block has to end before
        // Lines() is read.
        LogMessage<> line(first, 2);
        line.GetStream({}) << "via " << 42;
    }
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "Test.Tag");
    EXPECT_EQ(lines[0].text, "via 42");

    logger->~Logger();
    EXPECT_EQ(Stats().live_loggers, baseline.live_loggers);
    KelmTestObjectInfo info{};
    // The pointer serves only as a key here. `first` is a view without a reference of its own, so
    // the destructor's release brings the count to 0.
    ASSERT_TRUE(KelmTestGetObjectInfo(first.Get(), &info));
    EXPECT_EQ(info.references, 0);
}

TEST_F(CxxLoggerTest, ACallAfterTheReleaseFindsNoLoggerAndLooksNothingUp) {
    Logger* const logger = Make();
    (void)logger->GetLogger();
    logger->~Logger();
    KelmTestResetCounters();
    // The object's storage outlives it, as a global's does at exit.
    EXPECT_FALSE(logger->GetLogger());
    EXPECT_EQ(Stats().query_interface_calls, 0u);
    EXPECT_EQ(Stats().get_named_logger_calls, 0u);
    logger->~Logger();  // a second release changes nothing
    EXPECT_EQ(Stats().release_calls, 0u);
}

// The release waits for the uses that were in flight when it began, not for uses that start later
// (they find no logger): threads that keep logging through the release cannot hold it up, even
// when their uses overlap so that some use is always in flight.
TEST_F(CxxLoggerTest, ReleaseWaitsForEarlierUsesOnly) {
    Logger* const logger = Make();
    std::atomic<bool> inFlight{false};
    std::atomic<bool> releaseOver{false};
    std::thread early([&] {
        const Logger::Use use(*logger);
        ASSERT_TRUE(use.GetLogger());
        // Set once the use is registered, so the main thread cannot begin the release before there
        // is a use for it to wait for.
        inFlight = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(releaseOver.load()) << "the release did not wait for a use in flight";
    });
    while (!inFlight.load())
        std::this_thread::yield();
    std::atomic<bool> stop{false};
    std::atomic<int> lateThreadsEnded{0};
    std::atomic<int> lateUsesDuringRelease{0};
    std::vector<std::thread> late;
    for (int t = 0; t < 2; ++t) {
        late.emplace_back([&, t] {
            // Each use lasts 4 ms and the two threads are 2 ms apart: one is always in flight.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * t));
            // `stop` is set only after the release returns. If the release waited for late uses as
            // well, the two would wait for each other; the deadline ends these threads so that the
            // test fails instead of hanging.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
                const Logger::Use use(*logger);
                // No logger while the release is not over means that this use began after the
                // release did, during its wait for the early thread.
                if (!use.GetLogger() && !releaseOver.load())
                    ++lateUsesDuringRelease;
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
            ++lateThreadsEnded;
        });
    }
    // Lets both late threads get into their loops first. The early use lasts 50 ms, so about 40 ms
    // of waiting remain, enough for several late uses of 4 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    logger->~Logger();
    releaseOver = true;
    // Must be read before `stop` is set, because after that the late threads end in the normal
    // way.
    const bool lateStillRunning = lateThreadsEnded.load() == 0;
    stop = true;
    early.join();
    for (std::thread& thread : late)
        thread.join();
    EXPECT_TRUE(lateStillRunning);
    EXPECT_GT(lateUsesDuringRelease.load(), 0) << "no later use overlapped the release";
    EXPECT_EQ(Stats().live_loggers, baseline.live_loggers);
}

TEST_F(CxxLoggerTest, RacingFirstLookupsKeepOneLoggerAndReleaseTheOther) {
    Logger* const logger = Make();
    // Holds the two GetNamedLogger calls until both have arrived, so neither thread can store its
    // logger before the other has started its lookup. The thread that stores second must give up
    // its own logger and return the stored one.
    KelmTestSetRendezvous(KELM_RENDEZVOUS_GET_NAMED_LOGGER, 2);
    ifc::ILogger* seen[2] = {nullptr, nullptr};
    std::thread a([&] { seen[0] = logger->GetLogger().Get(); });
    std::thread b([&] { seen[1] = logger->GetLogger().Get(); });
    a.join();
    b.join();
    EXPECT_EQ(Stats().get_named_logger_calls, 2u) << "both threads looked the logger up";
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(Stats().live_loggers, baseline.live_loggers + 1) << "the loser's was released";
    EXPECT_EQ(logger->GetLogger().Get(), seen[0]);
    EXPECT_EQ(Stats().get_named_logger_calls, 2u);
    logger->~Logger();
}

TEST_F(CxxLoggerTest, LookupFailuresThrow) {
    struct FaultCase {
        KelmTestFault fault;
        const char* what;
    };
    const FaultCase cases[] = {
        {KELM_FAULT_NO_LOGGER_INTERFACE,
         "[com.tarsel.kelm.NoSuchInterfaceError]: no such interface: com.tarsel.kelm.ILogger"},
        {KELM_FAULT_QUERY_INTERFACE_ERROR,
         "[com.tarsel.kelm.ForeignRuntimeError]: stand-in fault: QueryInterface"},
        {KELM_FAULT_GET_NAMED_LOGGER_ERROR,
         "[com.tarsel.kelm.ForeignRuntimeError]: stand-in fault: GetNamedLogger"},
    };
    for (const FaultCase& c : cases) {
        Logger* const logger = Make();
        // Fails once only, so the second GetLogger below succeeds if the failure was not
        // remembered.
        KelmTestSetFault(c.fault, 1);
        try {
            (void)logger->GetLogger();
            ADD_FAILURE() << c.what;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
        EXPECT_TRUE(logger->GetLogger()) << "a failed lookup is retried";
        logger->~Logger();
    }
}

class LogStreamTest : public KelmTest {};

TEST_F(LogStreamTest, StreamWritesIntoItsBuffer) {
    LogMessage<>::Stream stream;
    EXPECT_EQ(stream.rdbuf(), &stream.GetBuffer());
    EXPECT_TRUE(stream.good());
    // Fills the inline area exactly; the next character is the one that moves the text to a
    // 128-byte block.
    stream << std::string(64, 'x');
    EXPECT_TRUE(stream.GetBuffer().IsInline());
    stream << 'y';
    EXPECT_FALSE(stream.GetBuffer().IsInline());
    EXPECT_EQ(stream.GetBuffer().AreaSize(), 128u);
    const auto av = stream.GetBuffer().GetAv();
    EXPECT_EQ(std::string(av.data(), av.size()), std::string(64, 'x') + "y");
}

TEST_F(LogStreamTest, AttachedErrorReachesTheLogger) {
    // The test owns this reference. The View adopted below does not release it, so the error must
    // stay alive until the line is written, and the owning pointer at the end gives the reference
    // back.
    auto* e = static_cast<ifc::IError*>(KelmTestNewError("id", 2, "m", 1, nullptr));
    {
        LogMessage<> line(kelm::detail::turboModuleLogger.GetLogger(), 1);
        line.GetStream(kelm::detail::View<ifc::IError>::Adopt(e)) << "with error";
    }
    {
        LogMessage<> line(kelm::detail::turboModuleLogger.GetLogger(), 2);
        line.GetStream({}) << "without";
    }
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "with error");
    // Compares addresses: the logger must receive the same error object, not a copy of it.
    EXPECT_EQ(lines[0].error, e);
    EXPECT_EQ(lines[1].error, nullptr);
    EXPECT_EQ(Stats().add_ref_calls, 0u) << "the line holds the error as a view";
    kelm::detail::BasePtr<ifc::IError, kelm::detail::OwningPtrPolicy>::Adopt(e).Reset();
}

class LogDeathTest : public KelmTest {};

// The death tests match the text of a failed assert, so they need a build with assertions on. The
// statement runs in a child process, which leaves this process's loggers as they were.
TEST_F(LogDeathTest, StreamOpensOnce) {
    EXPECT_DEATH(
        {
            LogMessage<> line(kelm::detail::turboModuleLogger.GetLogger(), 1);
            line.GetStream({});
            line.GetStream({});
        },
        "Assertion `!this->stream' failed");
}

TEST_F(LogDeathTest, LineNeedsALogger) {
    EXPECT_DEATH(LogMessage<>(kelm::detail::View<ifc::ILogger>(), 1),
                 "Assertion `this->logger' failed");
}

// A lookup that reports success but yields neither a logger nor an error has nothing to throw, so
// it ends in an assertion, unlike the failures in LookupFailuresThrow, which reach the caller as
// exceptions and can be retried.
TEST_F(LogDeathTest, NamedLoggerMissingWithoutAnErrorEndsTheLookup) {
    EXPECT_DEATH(
        {
            KelmTestSetFault(KELM_FAULT_NULL_NAMED_LOGGER, 1);
            CxxLogger<> logger("Test.Missing");
            (void)logger.GetLogger();
        },
        "Assertion `new_logger' failed");
}

}  // namespace
