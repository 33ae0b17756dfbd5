// Load on the log function and the framework errors from many threads at once, against the
// stand-in runtime: a million log lines from 16 threads, none lost, torn or reordered within its
// thread, some needing the buffer to grow and some needing UTF-8 repair; and the first what() of
// many errors raced by 16 threads, every thread reading the one text. Run in every build, and in
// the ThreadSanitizer build as its threaded load.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "KelmTestControl.h"
#include "kelm/detail/error_throw-impl.h"
#include "logging/Log.h"

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 8;
constexpr int kLinesPerThreadAndRound = 7813;  // 16 * 8 * 7813 = 1,000,064 lines

// The message of line `seq` of thread `t` and the text the logger must receive for it. Every
// fifth line is longer than the 64-byte inline buffer; every seventh holds a byte that is not
// UTF-8 (repaired to EF BF BD), every eleventh a zero byte and a multi-byte character.
struct Line {
    int level;
    std::string message;
    std::string expected;
};

Line MakeLine(int t, int seq) {
    char head[32];
    std::snprintf(head, sizeof head, "t%02d s%07d", t, seq);
    Line line{seq % 4, head, head};
    if (seq % 5 == 0) {
        const std::string tail(static_cast<size_t>(60 + seq % 200), static_cast<char>('a' + t));
        line.message += tail;
        line.expected += tail;
    }
    if (seq % 7 == 0) {
        line.message += " \x80!";
        line.expected += " \xEF\xBF\xBD!";
    }
    if (seq % 11 == 0) {
        line.message += std::string(" \0 \xC3\xA9", 5);
        line.expected += std::string(" \0 \xC3\xA9", 5);
    }
    return line;
}

class LogLoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KelmTestReset();
        KelmTestSetEcho(0);
    }
    void TearDown() override { KelmTestReset(); }
};

TEST_F(LogLoadTest, AMillionLinesFromSixteenThreadsArriveWholeAndInOrder) {
    std::vector<int> next(kThreads, 0);  // the next sequence number expected from each thread
    size_t total = 0;
    for (int round = 0; round < kRounds; ++round) {
        KelmTestClearLogLines();
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, round, &ready] {
                // Start together, so that the threads really contend.
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                const int first = round * kLinesPerThreadAndRound;
                for (int seq = first; seq < first + kLinesPerThreadAndRound; ++seq) {
                    const Line line = MakeLine(t, seq);
                    logging::log(line.level, line.message);
                }
            });
        }
        for (auto& th : threads)
            th.join();

        const size_t count = KelmTestLogLineCount();
        ASSERT_EQ(count, size_t{kThreads} * kLinesPerThreadAndRound) << "round " << round;
        for (size_t i = 0; i < count; ++i) {
            KelmTestLogLine got{};
            ASSERT_TRUE(KelmTestGetLogLine(i, &got));
            const std::string tag(got.tag, got.tag_size);
            const std::string text(got.text, got.text_size);
            ASSERT_EQ(tag, "QuorinScript.TurboModule");
            int t = -1;
            int seq = -1;
            ASSERT_EQ(std::sscanf(text.c_str(), "t%2d s%7d", &t, &seq), 2) << "torn: " << text;
            ASSERT_TRUE(t >= 0 && t < kThreads) << text;
            ASSERT_EQ(seq, next[static_cast<size_t>(t)]) << "lost or reordered in thread " << t;
            const Line want = MakeLine(t, seq);
            ASSERT_EQ(text, want.expected) << "torn line of thread " << t << ", seq " << seq;
            ASSERT_EQ(got.level, want.level);
            ++next[static_cast<size_t>(t)];
        }
        total += count;
    }
    EXPECT_EQ(total, size_t{1000064});
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[static_cast<size_t>(t)], kRounds * kLinesPerThreadAndRound);
}

TEST_F(LogLoadTest, ADisabledLevelWritesNothingUnderLoad) {
    KelmTestSetLevelEnabled(2, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int seq = 0; seq < 4000; ++seq)
                logging::log(seq % 4, MakeLine(t, seq).message);
        });
    }
    for (auto& th : threads)
        th.join();
    const size_t count = KelmTestLogLineCount();
    EXPECT_EQ(count, size_t{kThreads} * 3000);
    for (size_t i = 0; i < count; ++i) {
        KelmTestLogLine got{};
        ASSERT_TRUE(KelmTestGetLogLine(i, &got));
        ASSERT_NE(got.level, 2u);
    }
}

TEST_F(LogLoadTest, FirstWhatCallsRacedBySixteenThreadsAgreeOnOneText) {
    constexpr int kErrors = 400;
    for (int e = 0; e < kErrors; ++e) {
        const std::string id =
            e % 2 ? "com.tarsel.kelm.ForeignRuntimeError" : "com.example.unregistered.Error";
        const std::string message = "raced " + std::to_string(e) + std::string(e % 50, '~');
        void* raw = KelmTestNewError(id.data(), id.size(), message.data(), message.size(), nullptr);
        try {
            kelm::detail::ThrowIfError(static_cast<kelm::iface::com::tarsel::kelm::IError*>(raw));
            FAIL() << "ThrowIfError returned for an error";
        } catch (const std::exception& error) {
            std::atomic<int> ready{0};
            const char* seen[kThreads] = {};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    ready.fetch_add(1);
                    while (ready.load() < kThreads) {
                    }
                    seen[t] = error.what();
                });
            }
            for (auto& th : threads)
                th.join();
            const std::string want = "[" + id + "]: " + message;
            for (int t = 0; t < kThreads; ++t) {
                ASSERT_EQ(seen[t], seen[0]) << "error " << e << ": two texts";
                ASSERT_EQ(std::string(seen[t]), want);
            }
        }
    }
    KelmTestStats stats{};
    KelmTestGetStats(&stats);
    EXPECT_EQ(stats.live_errors, 0) << "an error outlived its exception";
    EXPECT_EQ(stats.live_arrays, 0) << "a text's storage outlived its exception";
}

}  // namespace
