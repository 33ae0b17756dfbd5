/* Preloaded into a process (LD_PRELOAD) to count heap allocations: malloc, calloc, realloc and
 * every allocation function that C++ operator new and the C library build on forward to the C
 * library's own allocator and add one to a counter of the calling thread. bench_alloc_count()
 * reads the calling thread's counter, so threads of the runtime (compilers, the collector) that
 * allocate meanwhile do not disturb a count taken around a piece of script-thread work.
 * Benchmark-only; never loaded by anything that ships. */
#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* pointer);

static __thread unsigned long long allocations __attribute__((tls_model("initial-exec")));

unsigned long long bench_alloc_count(void) {
    return allocations;
}

void* malloc(size_t size) {
    ++allocations;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    ++allocations;
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    ++allocations;
    return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
    ++allocations;
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    ++allocations;
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    ++allocations;
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == NULL) {
        return 12; /* ENOMEM */
    }
    *out = pointer;
    return 0;
}

void free(void* pointer) {
    __libc_free(pointer);
}
