#include "logging/Log.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using kelm_test::KelmTest;
using kelm_test::Lines;

class LogTest : public KelmTest {};

TEST_F(LogTest, WritesTheLineUnderTheModuleTag) {
    logging::log(1, "hello");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "QuorinScript.TurboModule");
    EXPECT_EQ(lines[0].level, 1u);
    EXPECT_EQ(lines[0].text, "hello");
}

}  // namespace
