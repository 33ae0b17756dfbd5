// The fixture of the client's tests: the stand-in starts each test in its initial state (echo
// off), and after each test every counted runtime object that the test made has been released.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "KelmTestControl.h"

namespace kelm_test {

inline KelmTestStats Stats() {
    KelmTestStats s{};
    KelmTestGetStats(&s);
    return s;
}

struct CapturedLine {
    std::string tag;
    unsigned level;
    std::string text;
    const void* error;  // the error attached to the line, or null
};

inline std::vector<CapturedLine> Lines() {
    std::vector<CapturedLine> lines;
    for (size_t i = 0; i < KelmTestLogLineCount(); ++i) {
        KelmTestLogLine l;
        const void* error = nullptr;
        if (!KelmTestGetLogLine(i, &l) || !KelmTestGetLogLineError(i, &error))
            break;
        lines.push_back(
            {std::string(l.tag, l.tag_size), l.level, std::string(l.text, l.text_size), error});
    }
    return lines;
}

class KelmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KelmTestReset();
        KelmTestSetEcho(0);
        baseline = Stats();
    }
    void TearDown() override {
        const KelmTestStats now = Stats();
        EXPECT_EQ(now.live_errors, baseline.live_errors) << "runtime errors left alive";
        EXPECT_EQ(now.live_arrays, baseline.live_arrays) << "array storage left allocated";
        EXPECT_EQ(now.outstanding_references, baseline.outstanding_references)
            << "counted references left unreleased";
        KelmTestReset();
        KelmTestSetEcho(0);
    }
    KelmTestStats baseline{};
};

}  // namespace kelm_test
