// UTF-8 repair of log lines: one scan (ReplaceInvalidUtf8) splits a byte range into kept bytes and
// replacements for invalid units; ToValidUtf8 builds the repaired copy with it, and IsValidUtf8
// answers whether the scan would find anything to replace, with an automaton that gives the same
// answer for every input at a fraction of the cost. No shared state: any thread may use them at
// once.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "kelm/detail/array-impl.h"
#include "kelm/detail/assert.h"

namespace kelm::detail {

// The UTF-8 form of U+FFFD, terminated.
inline constexpr char kUtf8Replacement[] = "\xEF\xBF\xBD";

// Calls output(piece, replaced) for each kept byte (a one-byte piece over a copy of the byte that
// lives only for the call) and for each invalid unit (the replacement, replaced = true); the scan
// ends at once when output returns true. Invalid units: a byte that cannot begin a character; a
// lead byte with the continuation bytes read before the first byte that does not continue it
// (that byte is read again); a sequence cut off by the end; a whole sequence that is overlong, a
// surrogate or above U+10FFFF. Always inlined: the output's state (the repair's end of text and
// room left) can then stay in registers, which a byte stored through a char pointer could
// otherwise alias, forcing them through memory once per byte.
template <class InputIt, class DoOutput>
[[gnu::always_inline]] inline void ReplaceInvalidUtf8(InputIt begin, InputIt end, DoOutput&& output,
                                                      StringView replacement) {
    KELM_ASSERT(end >= begin);
    const size_t size = static_cast<size_t>(end - begin);
    size_t pos = 0;
    while (pos < size) {
        const auto b = static_cast<unsigned char>(begin[pos]);
        if (b <= 0x7F) {
            const char copy = static_cast<char>(b);
            if (output(StringView(&copy, 1), false))
                return;
            pos += 1;
            continue;
        }
        size_t n;
        uint32_t value;
        if ((b & 0xE0) == 0xC0) {
            n = 1;
            value = b & 0x1Fu;
        } else if ((b & 0xF0) == 0xE0) {
            n = 2;
            value = b & 0x0Fu;
        } else if ((b & 0xF8) == 0xF0) {
            n = 3;
            value = b & 0x07u;
        } else {
            if (output(replacement, true))
                return;
            pos += 1;
            continue;
        }
        bool broken = false;
        for (size_t i = 1; i <= n; ++i) {
            if (pos + i >= size) {
                // Cut off by the end: one replacement for what is left, and the scan ends.
                output(replacement, true);
                return;
            }
            const auto c = static_cast<unsigned char>(begin[pos + i]);
            if ((c & 0xC0) != 0x80) {
                if (output(replacement, true))
                    return;
                pos += i;
                broken = true;
                break;
            }
            value = (value << 6) | (c & 0x3Fu);
        }
        if (broken)
            continue;
        const bool overlong =
            (n == 1 && value < 0x80) || (n == 2 && value < 0x800) || (n == 3 && value < 0x10000);
        const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
        if (overlong || surrogate || value > 0x10FFFF) {
            if (output(replacement, true))
                return;
        } else {
            for (size_t i = 0; i <= n; ++i) {
                const char copy = begin[pos + i];
                if (output(StringView(&copy, 1), false))
                    return;
            }
        }
        pos += n + 1;
    }
}

namespace utf8 {

// The check of IsValidUtf8 as an automaton over bytes: a byte sequence is valid exactly when the
// scan above hands out no replacement, which is well-formed UTF-8 (no overlong form, no
// surrogate, nothing above U+10FFFF, no sequence cut off). Each state is stored as its number
// times 6, and the row of a byte packs, for every state, the next state at that state's bit
// offset: one load and one shift per byte, with only the shift in the chain from byte to byte.
enum State : uint8_t {
    kAccept,   // between characters
    kReject,   // an invalid unit was seen; no byte leaves it
    kNeed1,    // one continuation byte (80..BF) to go
    kNeed2,    // two to go
    kNeed3,    // three to go
    kAfterE0,  // the second byte must be A0..BF (no overlong three-byte form)
    kAfterED,  // the second byte must be 80..9F (no surrogate)
    kAfterF0,  // the second byte must be 90..BF (no overlong four-byte form)
    kAfterF4,  // the second byte must be 80..8F (nothing above U+10FFFF)
    kStateCount
};

constexpr uint8_t NextState(uint8_t state, unsigned byte) {
    const bool cont = byte >= 0x80 && byte <= 0xBF;
    switch (state) {
        case kAccept:
            if (byte <= 0x7F)
                return kAccept;
            if (byte >= 0xC2 && byte <= 0xDF)
                return kNeed1;
            if (byte == 0xE0)
                return kAfterE0;
            if (byte == 0xED)
                return kAfterED;
            if (byte >= 0xE1 && byte <= 0xEF)
                return kNeed2;
            if (byte == 0xF0)
                return kAfterF0;
            if (byte >= 0xF1 && byte <= 0xF3)
                return kNeed3;
            if (byte == 0xF4)
                return kAfterF4;
            return kReject;  // 80..BF, C0, C1, F5..FF
        case kNeed1:
            return cont ? kAccept : kReject;
        case kNeed2:
            return cont ? kNeed1 : kReject;
        case kNeed3:
            return cont ? kNeed2 : kReject;
        case kAfterE0:
            return byte >= 0xA0 && byte <= 0xBF ? kNeed1 : kReject;
        case kAfterED:
            return byte >= 0x80 && byte <= 0x9F ? kNeed1 : kReject;
        case kAfterF0:
            return byte >= 0x90 && byte <= 0xBF ? kNeed2 : kReject;
        case kAfterF4:
            return byte >= 0x80 && byte <= 0x8F ? kNeed2 : kReject;
        default:
            return kReject;
    }
}

struct Rows {
    uint64_t row[256];
};

constexpr Rows MakeRows() {
    Rows rows{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        uint64_t row = 0;
        for (uint8_t state = 0; state < kStateCount; ++state) {
            row |= uint64_t{NextState(state, byte)} * 6u << (state * 6u);
        }
        rows.row[byte] = row;
    }
    return rows;
}

inline constexpr Rows kRows = MakeRows();

}  // namespace utf8

// True exactly when the scan finds nothing to replace. Runs of ASCII between characters are
// skipped eight bytes at a time; every other byte takes one step of the automaton. One pass, no
// allocation.
inline bool IsValidUtf8(ArrayView<const char> view) noexcept {
    const auto* const bytes = reinterpret_cast<const unsigned char*>(view.data());
    const size_t size = view.size();
    uint64_t state = utf8::kAccept;
    size_t pos = 0;
    while (pos < size) {
        if ((state & 63) == utf8::kAccept) {
            while (size - pos >= 8) {
                uint64_t word;
                std::memcpy(&word, bytes + pos, sizeof word);
                if ((word & 0x8080808080808080u) != 0)
                    break;
                pos += 8;
            }
        }
        const size_t stop = size - pos > 16 ? pos + 16 : size;
        for (; pos < stop; ++pos) {
            state = utf8::kRows.row[bytes[pos]] >> (state & 63);
        }
        if ((state & 63) == utf8::kReject * 6u)
            return false;
    }
    return (state & 63) == utf8::kAccept;
}

// The input with each invalid unit replaced by EF BF BD; for valid input a byte-for-byte copy.
// Appends piece by piece, so the String grows as the runtime gives it room.
inline String ToValidUtf8(ArrayView<const char> view) {
    String out;
    {
        // Every piece is a copy of one byte or the replacement, never in out's own text.
        String::Appender appender(out);
        ReplaceInvalidUtf8(
            view.begin(), view.end(),
            [&appender](StringView piece, bool) {
                appender.append(piece);
                return false;
            },
            StringView(kUtf8Replacement));
    }
    return out;
}

}  // namespace kelm::detail
