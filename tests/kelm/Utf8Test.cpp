// UTF-8 repair: the scan, the check and the repaired copy.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Fixture.h"
#include "kelm/detail/encoding-inl.h"

namespace {

using kelm::detail::ArrayView;
using kelm::detail::IsValidUtf8;
using kelm::detail::ReplaceInvalidUtf8;
using kelm::detail::String;
using kelm::detail::StringView;
using kelm::detail::ToValidUtf8;
using kelm_test::KelmTest;

const std::string R = "\xEF\xBF\xBD";

ArrayView<const char> Av(const std::string& s) {
    return ArrayView<const char>(s.data(), s.size());
}

std::string Repair(const std::string& in) {
    const String out = ToValidUtf8(Av(in));
    return std::string(out.data(), out.size());
}

struct Utf8Case {
    const char* name;
    std::string input;
    std::string repaired;
};

const Utf8Case kCases[] = {
    {"Empty", "", ""},
    {"ZeroByteIsACharacter", std::string("A\0B", 3), std::string("A\0B", 3)},
    {"TwoBytes", "\xC3\xA9", "\xC3\xA9"},
    {"ThreeBytes", "\xE2\x82\xAC", "\xE2\x82\xAC"},
    {"FourBytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"LastCodePoint", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"StrayContinuation", "\x80", R},
    {"StrayContinuationBeforeLetter", "\xBF\x41", R + "A"},
    {"FF", "\xFF", R},
    {"F8", "\xF8", R},
    {"FEFE", "\xFE\xFE", R + R},
    {"OverlongC080", "\xC0\x80", R},
    {"OverlongC1BF", "\xC1\xBF", R},
    {"OverlongThree", "\xE0\x80\x80", R},
    {"OverlongFour", "\xF0\x80\x80\x80", R},
    {"SurrogateLow", "\xED\xA0\x80", R},
    {"SurrogateHigh", "\xED\xBF\xBF", R},
    {"BeforeSurrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"AfterSurrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
    {"AboveLastCodePoint", "\xF4\x90\x80\x80", R},
    {"F5Lead", "\xF5\x80\x80\x80", R},
    {"LeadBeforeLetters", "\xE2\x41\x42", R + "AB"},
    {"LeadContinuationLetter", "\xE2\x82\x41", R + "A"},
    {"LeadReadAgain", "\xE2\xE2\x82\xAC", R + "\xE2\x82\xAC"},
    {"CutAfterLead", "a\xE2", "a" + R},
    {"CutAfterContinuation", "a\xE2\x82", "a" + R},
    {"LetterAfterLead", "a\xE2\x41", "a" + R + "A"},
    {"FourCutByLetter", "\xF0\x9F\x41", R + "A"},
    {"SecondLeadCutOff", "\xF0\xE2\x82", R + R},
    {"LoneByteBetweenLetters", "a\x80z", "a" + R + "z"},
};

void PrintTo(const Utf8Case& c, std::ostream* os) {
    *os << c.name;
}

class Utf8CaseTest : public KelmTest, public ::testing::WithParamInterface<Utf8Case> {};

TEST_P(Utf8CaseTest, RepairsAndChecks) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(Repair(c.input), c.repaired);
    EXPECT_EQ(IsValidUtf8(Av(c.input)), c.input == c.repaired);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8CaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct Piece {
    std::string bytes;
    bool replaced;
};

TEST(Utf8ScanTest, CheckStopsAtTheFirstReplacement) {
    const std::string in =
        "ab\x80"
        "c";
    std::vector<Piece> pieces;
    ReplaceInvalidUtf8(
        in.data(), in.data() + in.size(),
        [&](StringView piece, bool replaced) {
            pieces.push_back({std::string(piece.data(), piece.size()), replaced});
            return replaced;
        },
        StringView(kelm::detail::kUtf8Replacement));
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].bytes, "a");
    EXPECT_EQ(pieces[1].bytes, "b");
    EXPECT_EQ(pieces[2].bytes, R);
    EXPECT_TRUE(pieces[2].replaced);
    EXPECT_FALSE(IsValidUtf8(Av(in)));
}

TEST(Utf8ScanTest, KeptBytesAreCopiesAndAcceptedSequencesComeByteByByte) {
    const std::string in = "x\xE2\x82\xAC";
    std::vector<Piece> pieces;
    ReplaceInvalidUtf8(
        in.data(), in.data() + in.size(),
        [&](StringView piece, bool replaced) {
            EXPECT_EQ(piece.size(), 1u);
            EXPECT_FALSE(piece.data() >= in.data() && piece.data() < in.data() + in.size())
                << "a kept byte must not refer to the input";
            pieces.push_back({std::string(piece.data(), piece.size()), replaced});
            return false;
        },
        StringView(kelm::detail::kUtf8Replacement));
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[1].bytes + pieces[2].bytes + pieces[3].bytes, "\xE2\x82\xAC");
}

TEST(Utf8ScanTest, StopInsideAnAcceptedSequence) {
    const std::string in =
        "\xE2\x82\xAC"
        "z";
    int calls = 0;
    ReplaceInvalidUtf8(
        in.data(), in.data() + in.size(), [&](StringView, bool) { return ++calls == 2; },
        StringView(kelm::detail::kUtf8Replacement));
    EXPECT_EQ(calls, 2);
}

TEST(Utf8ScanTest, CutOffSequenceEndsTheScanWhateverTheOutputSays) {
    const std::string in = "\xF0\xE2\x82";
    int replacements = 0;
    ReplaceInvalidUtf8(
        in.data(), in.data() + in.size(),
        [&](StringView, bool replaced) {
            replacements += replaced;
            return false;
        },
        StringView(kelm::detail::kUtf8Replacement));
    EXPECT_EQ(replacements, 2);
}

