// The throw path as the code below the error classes sees it: the call step
// (kelm/detail/call-impl.h) and the array's capacity change (kelm/detail/base_array-impl.h) raise
// runtime errors through these two entries. ThrowErrorAsException is only declared: its body, in
// kelm/detail/error_throw-impl.h, needs the error classes, which hold a String and call the
// runtime themselves. ThrowIfError is defined here, since its body needs only that declaration
// and a translation unit that uses an inline function must hold its body.
// A translation unit that raises gets the whole path through kelm/detail/array-impl.h or
// kelm/detail/error_throw-impl.h.
#pragma once

#include "kelm/abi/interfaces.h"

namespace kelm::detail {

namespace ifc = ::kelm::iface::com::tarsel::kelm;

// Takes over `error` (non-null) and throws the exception of its class; never returns.
template <bool Fallback>
[[noreturn]] void ThrowErrorAsException(ifc::IError* error);

// Null: returns. Otherwise ThrowErrorAsException<false>, which takes over the reference.
inline void ThrowIfError(ifc::IError* error) {
    if (error != nullptr)
        ThrowErrorAsException<false>(error);
}

}  // namespace kelm::detail
