// The executable's malloc family: forwards to the C library's allocator and counts the calling
// thread's allocations. Defined in the executable with default visibility, so the shared libraries
// (libstdc++, the stand-in runtime) allocate through it too. Left out of sanitizer builds, whose
// runtime owns these names.
#include "AllocCount.h"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define BENCH_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BENCH_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef BENCH_COUNT_ALLOCATIONS
#define BENCH_COUNT_ALLOCATIONS 1
#endif

namespace {
thread_local uint64_t allocations = 0;
}  // namespace

uint64_t bench::allocCount() noexcept {
    return allocations;
}

#if BENCH_COUNT_ALLOCATIONS

extern "C" {

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);

#define BENCH_EXPORT __attribute__((visibility("default")))

BENCH_EXPORT void* malloc(size_t size) {
    ++allocations;
    return __libc_malloc(size);
}

BENCH_EXPORT void* calloc(size_t count, size_t size) {
    ++allocations;
    return __libc_calloc(count, size);
}

BENCH_EXPORT void* realloc(void* pointer, size_t size) {
    ++allocations;
    return __libc_realloc(pointer, size);
}

BENCH_EXPORT void* aligned_alloc(size_t alignment, size_t size) {
    ++allocations;
    return __libc_memalign(alignment, size);
}

BENCH_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
    ++allocations;
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) {
        return 12;  // ENOMEM
    }
    *out = pointer;
    return 0;
}

BENCH_EXPORT void free(void* pointer) {
    __libc_free(pointer);
}

}  // extern "C"

#endif
