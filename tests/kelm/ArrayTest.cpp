// String over the runtime's array header, formatting, and the numeric guards.

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>

#include "Fixture.h"
#include "kelm/detail/array-impl.h"

namespace {

using kelm::detail::ArrayView;
using kelm::detail::CheckedAdd;
using kelm::detail::Format;
using kelm::detail::IntCast;
using kelm::detail::String;
using kelm::detail::StringView;
using kelm_test::KelmTest;
using kelm_test::Stats;
namespace errors = kelm::iface::com::tarsel::kelm::_kelm_;

// Drives String through edits, mostly comparing the result with a std::string that had the same
// edit, and checks formatting, number guards and views on their own. Str and Make carry text
// between the two string types, Header exposes the raw header bytes, and LastRequest reads what
// the test runtime recorded about its latest capacity change. The runtime's counters, growth mode
// and injected fault are shared state, so a test that counts calls must build its strings first or
// reset the counters after building them. The parameterized tests repeat the same edits under
// several growth modes and starting lengths, and the death tests come last because they expect
// failed assertions.
std::string Str(const String& s) {
    return std::string(s.data(), s.size());
}

// Builds the text with a single append to an empty String, so up to 30 characters need no capacity
// change. Longer text already costs one, which matters to tests that count calls.
String Make(const std::string& text) {
    String s;
    s.append(StringView(text.data(), text.size()));
    return s;
}

// Views the header as bytes. While the text is inline, byte 0 holds the length shifted left by one
// and the characters start at byte 1.
const unsigned char* Header(String& s) {
    return reinterpret_cast<unsigned char*>(s.abi());
}

// Fails the test when no request has been recorded, but still returns a zeroed request, so the
// caller's own comparisons run too. It shows only the latest request, so it must be read before
// another edit asks again.
KelmTestCapacityRequest LastRequest() {
    KelmTestCapacityRequest r{};
    EXPECT_TRUE(KelmTestGetLastCapacityRequest(&r));
    return r;
}

class StringTest : public KelmTest {};

TEST_F(StringTest, NewStringIsEmptyTerminatedAndInline) {
    String s;
    EXPECT_EQ(s.size(), 0u);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.c_str()[0], '\0');
    // The inline capacity leaves out the terminator: 30 characters plus the zero take 31 bytes
    // after the header's first byte.
    EXPECT_EQ(s.capacity(), 30u);
    EXPECT_EQ(Header(s)[0], 0u);
    EXPECT_EQ(s.c_str(), reinterpret_cast<const char*>(Header(s)) + 1);
    EXPECT_EQ(Stats().change_capacity_calls, 0u);
}

TEST_F(StringTest, ThirtyCharactersStayInlineAndTheThirtyFirstAsksForExactlyOneMore) {
    const std::string thirty(30, 'x');
    String s;
    s.append(StringView(thirty.data(), thirty.size()));
    EXPECT_EQ(Stats().change_capacity_calls, 0u);
    // 30 << 1 is 60. The low bit stays clear for inline text; it is set once the storage is LARGE.
    EXPECT_EQ(Header(s)[0], 30u << 1);
    EXPECT_EQ(s.c_str()[30], '\0');

    s.append("y");
    EXPECT_EQ(Stats().change_capacity_calls, 1u);
    // The request describes the pending edit, not just a size: 31 characters in all, with a hole
    // of 1 at position 30 where the new one goes.
    const KelmTestCapacityRequest r = LastRequest();
    EXPECT_EQ(r.schema, 0x380001u);
    EXPECT_EQ(r.null_element_function, 1);
    EXPECT_EQ(r.user_word, 0u);
    EXPECT_EQ(r.capacity, 31u);
    EXPECT_EQ(r.has_hole, 1);
    EXPECT_EQ(r.hole_position, 30u);
    EXPECT_EQ(r.hole_count, 1u);
    // The runtime reports that it did not open the hole itself, so String has to make the gap. The
    // RuntimeOpens cases below cover the other way.
    EXPECT_EQ(r.hole_opened_on_entry, 0);
    EXPECT_EQ(r.flags, 0);
    EXPECT_EQ(Str(s), thirty + "y");
    EXPECT_EQ(s.c_str()[31], '\0');
    // LARGE header: word 0 = length << 1 | 1, word 1 = storage, word 2 = capacity.
    const KelmAbiArray* a = s.abi();
    EXPECT_EQ(a->word[0], (31u << 1) | 1u);
    EXPECT_EQ(a->word[1], reinterpret_cast<uintptr_t>(s.data()));
    EXPECT_EQ(a->word[2], s.capacity());
    // Only a lower bound, because the runtime may grant more than the 31 that were asked for.
    EXPECT_GE(s.capacity(), 31u);
}

