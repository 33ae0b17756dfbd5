// Turning a runtime error into a typed exception. The runtime's error search is handed the
// client's error index and description lists and answers the position of the class that fits;
// the handler list maps that position to a function that throws that class. An error that fits
// no class becomes a BaseError.
//
// The three lists are linker-list sections of the final binary; their bounds come from the
// build's linker script (cmake/kelm-linker-lists.ld). Classification keeps no shared mutable
// state and may run on any thread. ThrowIfError, the null-tolerant front, is in
// kelm/detail/error_throw-fwd.h.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "kelm/abi/interfaces.h"
#include "kelm/detail/assert.h"
#include "kelm/detail/base_array-impl.h"
#include "kelm/detail/error-impl.h"
#include "kelm/detail/error_throw-fwd.h"
#include "kelm/detail/ptr-impl.h"

extern "C" {
// Bounds of the error lists, defined by the linker script.
extern const char __kelm_GetErrorIndex_start[] __attribute__((visibility("hidden")));
extern const char __kelm_GetErrorIndex_end[] __attribute__((visibility("hidden")));
extern const char __kelm_GetErrDesc_start[] __attribute__((visibility("hidden")));
extern const char __kelm_GetErrDesc_end[] __attribute__((visibility("hidden")));
extern const char __kelm_GetErrHandlers_start[] __attribute__((visibility("hidden")));
extern const char __kelm_GetErrHandlers_end[] __attribute__((visibility("hidden")));
}

namespace kelm::detail {

namespace ifc = ::kelm::iface::com::tarsel::kelm;

// Takes over one runtime error reference, throws the exception of its class, never returns.
using ErrorThrowHandlerFn = void (*)(BasePtr<ifc::IError, OwningPtrPolicy>);

// One entry of the handler list: 8 bytes, 4-byte aligned like every linker list.
struct __attribute__((packed, aligned(4))) ErrorHandlerEntry {
    ErrorThrowHandlerFn handler;
};
static_assert(sizeof(ErrorHandlerEntry) == 8 && alignof(ErrorHandlerEntry) == 4,
              "a handler entry is 8 bytes, 4-byte aligned");

template <class X>
[[noreturn]] void ErrorThrowHandler(BasePtr<ifc::IError, OwningPtrPolicy> error) {
    throw X(std::move(error));
}

inline ArrayView<const uint32_t> GetErrorIndex() noexcept {
    return ArrayView<const uint32_t>(__kelm_GetErrorIndex_start, __kelm_GetErrorIndex_end);
}

inline ArrayView<const abi::ErrorDescription> GetErrDesc() noexcept {
    return ArrayView<const abi::ErrorDescription>(__kelm_GetErrDesc_start, __kelm_GetErrDesc_end);
}

inline ArrayView<const ErrorHandlerEntry> GetErrHandlers() noexcept {
    return ArrayView<const ErrorHandlerEntry>(__kelm_GetErrHandlers_start,
                                              __kelm_GetErrHandlers_end);
}

// Set while this thread raises MalformedErrorError: if the runtime fails every error creation
// and every search, raising it classifies another failure, which would raise it again without
// end. Re-entering the fallback while it is set throws a BaseError over the reference already
// owned instead, which needs no runtime call.
inline bool& RaisingMalformedError() noexcept {
    static thread_local bool raising = false;
    return raising;
}

template <bool Fallback>
[[noreturn]] void ThrowErrorAsException(ifc::IError* const error) {
    KELM_ASSERT(error);
    // From here on every path moves this reference into the thrown exception or releases it.
    BasePtr<ifc::IError, OwningPtrPolicy> owned =
        BasePtr<ifc::IError, OwningPtrPolicy>::Adopt(error);

    const ArrayView<const uint32_t> index = GetErrorIndex();
    const ArrayView<const abi::ErrorDescription> descriptions = GetErrDesc();
    KELM_ASSERT(index.size() == descriptions.size());
    const KelmErrorSearchResult result =
        KelmErrorSearch(error, descriptions.size(), index.data(), descriptions.data());

    if (result.error != nullptr) {
        if constexpr (!Fallback) {
            // The search's own failure is classified and thrown in place of the error handed in.
            owned.Reset();
            ThrowErrorAsException<true>(result.error);
        } else {
            BasePtr<ifc::IError, OwningPtrPolicy> search_error =
                BasePtr<ifc::IError, OwningPtrPolicy>::Adopt(result.error);
            bool& raising = RaisingMalformedError();
            if (raising) {
                search_error.Reset();
                throw errors::BaseError<>(std::move(owned));
            }
            search_error.Reset();
            owned.Reset();
            struct Guard {
                bool& flag;
                explicit Guard(bool& f) noexcept : flag(f) { flag = true; }
                ~Guard() { flag = false; }
            } guard(raising);
            throw errors::MalformedErrorError<>(StringView("[recursive]"));
        }
    }

    const ArrayView<const ErrorHandlerEntry> handlers = GetErrHandlers();
    KELM_ASSERT(result.index_offset <= handlers.size());
    if (result.index_offset > 0) {
        const ErrorThrowHandlerFn handler = handlers[result.index_offset - 1].handler;
        handler(std::move(owned));
        // A handler never returns; should one, its by-value argument has released the reference.
        std::abort();
    }
    throw errors::BaseError<>(std::move(owned));
}

}  // namespace kelm::detail
