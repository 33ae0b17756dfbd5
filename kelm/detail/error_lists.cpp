// The error linker lists: one entry per registered error class in each of three sections, in
// position order, so that position p describes the same class in every list. Each list is one
// array, 4-byte aligned and without padding; the linker script (cmake/kelm-linker-lists.ld)
// places the seven linker-list sections together after the initialised data and supplies the
// bounds that GetErrorIndex, GetErrDesc and GetErrHandlers read. The build forces this object
// into every binary that links the client (by an undefined reference to kelm_error_index_list),
// since nothing else names it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "kelm/detail/error_throw-impl.h"

namespace kelm::detail {
namespace {

template <class Indexes>
struct ErrorLists;

// The three lists' entries for the classes at positions 1 to sizeof...(I), from the 0-based
// indexes I, in position order.
template <size_t... I>
struct ErrorLists<std::index_sequence<I...>> {
    template <size_t J>
    using Class = typename RegisteredErrorAt<J + 1>::Type;
    template <size_t J>
    using Traits = ErrorTraits<Class<J>>;

    static constexpr std::array<uint32_t, sizeof...(I)> Index() noexcept {
        return {Fnv1a(Traits<I>::kId, Traits<I>::kIdSize)...};
    }
    static constexpr std::array<abi::ErrorDescription, sizeof...(I)> Descriptions() noexcept {
        return {abi::ErrorDescription{Traits<I>::kChain.data(),
                                      static_cast<uint16_t>(Traits<I>::kChainSize),
                                      static_cast<uint16_t>(Traits<I>::kIdSize), 0}...};
    }
    static constexpr std::array<ErrorHandlerEntry, sizeof...(I)> Handlers() noexcept {
        return {ErrorHandlerEntry{&ErrorThrowHandler<Class<I>>}...};
    }
};

using Registered = ErrorLists<std::make_index_sequence<kRegisteredErrorCount>>;

}  // namespace
}  // namespace kelm::detail

// Each list must be exactly its array: clang's AddressSanitizer would put a red zone after each
// of these globals (GCC's leaves globals in named sections alone), and the list bounds would then
// take the padding for entries.
#if defined(__clang__)
#define KELM_LINKER_LIST_ENTRY __attribute__((no_sanitize("address")))
#else
#define KELM_LINKER_LIST_ENTRY
#endif

// The attributes of each error list's definition: kept although nothing names it, 4-byte
// aligned. Each list is also hidden: the library's lists are its own.
#define KELM_ERROR_LIST(section_name) \
    KELM_LINKER_LIST_ENTRY __attribute__((used, section(section_name), aligned(4)))

using kelm::detail::kRegisteredErrorCount;

extern "C" {

// Read-only data: the FNV-1a hash of each class's own id. Declared extern first, since a const
// object would otherwise have internal linkage and the build's undefined reference would not
// find it.
__attribute__((visibility("hidden"))) extern const std::array<uint32_t, kRegisteredErrorCount>
    kelm_error_index_list;
KELM_ERROR_LIST(".kelm_GetErrorIndex")
const std::array<uint32_t, kRegisteredErrorCount> kelm_error_index_list =
    kelm::detail::Registered::Index();

// Writable data: the loader fixes up the pointers.
KELM_ERROR_LIST(".kelm_GetErrDesc")
__attribute__((visibility("hidden"))) std::array<kelm::abi::ErrorDescription, kRegisteredErrorCount>
    kelm_error_description_list = kelm::detail::Registered::Descriptions();

KELM_ERROR_LIST(".kelm_GetErrHandlers")
__attribute__((visibility("hidden")))
std::array<kelm::detail::ErrorHandlerEntry, kRegisteredErrorCount>
    kelm_error_handler_list = kelm::detail::Registered::Handlers();
}

// The four linker lists that hold no entries in this library still exist as (empty) sections.
asm(".section .kelm_GetCompIndex,\"a\",@progbits\n.p2align 2\n.previous\n"
    ".section .kelm_GetCompReg,\"aw\",@progbits\n.p2align 2\n.previous\n"
    ".section .kelm_GetTypeBlobs,\"a\",@progbits\n.p2align 2\n.previous\n"
    ".section .kelm_GetTestList,\"aw\",@progbits\n.p2align 2\n.previous\n");