TEST_F(StringTest, EmptyAppendChangesNothingAndCallsNothing) {
    String s = Make("abc");
    s.append(StringView());
    s.append("");
    EXPECT_EQ(Str(s), "abc");
    String large = Make(std::string(40, 'q'));
    // Making 40 characters has already asked for capacity once, so the count is cleared to leave
    // only what the empty append does.
    KelmTestResetCounters();
    large.append("");
    EXPECT_EQ(Str(large), std::string(40, 'q'));
    EXPECT_EQ(Stats().change_capacity_calls, 0u);
}

TEST_F(StringTest, InsertPosition) {
    String s = Make("abc");
    try {
        // Position 4 is one past the end of a text of size 3. Position 3, the end itself, is
        // allowed and acts as an append.
        s.insert(4, "x");
        FAIL() << "insert beyond the size must throw";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "index out of range");
    }
    EXPECT_EQ(Str(s), "abc");
    s.insert(3, "d");
    EXPECT_EQ(Str(s), "abcd");
    s.insert(0, "<");
    // Positions count in the text as it is by then: "<abcd" with "-" at 2 gives "<a-bcd".
    s.insert(2, "-");
    EXPECT_EQ(Str(s), "<a-bcd");
}

TEST_F(StringTest, InsertOfItsOwnTextCopiesItFirst) {
    String s = Make("abc");
    // The source view points into the text that the insertion shifts. Reading it after the hole
    // opened would pick up moved or overwritten characters.
    s.insert(0, StringView(s.data(), s.size()));
    EXPECT_EQ(Str(s), "abcabc");

    // The same when the insertion moves LARGE storage.
    std::string oracle(40, 'a');
    for (size_t i = 0; i < oracle.size(); ++i)
        oracle[i] = static_cast<char>('a' + i % 26);
    String large = Make(oracle);
    // The source is characters 10 to 29, all behind position 5, so opening a hole of 20 moves them
    // to 30 to 49. The varied letters make a copy from the wrong place visible.
    large.insert(5, StringView(large.data() + 10, 20));
    oracle.insert(5, oracle.substr(10, 20));
    EXPECT_EQ(Str(large), oracle);

    String a = Make("hello world");
    // Assignment has the same aliasing problem: the new text is the tail of the old one and must
    // survive the old text being replaced.
    a.assign(StringView(a.data() + 6, 5));
    EXPECT_EQ(Str(a), "world");
}

TEST_F(StringTest, EraseAndClear) {
    String s = Make("abcdef");
    // An empty range is valid and removes nothing; the result still points at the given position.
    char* const at = s.erase(s.cbegin() + 2, s.cbegin() + 2);
    EXPECT_EQ(at, s.data() + 2);
    EXPECT_EQ(Str(s), "abcdef");
    // Removes "bc", the half-open range from 1 to 3, and returns where the following text now
    // starts.
    EXPECT_EQ(s.erase(s.cbegin() + 1, s.cbegin() + 3), s.data() + 1);
    EXPECT_EQ(Str(s), "adef");
    EXPECT_EQ(s.c_str()[4], '\0');

    String large = Make(std::string(50, 'z'));
    const size_t capacity = large.capacity();
    large.clear();
    EXPECT_TRUE(large.empty());
    EXPECT_EQ(large.c_str()[0], '\0');
    // Clearing keeps the storage, so later text can reuse it without asking the runtime.
    EXPECT_EQ(large.capacity(), capacity);
}

TEST_F(StringTest, Resize) {
    String s = Make("abcd");
    s.resize(2);
    EXPECT_EQ(Str(s), "ab");
    EXPECT_EQ(s.c_str()[2], '\0');
    s.resize(5);
    EXPECT_EQ(s.size(), 5u);
    // Only the first two characters are compared, since the three added by growing from 2 to 5
    // have unspecified values. The terminator at the new end is still required.
    EXPECT_EQ(std::string(s.data(), 2), "ab");
    EXPECT_EQ(s.c_str()[5], '\0');
    s.resize(5);
    EXPECT_EQ(s.size(), 5u);
    s.resize(0);
    EXPECT_TRUE(s.empty());
}

