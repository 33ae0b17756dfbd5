// The call step: every call on a runtime object's slots but AddRef and Release goes through
// CallSlot, which loads slot N from the object's table, calls it with the object first, and
// throws the matching framework exception at once for a non-null error (the value is then
// ignored). Also the forward declarations that let the client's headers use each other in any
// include order.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kelm/abi/interfaces.h"
#include "kelm/detail/ptr-impl.h"

namespace kelm::detail {

namespace ifc = ::kelm::iface::com::tarsel::kelm;

class StringView;
template <class T>
class ArrayView;
struct ArrayPolicyZ;
template <class T, class Policy>
class BaseArray;
using String = BaseArray<char, ArrayPolicyZ>;

// Takes over `error` (non-null) and throws the exception of its class; never returns.
template <bool Fallback>
[[noreturn]] void ThrowErrorAsException(ifc::IError* error);
// Null: returns. Otherwise ThrowErrorAsException<false>.
inline void ThrowIfError(ifc::IError* error);

inline String FormatV(const char* format, va_list args);
inline String Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline String GetErrorId(ifc::IError* error);
inline String GetErrorMessage(ifc::IError* error);
inline BasePtr<ifc::IError, OwningPtrPolicy> CreateError(View<ifc::IProcess> process, StringView id,
                                                         StringView message);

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
