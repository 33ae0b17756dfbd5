// UTF-8 repair of log lines: one scan (ReplaceInvalidUtf8) splits a byte range into kept bytes and
// replacements for invalid units; IsValidUtf8 stops at the first replacement, ToValidUtf8 builds
// the repaired copy. No shared state: any thread may use them at once.
#pragma once

#include <cstdint>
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
// surrogate or above U+10FFFF.
template <class InputIt, class DoOutput>
void ReplaceInvalidUtf8(InputIt begin, InputIt end, DoOutput&& output, StringView replacement) {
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

inline bool IsValidUtf8(ArrayView<const char> view) noexcept {
    bool valid = true;
    ReplaceInvalidUtf8(
        view.begin(), view.end(),
        [&valid](StringView, bool replaced) {
            if (replaced)
                valid = false;
            return replaced;
        },
        StringView(kUtf8Replacement));
    return valid;
}

// The input with each invalid unit replaced by EF BF BD; for valid input a byte-for-byte copy.
// Appends piece by piece, so the String grows as the runtime gives it room.
inline String ToValidUtf8(ArrayView<const char> view) {
    String out;
    ReplaceInvalidUtf8(
        view.begin(), view.end(),
        [&out](StringView piece, bool) {
            out.append(piece);
            return false;
        },
        StringView(kUtf8Replacement));
    return out;
}

}  // namespace kelm::detail