TEST_F(StringTest, ReserveLimits) {
    String s;
    try {
        // The limit itself is refused, not only values above it, and the refusal happens without a
        // call to the runtime, as the count below shows.
        s.reserve(2147483647);
        FAIL() << "a capacity of MaxSize must be refused";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "");
    }
    EXPECT_THROW(s.reserve(SIZE_MAX), std::length_error);
    // 30 already fits inline and 0 never shrinks, so neither reaches the runtime.
    s.reserve(30);
    s.reserve(0);
    EXPECT_EQ(Stats().change_capacity_calls, 0u);
    s.reserve(100);
    EXPECT_EQ(Stats().change_capacity_calls, 1u);
    EXPECT_GE(s.capacity(), 100u);
    // Requests at or below the current capacity are no-ops, so the count stays at one.
    s.reserve(100);
    s.reserve(50);
    EXPECT_EQ(Stats().change_capacity_calls, 1u);
    // Reserving moves no text apart for an insertion, so the request carries no hole.
    EXPECT_EQ(LastRequest().has_hole, 0);
}

TEST_F(StringTest, MoveAssignment) {
    String s = Make("abc");
    // The alias turns the next line into a move of the string onto itself, which must keep the
    // text instead of releasing it.
    String& self = s;
    s = std::move(self);
    EXPECT_EQ(Str(s), "abc");

    {
        String large = Make(std::string(45, 'L'));
        const char* const storage = large.data();
        String target = Make("old");
        target = std::move(large);
        // The same address shows that the storage changed owner and no characters were copied.
        EXPECT_EQ(target.data(), storage);
        EXPECT_EQ(Str(target), std::string(45, 'L'));
        EXPECT_TRUE(
            large.empty());  // NOLINT(bugprone-use-after-move): a moved-from String is empty
        EXPECT_EQ(Header(large)[0], 0u);
        EXPECT_EQ(large.c_str()[0], '\0');
        // Both strings are still alive here and the storage has one owner, so nothing has been
        // destroyed yet.
        EXPECT_EQ(Stats().finish_destroy_calls, 0u);
    }
    // Leaving the block destroys both strings, yet the storage is released once. Two would mean
    // that the moved-from string still owned it.
    EXPECT_EQ(Stats().finish_destroy_calls, 1u);
}

TEST_F(StringTest, CapacityChangeErrorIsThrownAsItsClassAndLeavesTheString) {
    // Thirty characters fill the inline space, so the next append has to ask for capacity and
    // meets the fault.
    String s = Make(std::string(30, 'a'));
    KelmTestSetFault(KELM_FAULT_CHANGE_CAPACITY_ERROR, 1);
    EXPECT_THROW(s.append("b"), errors::OutOfMemoryError<>);
    EXPECT_EQ(Str(s), std::string(30, 'a'));
    // The fault fires once. The same append now succeeds, which shows that the failure left the
    // string usable.
    s.append("b");
    EXPECT_EQ(Str(s), std::string(30, 'a') + "b");
}

TEST_F(StringTest, OverflowOfTheNewLengthIsARangeError) {
    String s = Make("ab");
    try {
        // The new length would be 2 + SIZE_MAX, which wraps to 1. It must be refused before any
        // hole is opened, or the wrapped length would look small enough to fit.
        s.OpenHole(1, SIZE_MAX, [](char*) -> size_t { return 0; });
        FAIL();
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "overflow/underflow");
    }
    EXPECT_EQ(Str(s), "ab");
}

// One growth setup for the OpenHole tests. The starting lengths matter: 3 begins inline, 40 begins
// LARGE, and 12 begins inline but crosses over when a hole of 20 makes it 32.
struct HoleCase {
    const char* name;
    int exact_growth;
    int runtime_opens;
    size_t initial;  // characters before the hole opens
};

// GoogleTest finds this by name and prints the case name in failure messages instead of the raw
// bytes of the struct.
void PrintTo(const HoleCase& c, std::ostream* os) {
    *os << c.name;
}

class OpenHoleTest : public KelmTest, public ::testing::WithParamInterface<HoleCase> {
  protected:
    void SetUp() override {
        // The base fixture is set up first, so the growth settings of this case are applied on top
        // of it.
        KelmTest::SetUp();
        KelmTestSetExactGrowth(GetParam().exact_growth);
        KelmTestSetOpenHoles(GetParam().runtime_opens);
    }
};

