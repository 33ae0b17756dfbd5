// The component runtime's objects and C functions as the client sees them. An object is a pointer
// to a table of C function pointers (slots); every slot takes the object first, and a two-word
// result is a {value, error} pair. Slot numbers and argument lists are the runtime's ABI.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
typedef void (*KelmSlot)(void);
}

namespace kelm::iface::com::tarsel::kelm {

// The ABI interfaces. The client never allocates, copies or looks inside such an object beyond
// its table pointer.
struct IStandard {
    const KelmSlot* vtable;
};
struct IError {
    const KelmSlot* vtable;
};
struct IProcess {
    const KelmSlot* vtable;
};
struct ILogger {
    const KelmSlot* vtable;
};

// A platform log level, handed to the logger unchanged.
using LogLevel = uint8_t;

}  // namespace kelm::iface::com::tarsel::kelm

namespace kelm::abi {

namespace ifc = ::kelm::iface::com::tarsel::kelm;

// Slot numbers. Slots 0 to 2 are every object's; from 3 on a number names a slot of one
// interface only, so kSlotGetErrorId (IError) and kSlotWrite (ILogger) are both 3.
inline constexpr size_t kSlotAddRef = 0;
inline constexpr size_t kSlotRelease = 1;
inline constexpr size_t kSlotQueryInterface = 2;
inline constexpr size_t kSlotGetErrorId = 3;
inline constexpr size_t kSlotGetErrorMessage = 4;
inline constexpr size_t kSlotCreateError = 5;
inline constexpr size_t kSlotWrite = 3;
inline constexpr size_t kSlotIsEnabled = 4;
inline constexpr size_t kSlotGetNamedLogger = 5;

// The identifier under which the runtime serves this ABI's process object.
inline constexpr uint32_t kProcessAbiIdentifier = 0xa27169e6u;

// One entry of the error description list: the class's id chain (own id first, ancestors after
// it, joined by commas, stored with a terminating zero byte that no length counts). Four-byte
// aligned although it holds a pointer: the list is packed, 16 bytes an entry.
struct __attribute__((packed, aligned(4))) ErrorDescription {
    const char* chain;
    uint16_t chain_size;
    uint16_t id_size;
    uint32_t reserved;
};
static_assert(sizeof(ErrorDescription) == 16 && alignof(ErrorDescription) == 4,
              "an error description entry is 16 bytes, 4-byte aligned");
static_assert(offsetof(ErrorDescription, chain_size) == 8 &&
                  offsetof(ErrorDescription, id_size) == 10 &&
                  offsetof(ErrorDescription, reserved) == 12,
              "error description fields are at offsets 0, 8, 10 and 12");

}  // namespace kelm::abi

extern "C" {

// A slot's two-word result.
struct KelmPair {
    uintptr_t value;
    ::kelm::iface::com::tarsel::kelm::IError* error;
};

struct KelmErrorSearchResult {
    size_t index_offset;  // 0: no class fits; p: the class at 1-based position p
    ::kelm::iface::com::tarsel::kelm::IError*
        error;  // the search's own failure, owned by the caller
};

// The process object, borrowed for the life of the process; null if the runtime does not serve
// the ABI `identifier`.
::kelm::iface::com::tarsel::kelm::IProcess* KelmGetProcessObject(uint32_t identifier);

// Classifies `error` (which stays the caller's) against the client's error lists.
KelmErrorSearchResult KelmErrorSearch(::kelm::iface::com::tarsel::kelm::IError* error, size_t count,
                                      const uint32_t* index,
                                      const ::kelm::abi::ErrorDescription* descriptions);
}

static_assert(sizeof(void*) == 8, "the component runtime's ABI is 64-bit");
static_assert(sizeof(KelmPair) == 16 && sizeof(KelmErrorSearchResult) == 16,
              "two-word results are two 64-bit words");
