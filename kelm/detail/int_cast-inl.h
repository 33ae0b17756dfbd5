// Numeric guards of the component-framework client: CheckedAdd (a sum or std::range_error) and
// IntCast / IntCastAssume (a narrowing that either fits or is refused).
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "kelm/detail/assert.h"

namespace kelm::detail {

// The sum, or std::range_error "overflow/underflow" when it does not fit the type.
template <class T>
inline T CheckedAdd(T a, T b) {
    static_assert(std::is_same_v<T, int> || std::is_same_v<T, size_t>,
                  "CheckedAdd adds two ints or two size_ts.");
    T sum;
    if (__builtin_add_overflow(a, b, &sum))
        throw std::range_error("overflow/underflow");
    return sum;
}

// The value as a D when D can hold it, else nothing.
template <class D, class S>
constexpr std::optional<D> IntCast(S value) noexcept {
    static_assert(std::is_integral_v<D> && (std::is_integral_v<S> || std::is_enum_v<S>),
                  "IntCast converts between integer types only.");
    if constexpr (std::is_enum_v<S>) {
        return IntCast<D>(static_cast<std::underlying_type_t<S>>(value));
    } else {
        if constexpr (std::is_signed_v<S>) {
            if (value < 0) {
                if constexpr (std::is_unsigned_v<D>) {
                    return std::nullopt;
                } else if (value < static_cast<std::intmax_t>(std::numeric_limits<D>::min())) {
                    return std::nullopt;
                }
                return static_cast<D>(value);
            }
        }
        if (static_cast<std::uintmax_t>(value) >
            static_cast<std::uintmax_t>(std::numeric_limits<D>::max())) {
            return std::nullopt;
        }
        return static_cast<D>(value);
    }
}

// IntCast for a value that must fit: a value that does not is a broken invariant.
template <class D, class S>
constexpr D IntCastAssume(S value) noexcept {
    const std::optional<D> ret = IntCast<D>(value);
    KELM_ASSERT(ret);
    return *ret;
}

}  // namespace kelm::detail