// The hole reserves 20 characters but the fill reports 5, so the 15 unused ones must be closed up
// and the tail must follow directly after "12345".
TEST_P(OpenHoleTest, FillWritingFewerClosesTheRest) {
    std::string oracle(GetParam().initial, 'o');
    String s = Make(oracle);
    s.OpenHole(2, 20, [](char* start) {
        std::memcpy(start, "12345", 5);
        return size_t{5};
    });
    oracle.insert(2, "12345");
    EXPECT_EQ(Str(s), oracle);
    EXPECT_EQ(s.c_str()[s.size()], '\0');
}

// The fill dirties the hole before it throws. The tail has already been moved by then and must be
// moved back, and the varied letters show a tail that returned to the wrong place.
TEST_P(OpenHoleTest, FillThatThrowsLeavesTheText) {
    std::string oracle(GetParam().initial, 'o');
    for (size_t i = 0; i < oracle.size(); ++i)
        oracle[i] = static_cast<char>('a' + i % 26);
    String s = Make(oracle);
    EXPECT_THROW(s.OpenHole(1, 25,
                            [](char* start) -> size_t {
                                start[0] = '!';
                                throw std::runtime_error("fill");
                            }),
                 std::runtime_error);
    EXPECT_EQ(Str(s), oracle);
    EXPECT_EQ(s.c_str()[s.size()], '\0');
}

// Differential: a seeded random sequence of edits applied to a String and to std::string.
TEST_P(OpenHoleTest, AgreesWithStdStringOverRandomEdits) {
    // A fixed seed per starting length makes a failing step reproducible.
    std::mt19937 random(20240611u + GetParam().initial);
    std::string oracle(GetParam().initial, 's');
    String s = Make(oracle);
    for (int step = 0; step < 400; ++step) {
        const int op = static_cast<int>(random() % 6);
        // The position may equal the size, so insertions at the end are covered too.
        const size_t pos = oracle.empty() ? 0 : random() % (oracle.size() + 1);
        // Pieces have 0 to 39 characters, so one edit can be empty or can push an inline text past
        // 30.
        std::string piece(random() % 40, '\0');
        for (char& c : piece)
            c = static_cast<char>('A' + random() % 58);
        switch (op) {
            case 0:
                s.insert(pos, StringView(piece.data(), piece.size()));
                oracle.insert(pos, piece);
                break;
            case 1:
                s.append(StringView(piece.data(), piece.size()));
                oracle.append(piece);
                break;
            case 2: {
                // The count is bounded by what lies behind pos, so the erased range never leaves
                // the text; it may be empty.
                const size_t n = random() % (oracle.size() - pos + 1);
                s.erase(s.cbegin() + pos, s.cbegin() + pos + n);
                oracle.erase(pos, n);
                break;
            }
            case 3: {
                const size_t n = random() % 200;
                if (n <= oracle.size()) {
                    s.resize(n);
                    oracle.resize(n);
                } else {
                    // Added characters are unspecified: overwrite them on both sides.
                    const size_t old = oracle.size();
                    s.resize(n);
                    std::memset(s.data() + old, '#', n - old);
                    oracle.resize(n, '#');
                }
                break;
            }
            case 4:
                s.assign(StringView(piece.data(), piece.size()));
                oracle = piece;
                break;
            default:
                // Clearing happens in about one step of 48, rarely enough for texts to grow long
                // in between.
                if (random() % 8 == 0) {
                    s.clear();
                    oracle.clear();
                }
                break;
        }
        ASSERT_EQ(Str(s), oracle) << "step " << step;
        ASSERT_EQ(s.c_str()[s.size()], '\0') << "step " << step;
        ASSERT_GE(s.capacity(), s.size());
    }
}

