// Differential fuzz target of String against std::string: an input is a sequence of edits
// (append, insert, insert and assign of the string's own text, erase, resize, reserve, clear,
// moves, formatting, a failing capacity change) applied to both, compared after every edit. The
// first byte picks the stand-in runtime's modes: whether a capacity change opens the hole itself
// and whether it grows exactly or geometrically; one edit switches them mid-sequence. After each
// input every array storage the runtime handed out has been freed.

#include <cstring>
#include <stdexcept>
#include <string>

#include "KelmTestControl.h"
#include "kelm/detail/array-impl.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

using kelm::detail::String;
using kelm::detail::StringView;
using tarsel_fuzz::Hex;
using tarsel_fuzz::Reader;

// Reserve requests from this size up must throw std::length_error; the reserve edit draws them
// from kMaxSize to kMaxSize + 3.
constexpr size_t kMaxSize = 2147483647;
// What a new, empty String must report as its capacity, and a moved-from one too.
constexpr size_t kSmallCapacity = 30;

// The runtime's count of array storages not yet freed. Only the difference between two calls
// matters, so the test compares it with a baseline and not with zero.
int64_t LiveArrays() {
    KelmTestStats stats{};
    KelmTestGetStats(&stats);
    return stats.live_arrays;
}

// Compares the String with the model and keeps the list of edits so far, so that a failed check
// prints the whole sequence that led to it.
struct Checker {
    std::string trace;

