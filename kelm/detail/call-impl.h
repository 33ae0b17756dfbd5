// The call step: every call on a runtime object's slots but AddRef and Release goes through
// CallSlot or CallSlotValue, which load slot N from the object's table, call it with the object
// first, and throw the matching framework exception at once for a non-null error (the value is
// then ignored). The throw path's bodies come with kelm/detail/error_throw-impl.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelm/abi/interfaces.h"
#include "kelm/detail/error_throw-fwd.h"

namespace kelm::detail {

namespace ifc = ::kelm::iface::com::tarsel::kelm;

// A slot whose result is a lone error.
template <size_t N, class T, class... A>
void CallSlot(T* object, A... args) {
    using Fn = ifc::IError* (*)(T*, A...);
    ifc::IError* const error = reinterpret_cast<Fn>(object->vtable[N])(object, args...);
    if (error != nullptr)
        ThrowErrorAsException<false>(error);
}

// A slot whose result is a {value, error} pair; returns the value.
template <size_t N, class T, class... A>
uintptr_t CallSlotValue(T* object, A... args) {
    using Fn = KelmPair (*)(T*, A...);
    const KelmPair result = reinterpret_cast<Fn>(object->vtable[N])(object, args...);
    if (result.error != nullptr)
        ThrowErrorAsException<false>(result.error);
    return result.value;
}

}  // namespace kelm::detail