// An append, and an Appender's, asks the runtime for capacity exactly when, and exactly as, an
// insertion at the end does; the texts and capacities agree.
TEST_P(OpenHoleTest, AppendAsksForCapacityAsAnInsertionAtTheEnd) {
    std::mt19937 random(20261230u + GetParam().initial);
    const std::string initial(GetParam().initial, 's');
    String appended = Make(initial);
    String inserted = Make(initial);
    String byAppender = Make(initial);
    using Request = std::tuple<bool, uint64_t, int, uint64_t, uint64_t>;
    // Runs one edit and returns the request it caused, or all zeros if the call count did not
    // move. Comparing two results therefore checks both whether each edit asked and what it asked
    // for. The request is read right after the edit, before another string's edit can replace it.
    const auto asking = [](auto&& edit) {
        const uint64_t before = Stats().change_capacity_calls;
        edit();
        KelmTestCapacityRequest request{};
        const bool asked = Stats().change_capacity_calls != before;
        if (asked)
            KelmTestGetLastCapacityRequest(&request);
        return Request{asked, request.capacity, request.has_hole, request.hole_position,
                       request.hole_count};
    };
    {
        // The Appender is confined to this block, and the text of byAppender is compared only
        // after the block has ended.
        String::Appender appender(byAppender);
        for (int i = 0; i < 300; ++i) {
            // Mostly one-byte pieces, as the UTF-8 repair appends them.
            std::string piece(random() % 4 == 0 ? random() % 40 : 1, '\0');
            for (char& c : piece)
                c = static_cast<char>('a' + random() % 26);
            const StringView view(piece.data(), piece.size());
            // Inserting at the end is the reference. All three strings start equal and get the
            // same pieces, so their requests must match at each step.
            const Request reference = asking([&] { inserted.insert(inserted.size(), view); });
            ASSERT_EQ(asking([&] { appended.append(view); }), reference) << "step " << i;
            ASSERT_EQ(asking([&] { appender.append(view); }), reference) << "step " << i;
            ASSERT_EQ(Str(appended), Str(inserted)) << "step " << i;
            ASSERT_EQ(appended.capacity(), inserted.capacity()) << "step " << i;
            ASSERT_EQ(appended.c_str()[appended.size()], '\0') << "step " << i;
        }
    }
    EXPECT_EQ(Str(byAppender), Str(inserted));
    EXPECT_EQ(byAppender.capacity(), inserted.capacity());
    EXPECT_EQ(byAppender.c_str()[byAppender.size()], '\0');
}

// The names become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Growth, OpenHoleTest,
                         ::testing::Values(HoleCase{"GeometricSmall", 0, 0, 3},
                                           HoleCase{"GeometricLarge", 0, 0, 40},
                                           HoleCase{"ExactSmall", 1, 0, 3},
                                           HoleCase{"ExactLarge", 1, 0, 40},
                                           HoleCase{"RuntimeOpensSmall", 0, 1, 3},
                                           HoleCase{"RuntimeOpensLarge", 0, 1, 40},
                                           HoleCase{"ExactRuntimeOpens", 1, 1, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StringTest, ExactGrowthAsksForEveryCharacterAndGeometricDoesNot) {
    KelmTestSetExactGrowth(1);
    String exact = Make(std::string(30, 'e'));
    for (int i = 0; i < 10; ++i)
        exact.append("e");
    // The 30 characters filled the inline space without a call, so under exact growth each of the
    // ten appends needs its own.
    EXPECT_EQ(Stats().change_capacity_calls, 10u);

    KelmTestSetExactGrowth(0);
    KelmTestResetCounters();
    String geometric = Make(std::string(30, 'g'));
    for (int i = 0; i < 100; ++i)
        geometric.append("g");
    // Growing by a factor keeps calls few: doubling, for example, goes from 30 to 60, 120 and 240
    // and covers 130 characters in three.
    EXPECT_LE(Stats().change_capacity_calls, 3u);
    EXPECT_EQ(Str(geometric), std::string(130, 'g'));
}

class FormatTest : public KelmTest {};

TEST_F(FormatTest, Formats) {
    EXPECT_EQ(Str(Format("[%s]: %s", "a", "b")), "[a]: b");
    EXPECT_EQ(Str(Format("%s", "")), "");
    EXPECT_EQ(Format("%s", "").c_str()[0], '\0');
    const std::string long_text(100, 'w');
    // The result has 104 characters, well past the inline 30, so formatting into LARGE storage is
    // covered as well.
    const String formatted = Format("<%s>%d", long_text.c_str(), 42);
    EXPECT_EQ(Str(formatted), "<" + long_text + ">42");
}

TEST_F(FormatTest, FormattingErrorIsASystemError) {
    // In the C locale a wide character above 0x7f cannot be converted.
    try {
        (void)Format("%ls", L"\u00e9");
        FAIL() << "vsnprintf must fail";
    } catch (const std::system_error& e) {
        // The exception carries the errno value of the failed conversion, and its message names
        // the function that failed.
        EXPECT_EQ(e.code(), std::error_code(EILSEQ, std::system_category()));
        EXPECT_NE(std::string(e.what()).find("vsnprintf"), std::string::npos);
    }
}

TEST(NumericGuardTest, CheckedAdd) {
    EXPECT_EQ(CheckedAdd(2, 3), 5);
    // Operands at the extremes are fine as long as the sum fits; only the result decides.
    EXPECT_EQ(CheckedAdd(INT_MIN, INT_MAX), -1);
    EXPECT_EQ(CheckedAdd(size_t{SIZE_MAX - 1}, size_t{1}), SIZE_MAX);
    // The unary plus turns each lambda into a plain function pointer, giving the list one element
    // type. The three cases are signed overflow, signed underflow and unsigned wraparound.
    for (auto f : {+[] { (void)CheckedAdd(INT32_MAX, 1); }, +[] { (void)CheckedAdd(INT_MIN, -1); },
                   +[] { (void)CheckedAdd(size_t{SIZE_MAX}, size_t{1}); }}) {
        try {
            f();
            ADD_FAILURE() << "an overflow must throw";
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "overflow/underflow");
        }
    }
}

