// Differential fuzz target of the log line's UTF-8 repair against an independent reference:
//  - ToValidUtf8 equals the reference repair, which decodes each sequence to a code point and
//    accepts it only when re-encoding that code point gives back the same bytes;
//  - IsValidUtf8 equals a validator built from the table of well-formed byte ranges;
//  - the repair's output is always valid, valid input passes unchanged;
//  - ReplaceInvalidUtf8 with another replacement text gives the reference pieces, each kept byte a
//    one-byte piece that does not point into the input, and an output that asks to stop after k
//    pieces gets exactly the first k.

#include <string>
#include <vector>

#include "KelmTestControl.h"
#include "kelm/detail/encoding-inl.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

using kelm::detail::ArrayView;
using kelm::detail::StringView;
using tarsel_fuzz::Hex;

std::string EncodeCodePoint(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

struct Piece {
    std::string bytes;
    bool replaced;
};

// The reference repair, as pieces: each kept byte, or `replacement` for one invalid unit.
std::vector<Piece> ReferencePieces(const std::string& in, const std::string& replacement) {
    std::vector<Piece> pieces;
    size_t i = 0;
    while (i < in.size()) {
        const auto b = static_cast<unsigned char>(in[i]);
        int ones = 0;
        while (ones < 8 && (b << ones & 0x80) != 0)
            ++ones;
        if (ones == 0) {
            pieces.push_back({std::string(1, in[i]), false});
            ++i;
            continue;
        }
        if (ones == 1 || ones > 4) {  // a continuation byte, or F8..FF
            pieces.push_back({replacement, true});
            ++i;
            continue;
        }
        const size_t length = static_cast<size_t>(ones);
        uint32_t cp = b & (0x7Fu >> ones);
        size_t k = 1;
        for (; k < length && i + k < in.size(); ++k) {
            const auto c = static_cast<unsigned char>(in[i + k]);
            if (c < 0x80 || c > 0xBF)
                break;
            cp = cp << 6 | (c & 0x3F);
        }
        if (k < length) {
            pieces.push_back({replacement, true});
            if (i + k >= in.size())
                break;  // cut off by the end: the scan ends
            i += k;     // the byte that broke the sequence starts the next one
            continue;
        }
        const std::string original = in.substr(i, length);
        const bool ok =
            cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && EncodeCodePoint(cp) == original;
        if (ok) {
            for (char c : original)
                pieces.push_back({std::string(1, c), false});
        } else {
            pieces.push_back({replacement, true});
        }
        i += length;
    }
    return pieces;
}

// Well-formed UTF-8 by the table of byte ranges per position.
bool WellFormed(const std::string& s) {
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    while (i < s.size()) {
        const unsigned char b = at(i);
        size_t len;
        unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b <= 0x7F) {
            ++i;
            continue;
        } else if (in(b, 0xC2, 0xDF)) {
            len = 2;
        } else if (b == 0xE0) {
            len = 3, lo = 0xA0;
        } else if (in(b, 0xE1, 0xEC) || in(b, 0xEE, 0xEF)) {
            len = 3;
        } else if (b == 0xED) {
            len = 3, hi = 0x9F;
        } else if (b == 0xF0) {
            len = 4, lo = 0x90;
        } else if (in(b, 0xF1, 0xF3)) {
            len = 4;
        } else if (b == 0xF4) {
            len = 4, hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > s.size() || !in(at(i + 1), lo, hi))
            return false;
        for (size_t k = 2; k < len; ++k)
            if (!in(at(i + k), 0x80, 0xBF))
                return false;
        i += len;
    }
    return true;
}

std::string Join(const std::vector<Piece>& pieces) {
    std::string out;
    for (const Piece& p : pieces)
        out += p.bytes;
    return out;
}

std::vector<Piece> ScanPieces(const std::string& in, const char* replacement, size_t stopAfter) {
    std::vector<Piece> pieces;
    const char* const begin = in.data();
    const char* const end = in.data() + in.size();
    const StringView replacementView(replacement);
    kelm::detail::ReplaceInvalidUtf8(
        begin, end,
        [&](StringView piece, bool replaced) {
            if (replaced) {
                FUZZ_CHECK(piece.data() == replacementView.data() &&
                               piece.size() == replacementView.size(),
                           "a replacement piece is not the replacement text; input " + Hex(in));
            } else {
                FUZZ_CHECK(piece.size() == 1, "a kept piece of " + std::to_string(piece.size()) +
                                                  " bytes; input " + Hex(in));
                FUZZ_CHECK(piece.data() < begin || piece.data() >= end,
                           "a kept piece points into the input; input " + Hex(in));
            }
            pieces.push_back({std::string(piece.data(), piece.size()), replaced});
            return pieces.size() >= stopAfter;
        },
        replacementView);
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (KelmTestSetEcho(0), true);
    (void)quiet;
    if (size == 0)
        return 0;
    // The first byte says after how many pieces the stopping output ends the scan.
    const size_t stopAfter = 1 + data[0] % 32;
    const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    const ArrayView<const char> view(in.data(), in.size());

    const std::vector<Piece> want = ReferencePieces(in, "\xEF\xBF\xBD");
    const std::string wantText = Join(want);
    const kelm::detail::String repaired = kelm::detail::ToValidUtf8(view);
    const std::string got(repaired.data(), repaired.size());
    FUZZ_CHECK(got == wantText,
               "input " + Hex(in) + "\ngot  " + Hex(got) + "\nwant " + Hex(wantText));
    FUZZ_CHECK(repaired.c_str()[repaired.size()] == '\0', "repair not terminated");

    const bool valid = WellFormed(in);
    FUZZ_CHECK(kelm::detail::IsValidUtf8(view) == valid, "IsValidUtf8 disagrees on " + Hex(in));
    FUZZ_CHECK(WellFormed(got), "the repair of " + Hex(in) + " is not valid: " + Hex(got));
    FUZZ_CHECK(!valid || got == in, "valid input changed: " + Hex(in));
    FUZZ_CHECK(kelm::detail::IsValidUtf8(ArrayView<const char>(got.data(), got.size())),
               "IsValidUtf8 refuses the repair of " + Hex(in));

    const char* const other = "<?>";
    const std::vector<Piece> wantOther = ReferencePieces(in, other);
    const std::vector<Piece> all = ScanPieces(in, other, SIZE_MAX);
    FUZZ_CHECK(Join(all) == Join(wantOther) && all.size() == wantOther.size(),
               "pieces differ for " + Hex(in));
    const std::vector<Piece> head = ScanPieces(in, other, stopAfter);
    const size_t expected = std::min(stopAfter, all.size());
    FUZZ_CHECK(head.size() == expected, "stopping after " + std::to_string(stopAfter) + " gave " +
                                            std::to_string(head.size()) + " pieces for " + Hex(in));
    for (size_t i = 0; i < head.size(); ++i)
        FUZZ_CHECK(head[i].bytes == all[i].bytes && head[i].replaced == all[i].replaced,
                   "a stopped scan differs at piece " + std::to_string(i) + " for " + Hex(in));
    return 0;
}