    // Goes through every way of reading the String that the test uses, not just its text, so
    // data(), c_str(), the iterators, size() and empty() have to agree with each other as well as
    // with the model.
    void Same(const String& s, const std::string& model) {
        const std::string detail =
            "edits: " + trace + "\nmodel: " + Hex(model) + "\nstring: " + Hex(s.data(), s.size());
        // Has to come before the memcmp below: that reads model.size() bytes from the String, and
        // would run past a shorter text.
        FUZZ_CHECK(s.size() == model.size(), detail);
        FUZZ_CHECK(s.empty() == model.empty(), detail);
        FUZZ_CHECK(
            s.data() == s.c_str() && s.cbegin() == s.data() && s.cend() == s.data() + s.size(),
            detail);
        FUZZ_CHECK(std::memcmp(s.data(), model.data(), model.size()) == 0, detail);
        // The memcmp stops at the last character, so the terminator behind it needs a check of its
        // own.
        FUZZ_CHECK(s.c_str()[s.size()] == '\0', detail + "\nnot terminated");
        FUZZ_CHECK(s.capacity() >= s.size(), detail + "\ncapacity " + std::to_string(s.capacity()));
    }
    // Called before the edit runs, so the edit that fails is already the last one in the trace.
    void Note(const std::string& step) { trace += step + "; "; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KelmTestReset();
    KelmTestSetEcho(0);
    // Taken before the String exists and compared again once it is destroyed.
    const int64_t liveBefore = LiveArrays();
    Reader in(data, size);
    // Bit 0 opens holes and bit 1 picks exact growth; the other bits are ignored. A first byte of
    // 2 gives kept holes and exact growth. Empty input reads as 0, which gives kept holes and
    // geometric growth, and then no edits run.
    const uint8_t modes = in.byte();
    KelmTestSetOpenHoles(modes & 1);
    KelmTestSetExactGrowth((modes >> 1) & 1);
    Checker check;
    check.Note(std::string("holes ") + ((modes & 1) ? "opened" : "kept") + ", growth " +
               (((modes >> 1) & 1) ? "exact" : "geometric"));
    {
        // Lives in a block of its own so that its storage is released before the count of live
        // arrays at the end.
        String s;
        std::string model;
        bool grown = false;  // once LARGE, a String stays LARGE
        FUZZ_CHECK(s.capacity() == kSmallCapacity, "a new String's capacity");
        check.Same(s, model);
        int steps = 0;
        // Ends with the input or after 200 edits. An edit that starts on the last byte still runs,
        // its remaining choices read as zeros. Since upTo takes at most two bytes, one edit adds
        // at most 65535 characters, so the text stays far below kMaxSize and only reserve gets
        // there.
        while (!in.done() && steps++ < 200) {
            // A new case needs a larger modulus, which changes the edits that existing corpus
            // files stand for: byte 14 means append now.
            const uint8_t op = in.byte() % 14;
            switch (op) {
                case 0: {  // append
                    // One bit picks the range: up to 40 stays around the small capacity of 30, up
                    // to 300 goes well beyond it. The input may end sooner, so the trace notes the
                    // size of the text really read.
                    const size_t n = in.byte() & 1 ? in.upTo(300) : in.upTo(40);
                    const std::string text = in.bytes(n);
                    check.Note("append " + std::to_string(text.size()));
                    s.append(StringView(text.data(), text.size()));
                    model += text;
                    break;
                }
                case 1: {  // insert, sometimes one place past the end
                    // The bound is one more than the size, so the only invalid position drawn is
                    // size() + 1; size() itself is a valid insert at the end.
                    const size_t pos = in.upTo(model.size() + 1);
                    const std::string text = in.bytes(in.upTo(40));
                    check.Note("insert " + std::to_string(pos) + " " + std::to_string(text.size()));
                    if (pos > model.size()) {
                        bool threw = false;
                        try {
                            s.insert(pos, StringView(text.data(), text.size()));
                        } catch (const std::out_of_range& e) {
                            // Type and message both have to match. The model is left alone here,
                            // so the comparison after the switch also demands that the refused
                            // insert changed nothing.
                            threw = std::strcmp(e.what(), "index out of range") == 0;
                        }
                        FUZZ_CHECK(threw, check.trace + "\ninsert past the end did not throw");
                    } else {
                        s.insert(pos, StringView(text.data(), text.size()));
                        model.insert(pos, text);
                    }
                    break;
                }
                case 2: {  // insert of the string's own text
                    // The count is bounded by what follows from, so the piece always lies inside
                    // the text, and may be empty.
                    const size_t from = in.upTo(model.size());
                    const size_t count = in.upTo(model.size() - from);
                    const size_t pos = in.upTo(model.size());
                    check.Note("insert own " + std::to_string(pos) + " [" + std::to_string(from) +
                               "+" + std::to_string(count) + "]");
                    // The view points into the text being shifted, and pos may fall inside it.
                    // With "abcd", from 1, count 2 and pos 2, the 'c' of the piece moves during
                    // the insert, yet the result must be "abbccd". The model avoids the overlap
                    // because substr copies first.
                    s.insert(pos, StringView(s.data() + from, count));
                    model.insert(pos, model.substr(from, count));
                    break;
                }
                case 3: {  // erase
                    const size_t first = in.upTo(model.size());
                    const size_t count = in.upTo(model.size() - first);
                    check.Note("erase " + std::to_string(first) + "+" + std::to_string(count));
                    const char* at = s.erase(s.cbegin() + first, s.cbegin() + first + count);
                    FUZZ_CHECK(at == s.cbegin() + first, check.trace + "\nerase's result");
                    model.erase(first, count);
                    break;
                }
                case 4: {  // resize; added characters are unspecified, so the test writes them
                    const size_t n = in.upTo(model.size() + 300);
                    const char fill = static_cast<char>(in.byte());
                    check.Note("resize " + std::to_string(n));
                    const size_t old = model.size();
                    s.resize(n);
                    FUZZ_CHECK(s.size() == n && s.c_str()[n] == '\0',
                               check.trace + "\nresize's size or terminator");
                    // Only the characters that existed before and still fit are compared, as the
                    // added ones hold nothing defined yet.
                    FUZZ_CHECK(std::memcmp(s.data(), model.data(), std::min(old, n)) == 0,
                               check.trace + "\nresize changed the kept text");
                    // Must precede the comparison after the switch, which reads the added
                    // characters too. It stops short of index n, where the terminator is.
                    if (n > old)
                        std::memset(s.data() + old, fill, n - old);
                    model.resize(n, fill);
                    break;
                }
                case 5: {  // reserve, sometimes beyond the limit
                    const uint8_t how = in.byte();
                    // 16 of the 256 byte values ask for a size at or beyond the limit, the others
                    // for 0 to 600.
                    const size_t n = how < 16 ? kMaxSize + (how & 3) : in.upTo(600);
                    check.Note("reserve " + std::to_string(n));
                    const size_t before = s.capacity();
                    if (n >= kMaxSize) {
                        bool threw = false;
                        try {
                            s.reserve(n);
                        } catch (const std::length_error& e) {
                            // The expected length_error carries an empty message.
                            threw = e.what()[0] == '\0';
                        }
                        FUZZ_CHECK(threw, check.trace + "\nreserve beyond the limit");
                        FUZZ_CHECK(s.capacity() == before, check.trace + "\ncapacity changed");
                    } else {
                        s.reserve(n);
                        FUZZ_CHECK(s.capacity() >= n, check.trace + "\nreserve gave less");
                        // A request the String can already hold must leave its capacity as it is:
                        // reserve(10) on a new String keeps 30.
                        if (n <= before)
                            FUZZ_CHECK(s.capacity() == before, check.trace + "\nreserve shrank");
                    }
                    break;
                }
                case 6: {  // clear keeps the capacity
                    check.Note("clear");
                    const size_t before = s.capacity();
                    s.clear();
                    model.clear();
                    FUZZ_CHECK(s.capacity() == before, check.trace + "\nclear changed capacity");
                    break;
                }
                case 7: {  // assign
                    const std::string text = in.bytes(in.upTo(in.byte() & 1 ? 300 : 40));
                    check.Note("assign " + std::to_string(text.size()));
                    s.assign(StringView(text.data(), text.size()));
                    model = text;
                    break;
                }
                case 8: {  // assign of the string's own text
                    const size_t from = in.upTo(model.size());
                    const size_t count = in.upTo(model.size() - from);
                    check.Note("assign own [" + std::to_string(from) + "+" + std::to_string(count) +
                               "]");
                    // Source and target share storage here, so the piece has to reach the front
                    // before its own characters are overwritten or released.
                    s.assign(StringView(s.data() + from, count));
                    model = model.substr(from, count);
                    break;
                }
                case 9: {  // move out and back
                    check.Note("move out and back");
                    // Covers move assignment into a new String, move construction, and move
                    // assignment back into the moved-from s, whose text is then compared after the
                    // switch.
                    String other;
                    other = std::move(s);
                    FUZZ_CHECK(
                        s.size() == 0 && s.capacity() == kSmallCapacity && s.c_str()[0] == '\0',
                        check.trace + "\na moved-from String is not new");
                    check.Same(other, model);
                    String third(std::move(other));
                    s = std::move(third);
                    break;
                }
                case 10: {  // move onto itself
                    check.Note("self move");
                    // Source and target are one object, and the text must survive: the model is
                    // not touched, so the comparison after the switch expects it unchanged.
                    String& alias = s;
                    s = std::move(alias);
                    break;
                }
                case 11: {  // the runtime refuses the next capacity change
                    const std::string text = in.bytes(in.upTo(300));
                    check.Note("failing append " + std::to_string(text.size()));
                    KelmTestSetFault(KELM_FAULT_CHANGE_CAPACITY_ERROR, 1);
                    const size_t before = s.capacity();
                    bool threw = false;
                    try {
                        s.append(StringView(text.data(), text.size()));
                    } catch (const std::exception&) {
                        threw = true;
                    }
                    // An append that fits never meets the fault, so it is disarmed here; otherwise
                    // it could strike a later edit that expects to succeed.
                    KelmTestSetFault(KELM_FAULT_CHANGE_CAPACITY_ERROR, 0);
                    // The append must throw exactly when the new size exceeds the old capacity.
                    // With 25 characters and a capacity of 30, adding 5 succeeds and adding 6
                    // throws. After a throw the model stays as it was, so the String must have
                    // kept its old text.
                    const bool needed = model.size() + text.size() > before;
                    FUZZ_CHECK(threw == needed, check.trace + "\nthrew " + std::to_string(threw));
                    if (!threw)
                        model += text;
                    break;
                }
                case 12: {  // Format into a new String, moved in
                    const int number = static_cast<int>(in.byte()) - 128;
                    const std::string text = in.bytes(in.upTo(80));
                    std::string printable;
                    // %s stops at the first zero byte while the model would keep the rest, so
                    // zeros become dots: 'a', 0, 'b' is formatted as "a.b".
                    for (char c : text)
                        printable += c == '\0' ? '.' : c;
                    check.Note("format " + std::to_string(printable.size()));
                    // Replaces whatever s held, so storage it owned before must be freed, which
                    // the count at the end verifies.
                    s = kelm::detail::Format("[%s]: %d", printable.c_str(), number);
                    model = "[" + printable + "]: " + std::to_string(number);
                    break;
                }
                case 13: {  // switch the runtime's modes
                    // Uses the same two bits as the first byte. The String keeps the storage it
                    // got under the earlier modes, so later edits change it under the new ones.
                    const uint8_t m = in.byte();
                    check.Note("modes " + std::to_string(m & 3));
                    KelmTestSetOpenHoles(m & 1);
                    KelmTestSetExactGrowth((m >> 1) & 1);
                    break;
                }
            }
            // Runs after each edit, including those that were expected to throw, and so also
            // proves that a refused edit left the text intact.
            check.Same(s, model);
            if (s.capacity() != kSmallCapacity || s.size() > kSmallCapacity)
                grown = true;
            if (!grown)
                FUZZ_CHECK(s.capacity() == kSmallCapacity, check.trace);
        }
    }
    // The String is destroyed by now, so a higher count means that some edit lost a storage.
    FUZZ_CHECK(LiveArrays() == liveBefore, check.trace + "\narray storage left allocated");
    return 0;
}