// The result is empty when the value does not fit. A plain cast would turn 256 into 0 and -1 into
// 255, both valid-looking bytes. A converted 0 is still a present value, which is why it is
// compared and not tested for truth.
TEST(NumericGuardTest, IntCastToUint8) {
    EXPECT_EQ(IntCast<uint8_t>(size_t{255}), uint8_t{255});
    EXPECT_EQ(IntCast<uint8_t>(0), uint8_t{0});
    EXPECT_EQ(IntCast<uint8_t>(255), uint8_t{255});
    EXPECT_FALSE(IntCast<uint8_t>(size_t{256}));
    EXPECT_FALSE(IntCast<uint8_t>(256));
    EXPECT_FALSE(IntCast<uint8_t>(-1));
    EXPECT_FALSE(IntCast<uint8_t>(INT_MIN));
    EXPECT_FALSE(IntCast<uint8_t>(SIZE_MAX));
    EXPECT_EQ(IntCast<uint8_t>(kelm::abi::ArrayStorage::LARGE), uint8_t{1});
}

TEST(ViewTest, Views) {
    const StringView c("abc");
    EXPECT_EQ(c.size(), 3u);
    const char bytes[] = {'x', '\0', 'y'};
    // With an explicit size the zero byte is ordinary content; a view made from a literal ends at
    // its terminator.
    const StringView with_zero(bytes, 3);
    EXPECT_EQ(with_zero.size(), 3u);
    const uint32_t words[4] = {1, 2, 3, 4};
    // The bounds are untyped pointers 16 bytes apart, yet the size counts elements: 16 / 4 = 4.
    const ArrayView<const uint32_t> range(static_cast<const void*>(words),
                                          static_cast<const void*>(words + 4));
    EXPECT_EQ(range.size(), 4u);
    EXPECT_EQ(range[3], 4u);
}

}  // namespace

namespace {

// GoogleTest runs suites whose names end in DeathTest before the others.
class StringDeathTest : public kelm_test::KelmTest {};

TEST_F(StringDeathTest, EraseOutsideTheTextIsABrokenInvariant) {
    String s = Make("abcd");
    // Each death statement runs in a child process, so the string here still holds "abcd" for the
    // next one. The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(s.erase(s.cbegin() - 1, s.cbegin()),
                 "Assertion `this->cbegin\\(\\) <= first' failed");
    EXPECT_DEATH(s.erase(s.cbegin() + 2, s.cbegin() + 1), "Assertion `first <= last' failed");
    EXPECT_DEATH(s.erase(s.cbegin(), s.cend() + 1), "Assertion `last <= this->cend\\(\\)' failed");
}

TEST_F(StringDeathTest, FillWritingMoreThanTheHoleIsABrokenInvariant) {
    String s = Make("abcd");
    // The fill claims 3 characters for a hole of 2. Accepting that count would take in a character
    // of the tail as if it had been written.
    EXPECT_DEATH(s.OpenHole(1, 2, [](char*) { return size_t{3}; }),
                 "Assertion `final_hole_size <= initial_hole_size' failed");
}

TEST_F(StringDeathTest, IntCastAssumeOfAValueThatDoesNotFit) {
    // Unlike IntCast, which reports a misfit as an empty result, this form takes the fit as a
    // precondition and asserts it.
    EXPECT_DEATH((void)kelm::detail::IntCastAssume<uint8_t>(256), "Assertion `ret' failed");
}

}  // namespace
