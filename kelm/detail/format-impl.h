// printf-style formatting into a String: measured once, then written into a String sized once.
// Growing the String can throw a runtime error, through the throw path of
// kelm/detail/error_throw-impl.h; kelm/detail/array-impl.h brings both.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <system_error>

#include "kelm/detail/assert.h"
#include "kelm/detail/base_array-impl.h"
#include "kelm/detail/int_cast-inl.h"

namespace kelm::detail {

inline String Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reads `args` only through copies, since each vsnprintf pass uses up the list it is given; ending
// `args` stays with the caller.
inline String FormatV(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0)
        throw std::system_error(errno, std::system_category(), "vsnprintf");
    String text;
    // One extra for the terminator vsnprintf writes: "[%s]" with "ab" gives n = 4 and needs 5. At
    // INT_MAX, CheckedAdd throws.
    text.resize(static_cast<size_t>(CheckedAdd(n, 1)));
    va_list write;
    va_copy(write, args);
    const int n2 = std::vsnprintf(text.data(), text.size(), format, write);
    va_end(write);
    KELM_ASSERT(n == n2);
    // Drops the terminator from the length.
    text.resize(static_cast<size_t>(n));
    return text;
}

inline String Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Runs va_end even when FormatV throws.
    struct End {
        va_list& args;
        ~End() { va_end(args); }
    } end{args};
    return FormatV(format, args);
}

}  // namespace kelm::detail