// An independent reference: validity of a complete sequence by the well-formed byte ranges of
// UTF-8 instead of by its decoded value.
std::string ReferenceRepair(const std::string& in) {
    std::string out;
    size_t p = 0;
    const auto at = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
    while (p < in.size()) {
        const unsigned char b = at(p);
        size_t n = 0;
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++p;
            continue;
        }
        if (b >= 0xC0 && b <= 0xDF)
            n = 1;
        if (b >= 0xE0 && b <= 0xEF)
            n = 2;
        if (b >= 0xF0 && b <= 0xF7)
            n = 3;
        if (n == 0) {
            out += R;
            ++p;
            continue;
        }
        size_t k = 1;
        while (k <= n && p + k < in.size() && (at(p + k) & 0xC0) == 0x80)
            ++k;
        if (k <= n) {
            out += R;
            if (p + k >= in.size())
                return out;
            p += k;
            continue;
        }
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        bool ok = true;
        if (n == 1)
            ok = b >= 0xC2;
        if (b == 0xE0)
            lo = 0xA0;
        if (b == 0xED)
            hi = 0x9F;
        if (b == 0xF0)
            lo = 0x90;
        if (b == 0xF4)
            hi = 0x8F;
        if (b >= 0xF5)
            ok = false;
        ok = ok && at(p + 1) >= lo && at(p + 1) <= hi;
        out += ok ? in.substr(p, n + 1) : R;
        p += n + 1;
    }
    return out;
}

TEST(Utf8DifferentialTest, AgreesWithTheReferenceOnRandomInput) {
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                         0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF,
                                         0xF0, 0xF1, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF};
    std::mt19937 random(7u);
    for (int round = 0; round < 20000; ++round) {
        std::string in(random() % 12, '\0');
        for (char& c : in) {
            c = static_cast<char>(random() % 2 ? interesting[random() % sizeof interesting]
                                               : random() % 256);
        }
        const std::string expected = ReferenceRepair(in);
        ASSERT_EQ(Repair(in), expected) << "round " << round;
        ASSERT_EQ(IsValidUtf8(Av(in)), expected == in) << "round " << round;
    }
}

// The check as the scan gives it: true when the scan hands out no replacement.
bool ScanFindsNothingToReplace(const std::string& in) {
    bool valid = true;
    ReplaceInvalidUtf8(
        in.data(), in.data() + in.size(),
        [&valid](StringView, bool replaced) {
            valid = valid && !replaced;
            return replaced;
        },
        StringView(kelm::detail::kUtf8Replacement));
    return valid;
}

// IsValidUtf8 runs an automaton of its own, with a skip over ASCII eight bytes at a time; it must
// answer as the scan does for every input. Inputs here are long enough for the skip, and put
// valid, invalid and cut-off units at every offset from a word boundary.
TEST(Utf8DifferentialTest, CheckAgreesWithTheScan) {
    const std::vector<std::string> units = {"\x7F",
                                            "\xC2\x80",
                                            "\xDF\xBF",
                                            "\xE0\xA0\x80",
                                            "\xED\x9F\xBF",
                                            "\xEE\x80\x80",
                                            "\xEF\xBF\xBF",
                                            "\xF0\x90\x80\x80",
                                            "\xF4\x8F\xBF\xBF",  // valid
                                            "\x80",
                                            "\xBF",
                                            "\xC0\x80",
                                            "\xC1\xBF",
                                            "\xE0\x9F\xBF",
                                            "\xED\xA0\x80",
                                            "\xF0\x8F\xBF\xBF",
                                            "\xF4\x90\x80\x80",
                                            "\xF5\x80\x80\x80",
                                            "\xF8",
                                            "\xFF",
                                            "\xE2\x82",
                                            "\xF0\x9F\x98",
                                            "\xC3"};  // invalid or cut off
    std::mt19937 random(20240611u);
    int valid = 0;
    for (int round = 0; round < 100000; ++round) {
        std::string in;
        const size_t length = random() % 64;
        while (in.size() < length) {
            const unsigned pick = random() % 8;
            if (pick < 5) {
                in += static_cast<char>('a' + random() % 26);
            } else if (pick < 7) {
                in += units[random() % (round % 2 == 0 ? 9 : units.size())];
            } else {
                in += static_cast<char>(random() % 256);
            }
        }
        const bool expected = ScanFindsNothingToReplace(in);
        valid += expected ? 1 : 0;
        ASSERT_EQ(IsValidUtf8(Av(in)), expected) << "round " << round;
    }
    // Both answers must have come up often.
    EXPECT_GT(valid, 10000);
    EXPECT_LT(valid, 90000);
}

// Every two-byte input, after ASCII prefixes that put it at each offset of an eight-byte word
// and across the boundary between two.
TEST(Utf8DifferentialTest, CheckAgreesWithTheScanOnEveryTwoBytes) {
    for (const size_t prefix : {0, 6, 7, 15}) {
        std::string in(prefix + 2, 'x');
        for (unsigned pair = 0; pair < 0x10000; ++pair) {
            in[prefix] = static_cast<char>(pair >> 8);
            in[prefix + 1] = static_cast<char>(pair & 0xFF);
            ASSERT_EQ(IsValidUtf8(Av(in)), ScanFindsNothingToReplace(in))
                << "prefix " << prefix << ", bytes " << std::hex << pair;
        }
    }
}

}  // namespace

namespace {

TEST(Utf8DeathTest, EndBeforeBeginIsABrokenInvariant) {
    const char text[] = "ab";
    EXPECT_DEATH(ReplaceInvalidUtf8(
                     text + 2, text, [](StringView, bool) { return false; },
                     StringView(kelm::detail::kUtf8Replacement)),
                 "Assertion `end >= begin' failed");
}

}  // namespace
