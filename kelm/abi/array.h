// The component runtime's array: a 32-byte header shared with the runtime (KelmAbiArray), the
// description of its element type (KelmArraySchema), the record through which a capacity change
// may open a gap (HoleDescriptor), and the two runtime functions that manage LARGE storage. The
// accessors of the header are in kelm/abi/array-inl.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelm/abi/interfaces.h"

extern "C" {

// Four 64-bit words. Bit 0 of byte 0 is the storage kind. SMALL: byte 0 = length << 1 and the
// elements inline from byte `alignment` on. LARGE: word 0 = length << 1 | 1, word 1 = storage,
// word 2 = capacity (without terminators), word 3 = the runtime's. `z` zero elements always
// follow the last element.
struct KelmAbiArray {
    uint64_t word[4];
};

typedef enum KelmArrayStorage { KELM_ARRAY_SMALL = 0, KELM_ARRAY_LARGE = 1 } KelmArrayStorage;

// A 32-bit description of the element type, passed with every runtime call as its raw value.
struct KelmArraySchema {
    uint32_t elsz : 16;       // element size in bytes, at least 1
    uint32_t log2_align : 3;  // log2 of the element alignment
    uint32_t is_char : 1;     // for the runtime; set for char
    uint32_t trivial : 1;     // the elements need no per-element destruction
    uint32_t z : 1;           // number of terminator elements
    uint32_t reserved : 10;   // zero
};

// The gap that a capacity change may open itself (then it sets `opened`).
struct HoleDescriptor {
    size_t position;
    size_t count;
    bool opened;
};

// Per-element work for element types that need it; the client's arrays have none (null).
typedef void (*KelmArrayElementFunction)(void* data, size_t first, size_t count, uintptr_t user);

::kelm::iface::com::tarsel::kelm::IError* KelmArrayChangeCapacity(
    KelmAbiArray* array, uint32_t schema, KelmArrayElementFunction element_function,
    uintptr_t user_word, size_t capacity, HoleDescriptor* hole, int flags);

// Frees the storage of a LARGE array; called for LARGE arrays only.
void KelmArrayFinishDestroy(KelmAbiArray* array, uint32_t schema);
}

namespace kelm::abi {

enum class ArrayStorage : int { SMALL = KELM_ARRAY_SMALL, LARGE = KELM_ARRAY_LARGE };

}  // namespace kelm::abi

inline constexpr unsigned KelmArrayLengthBitMask = 1;

// The schema's raw 32-bit value, independent of how the compiler lays out bit-fields.
constexpr uint32_t KelmArraySchemaRaw(KelmArraySchema schema) noexcept {
    return uint32_t{schema.elsz} | uint32_t{schema.log2_align} << 16 |
           uint32_t{schema.is_char} << 19 | uint32_t{schema.trivial} << 20 |
           uint32_t{schema.z} << 21 | uint32_t{schema.reserved} << 22;
}

static_assert(sizeof(KelmAbiArray) == 32 && alignof(KelmAbiArray) == 8,
              "the array header is four 64-bit words");
static_assert(sizeof(KelmArraySchema) == 4, "the schema is 32 bits");
static_assert(sizeof(HoleDescriptor) == 24 && offsetof(HoleDescriptor, position) == 0 &&
                  offsetof(HoleDescriptor, count) == 8 && offsetof(HoleDescriptor, opened) == 16,
              "the hole descriptor is {position, count, opened} at offsets 0, 8 and 16");
