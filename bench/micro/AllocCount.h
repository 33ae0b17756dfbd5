// Heap allocations of the calling thread, counted by the executable's own malloc family
// (AllocHooks.cpp), which every library of the process calls.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace bench {

uint64_t allocCount() noexcept;

// Runs op `rounds` times outside the timed loop and stores the allocations per call as the
// counter "allocs/op".
template <class Op>
void countAllocations(benchmark::State& state, Op&& op, int rounds = 1000) {
    const uint64_t before = allocCount();
    for (int i = 0; i < rounds; ++i) {
        op();
    }
    const uint64_t after = allocCount();
    state.counters["allocs/op"] = static_cast<double>(after - before) / rounds;
}

}  // namespace bench
