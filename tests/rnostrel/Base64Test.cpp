// The envelope decoder: valid text against known bytes, the lenient handling of '=', invalid
// bytes and bad lengths, and the output-capacity rule of base64DecodeInto.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "quorin/src/Base64.h"

namespace {

struct DecodeCase {
    const char* name;
    std::string text;
    std::vector<int> bytes;
};

const DecodeCase kDecodeCases[] = {
    {"OneByte", "QQ==", {0x41}},
    {"TwoBytes", "QUI=", {0x41, 0x42}},
    {"ThreeBytes", "QUJD", {0x41, 0x42, 0x43}},
    {"Empty", "", {}},
    {"FourPads", "====", {}},
    {"LengthFive", "QUJDR", {}},
    {"UnpaddedLength", "QUI", {}},
    {"UnpaddedLongerText", "aGVsbG8", {}},
    {"StandardAlphabet", "++++////", {0xFB, 0xEF, 0xBE, 0xFF, 0xFF, 0xFF}},
    {"UrlSafeAlphabet", "----____", {0xFB, 0xEF, 0xBE, 0xFF, 0xFF, 0xFF}},
    {"MixedAlphabets", "+-+-/_/_", {0xFB, 0xEF, 0xBE, 0xFF, 0xFF, 0xFF}},
    {"DigitsAndLetters", "AZaz09+/", {0x01, 0x96, 0xB3, 0xD3, 0xDF, 0xBF}},
    // '=' adds no bits wherever it stands; only the run at the very end shortens the result.
    {"PadInsideGroup", "Q=JD", {0x40, 0x02, 0x43}},
    {"PadsInsideText", "QQQ=QQ==QUJD", {0x41, 0x04, 0x00, 0x41, 0x00, 0x00, 0x41, 0x42, 0x43}},
    {"EightPadsCutOnlyThree", "========", {0x00, 0x00, 0x00}},
    // An invalid byte sets the bits it feeds; the following groups decode as before.
    {"BlankInGroup", "Q JDQUJD", {0xFF, 0xFF, 0x43, 0x41, 0x42, 0x43}},
    {"LineBreakFirst", "\nUJD", {0xFF, 0x42, 0x43}},
    {"HighByteLast", "QUJ\x80", {0x41, 0x42, 0xFF}},
    {"NulByte", std::string("QU\0D", 4), {0x41, 0xFF, 0xFF}},
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class Base64DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeTest, GivesTheBytes) {
    const DecodeCase& c = GetParam();
    const std::string expected(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(base64Decode(c.text), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Base64DecodeTest, testing::ValuesIn(kDecodeCases),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(Base64DecodeIntoTest, NeedsRoomForEveryGroup) {
    char out[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(base64DecodeInto("QUJDQQ==", 8, out, 5), 0u);
    EXPECT_EQ(std::string(out, 6), "xxxxxx");
    // The room counts whole groups, pads included: 6 bytes for a result of 4.
    EXPECT_EQ(base64DecodeInto("QUJDQQ==", 8, out, 6), 4u);
    EXPECT_EQ(std::string(out, 4), "ABCA");
}

TEST(Base64DecodeIntoTest, WritesNothingForBadLengths) {
    char out[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(base64DecodeInto("QUJDQ", 5, out, sizeof out), 0u);
    EXPECT_EQ(base64DecodeInto("", 0, out, sizeof out), 0u);
    EXPECT_EQ(std::string(out, 8), "xxxxxxxx");
}

TEST(Base64DecodeIntoTest, ReadsOnlyTheGivenLength) {
    // The text continues past the length with bytes that would change the result.
    const char text[] = "QUJD!!!!";
    char out[3];
    EXPECT_EQ(base64DecodeInto(text, 4, out, sizeof out), 3u);
    EXPECT_EQ(std::string(out, 3), "ABC");
}

}  // namespace
