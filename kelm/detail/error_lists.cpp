// The error linker lists: one entry per registered error class in each of three sections, in
// position order, so that position p describes the same class in every list. Each list is one
// array, 4-byte aligned and without padding; the linker script (cmake/kelm-linker-lists.ld)
// places the seven linker-list sections together after the initialised data and supplies the
// bounds that GetErrorIndex, GetErrDesc and GetErrHandlers read. The build forces this object
// into every binary that links the client (by an undefined reference to kelm_error_index_list),
// since nothing else names it.

#include <array>
#include <cstdint>

#include "kelm/detail/error_throw-impl.h"

namespace kelm::detail {
namespace {

template <class... X>
struct ErrorList {
    static_assert(sizeof...(X) == kRegisteredErrorCount, "every registered class, once");

    static constexpr bool InOrder() noexcept {
        size_t expected = 1;
        bool ok = true;
        ((ok = ok && ErrorTraits<X>::kPosition == expected++), ...);
        return ok;
    }
    static_assert(InOrder(), "the classes are listed in position order");

    static constexpr std::array<uint32_t, sizeof...(X)> Index() noexcept {
        return {Fnv1a(ErrorTraits<X>::kId, ErrorTraits<X>::kIdSize)...};
    }
    static constexpr std::array<abi::ErrorDescription, sizeof...(X)> Descriptions() noexcept {
        return {abi::ErrorDescription{ErrorTraits<X>::kChain,
                                      static_cast<uint16_t>(ErrorTraits<X>::kChainSize),
                                      static_cast<uint16_t>(ErrorTraits<X>::kIdSize), 0}...};
    }
    static constexpr std::array<ErrorHandlerEntry, sizeof...(X)> Handlers() noexcept {
        return {ErrorHandlerEntry{&ErrorThrowHandler<X>}...};
    }
};

using Registered =
    ErrorList<errors::AbiBreakError<>, errors::BadImplCastError<>, errors::MalformedErrorError<>,
              errors::NoSuchInterfaceError<>, errors::OutOfMemoryError<>, errors::ForeignError<>,
              errors::ForeignInvalidArgumentError<>, errors::ForeignLogicError<>,
              errors::InvalidArgumentError<>, errors::OutOfBoundsError<>,
              errors::ForeignOutOfBoundsError<>, errors::ForeignRuntimeError<>,
              errors::RangeError<>>;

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

extern "C" {

// Read-only data: the FNV-1a hash of each class's own id.
__attribute__((visibility("hidden"))) extern const std::array<uint32_t, 13> kelm_error_index_list;
KELM_LINKER_LIST_ENTRY __attribute__((used, section(".kelm_GetErrorIndex"), aligned(4)))
const std::array<uint32_t, 13>
    kelm_error_index_list = kelm::detail::Registered::Index();

// Writable data: the loader fixes up the pointers.
KELM_LINKER_LIST_ENTRY
    __attribute__((used, section(".kelm_GetErrDesc"), aligned(4), visibility("hidden")))
    std::array<kelm::abi::ErrorDescription, 13>
        kelm_error_description_list = kelm::detail::Registered::Descriptions();

KELM_LINKER_LIST_ENTRY
    __attribute__((used, section(".kelm_GetErrHandlers"), aligned(4), visibility("hidden")))
    std::array<kelm::detail::ErrorHandlerEntry, 13>
        kelm_error_handler_list = kelm::detail::Registered::Handlers();
}

// The four linker lists that hold no entries in this library still exist as (empty) sections.
asm(".section .kelm_GetCompIndex,\"a\",@progbits\n.p2align 2\n.previous\n"
    ".section .kelm_GetCompReg,\"aw\",@progbits\n.p2align 2\n.previous\n"
    ".section .kelm_GetTypeBlobs,\"a\",@progbits\n.p2align 2\n.previous\n"
    ".section .kelm_GetTestList,\"aw\",@progbits\n.p2align 2\n.previous\n");
