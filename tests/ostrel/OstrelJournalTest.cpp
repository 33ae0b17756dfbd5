// The stand-in SDK's journal lines for big value trees: a tree beyond 4096 bytes of JSON is written
// as its kind and size, and the size a line states is the tree's own, whatever the order in which
// it was built (keys replaced, wide objects, escaped text), checked against the scope's JSON and
// the live node count.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "OstrelTestControl.h"

namespace {

std::string take(char* text) {
    std::string copy = text != nullptr ? text : "";
    ostrel_test_free_text(text);
    return copy;
}

std::string lastLine() {
    const size_t length = ostrel_test_journal_length();
    std::string line = take(ostrel_test_journal_lines(length - 1, 1));
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

// The JSON of the one context "k" on an otherwise empty scope.
std::string contextJson() {
    const std::string scope = take(ostrel_test_scope_json());
    const std::string prefix = R"({"tags":{},"extras":{},"contexts":{"k":)";
    EXPECT_EQ(scope.compare(0, prefix.size(), prefix), 0) << scope;
    EXPECT_EQ(scope.substr(scope.size() - 2), "}}");
    return scope.substr(prefix.size(), scope.size() - prefix.size() - 2);
}

class OstrelJournalTest : public testing::Test {
  protected:
    void SetUp() override { ostrel_test_reset(); }
    void TearDown() override { ostrel_test_reset(); }
};

TEST_F(OstrelJournalTest, TreeBeyondTheLimitIsWrittenAsItsKindAndSize) {
    // Built as the module builds a context: the parent object first.
    const ostrel_value_t context = ostrel_value_new_object();
    const ostrel_value_t list = ostrel_value_new_list();
    for (int i = 0; i < 1200; ++i) {
        ostrel_value_append(list, ostrel_value_new_bool(1));
    }
    ostrel_value_append(list, ostrel_value_new_bool(1));
    EXPECT_EQ(lastLine(),
              "ostrel_value_append(value#2 <list values=1201 bytes=6001>, value#1203 true)");
    ostrel_value_set_by_key(context, "list", list);
    EXPECT_EQ(lastLine(),
              "ostrel_value_set_by_key(value#1 {}, \"list\", value#2 <list values=1202 "
              "bytes=6006>)");
    ostrel_set_context("k", context);
    EXPECT_EQ(lastLine(), "ostrel_set_context(\"k\", value#1 <object values=1203 bytes=6015>)");
    EXPECT_EQ(contextJson().size(), 6015u);
    EXPECT_EQ(ostrel_test_counts().valueNodes, 1203u);
}

TEST_F(OstrelJournalTest, LimitIs4096BytesOfJson) {
    // A string of n bytes is n + 2 bytes of JSON.
    ostrel_set_extra("whole", ostrel_value_new_string(std::string(4094, 'x').c_str()));
    EXPECT_EQ(lastLine(),
              "ostrel_set_extra(\"whole\", value#1 \"" + std::string(4094, 'x') + "\")");
    ostrel_set_extra("elided", ostrel_value_new_string(std::string(4095, 'x').c_str()));
    EXPECT_EQ(lastLine(), "ostrel_set_extra(\"elided\", value#2 <string values=1 bytes=4097>)");
    // Escapes count as written: 820 tabs are 1642 bytes of JSON, and five such keys pass the limit.
    ostrel_test_reset();
    const ostrel_value_t object = ostrel_value_new_object();
    const std::string tabs(820, '\t');
    for (char last = 'a'; last < 'f'; ++last) {
        ostrel_value_set_by_key(object, (tabs + last).c_str(), ostrel_value_new_null());
    }
    ostrel_set_context("k", object);
    EXPECT_EQ(contextJson().size(), 2 + 5 * (1 + 1642 + 1 + 4) + 4);
    EXPECT_EQ(lastLine(), "ostrel_set_context(\"k\", value#1 <object values=6 bytes=8246>)");
}

// Seeded random trees: wide and narrow objects with keys set again (by a smaller or a bigger
// value), lists, and text that needs escapes.
class TreeMaker {
  public:
    explicit TreeMaker(uint32_t seed) : random_(seed) {}

    ostrel_value_t make(int depth) {
        switch (below(depth > 0 ? 6 : 4)) {
            case 0:
                return ostrel_value_new_null();
            case 1:
                return ostrel_value_new_bool(static_cast<int>(below(2)));
            case 2:
                return ostrel_value_new_int32(static_cast<int32_t>(random_()));
            case 3:
                return ostrel_value_new_string(text().c_str());
            case 4: {
                const ostrel_value_t list = ostrel_value_new_list();
                for (uint32_t i = below(20); i > 0; --i) {
                    ostrel_value_append(list, make(depth - 1));
                }
                return list;
            }
            default: {
                const ostrel_value_t object = ostrel_value_new_object();
                // Below and beyond the width from which objects index their keys.
                const uint32_t keys = below(2) == 0 ? below(8) : 16 + below(24);
                for (uint32_t i = 0; i < keys; ++i) {
                    ostrel_value_set_by_key(object, key(keys).c_str(), make(depth - 1));
                }
                return object;
            }
        }
    }

  private:
    uint32_t below(uint32_t bound) { return static_cast<uint32_t>(random_() % bound); }

    std::string text() {
        static const char* const kPieces[] = {"a",        "Z",    "\"",   "\\",   "\n",
                                              "\r",       "\t",   "\x01", "\x1f", "\x7f",
                                              "\xc3\xa9", "\xff", " "};
        std::string out;
        for (uint32_t i = below(60); i > 0; --i) {
            out += kPieces[below(sizeof kPieces / sizeof kPieces[0])];
        }
        return out;
    }

    // Few distinct keys for the width, so that many are set again.
    std::string key(uint32_t width) { return "k" + std::to_string(below(width / 2 + 1)) + text(); }

    std::mt19937 random_;
};

TEST_F(OstrelJournalTest, StatedSizesAreTheTreesOwn) {
    size_t elided = 0;
    size_t whole = 0;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        ostrel_test_reset();
        TreeMaker maker(seed);
        const ostrel_value_t tree = ostrel_value_new_object();
        for (int i = 0; i < 6; ++i) {
            ostrel_value_set_by_key(tree, ("c" + std::to_string(i % 4)).c_str(), maker.make(3));
        }
        ostrel_set_context("k", tree);
        const std::string json = contextJson();
        const size_t values = ostrel_test_counts().valueNodes;
        const std::string expected = json.size() <= 4096
                                         ? json
                                         : "<object values=" + std::to_string(values) +
                                               " bytes=" + std::to_string(json.size()) + ">";
        ASSERT_EQ(lastLine(), "ostrel_set_context(\"k\", value#1 " + expected + ")")
            << "seed " << seed;
        ++(json.size() <= 4096 ? whole : elided);
    }
    // Both forms were seen often enough to mean something.
    EXPECT_GT(elided, 10u);
    EXPECT_GT(whole, 10u);
}

TEST_F(OstrelJournalTest, ScopeKeyIsReplacedWhole) {
    for (int i = 0; i < 40; ++i) {
        ostrel_set_tag(("t" + std::to_string(i)).c_str(), "first");
    }
    ostrel_set_tag("t3", "second");
    ostrel_set_tag("t33", "second");
    const std::string scope = take(ostrel_test_scope_json());
    EXPECT_NE(scope.find(R"("t2":"first","t3":"second","t4":"first")"), std::string::npos);
    EXPECT_NE(scope.find(R"("t32":"first","t33":"second","t34":"first")"), std::string::npos);
    EXPECT_EQ(ostrel_test_counts().valueNodes, 40u);
}

TEST_F(OstrelJournalTest, LinesAreReadInRanges) {
    ostrel_set_tag("a", "1");
    ostrel_set_tag("b", "2");
    ostrel_set_tag("c", "3");
    EXPECT_EQ(ostrel_test_journal_length(), 3u);
    const std::string b = "ostrel_set_tag(\"b\", \"2\")\n";
    const std::string c = "ostrel_set_tag(\"c\", \"3\")\n";
    EXPECT_EQ(take(ostrel_test_journal_lines(1, 1)), b);
    EXPECT_EQ(take(ostrel_test_journal_lines(1, 5)), b + c);
    EXPECT_EQ(take(ostrel_test_journal_lines(1, SIZE_MAX)), b + c);
    EXPECT_EQ(take(ostrel_test_journal_lines(3, 1)), "");
    EXPECT_EQ(take(ostrel_test_journal_lines(SIZE_MAX, SIZE_MAX)), "");
    EXPECT_EQ(take(ostrel_test_journal_lines(0, 0)), "");
    EXPECT_EQ(take(ostrel_test_journal_lines(0, 3)), take(ostrel_test_journal()));
}

}  // namespace
