// C-level accessors of the runtime's array header, each given the array and its schema.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelm/abi/array.h"
#include "kelm/detail/assert.h"

// The storage kind: bit 0 of byte 0.
inline KelmArrayStorage KelmArrayGetStorage(const KelmAbiArray* array,
                                            KelmArraySchema /*schema*/) noexcept {
    const unsigned lsb = *reinterpret_cast<const unsigned char*>(array) & KelmArrayLengthBitMask;
    KELM_ASSERT(lsb <= KelmArrayLengthBitMask);
    return static_cast<KelmArrayStorage>(lsb);
}

// The length: byte 0 >> 1 (SMALL) or word 0 >> 1 (LARGE).
inline size_t KelmArrayGetSize(const KelmAbiArray* array, KelmArraySchema schema) noexcept {
    if (KelmArrayGetStorage(array, schema) == KELM_ARRAY_SMALL) {
        return *reinterpret_cast<const unsigned char*>(array) >> 1;
    }
    return static_cast<size_t>(array->word[0] >> 1);
}

// The elements: inline from byte `alignment` on (SMALL), or word 1 (LARGE).
inline void* KelmArrayGetData(const KelmAbiArray* array, KelmArraySchema schema) noexcept {
    KELM_ASSERT(schema.elsz >= 1);
    if (KelmArrayGetStorage(array, schema) == KELM_ARRAY_SMALL) {
        const size_t alignment = size_t{1} << schema.log2_align;
        return const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(array)) +
               alignment;
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(array->word[1]));
}
