// String (the runtime-shared array of characters) against std::string: appends that stay inside
// the 30-character header, appends that grow the storage, appends into reserved storage, and an
// insert at the front of a 1 KiB text. Storage beyond the header comes from the stand-in runtime,
// whose growth is geometric by default.
#include <benchmark/benchmark.h>

#include <string>

#include "AllocCount.h"
#include "KelmTestControl.h"
#include "kelm/detail/array-impl.h"

namespace {

using kelm::detail::String;
using kelm::detail::StringView;

const std::string kPiece(16, 'x');
const std::string kThirty(30, 'y');

// Runtime calls (capacity changes and storage releases) per call of op, beside the allocations.
template <class Op>
void countCosts(benchmark::State& state, Op&& op) {
    KelmTestStats before;
    KelmTestGetStats(&before);
    bench::countAllocations(state, op);
    KelmTestStats after;
    KelmTestGetStats(&after);
    state.counters["runtime calls/op"] =
        static_cast<double>((after.change_capacity_calls - before.change_capacity_calls) +
                            (after.finish_destroy_calls - before.finish_destroy_calls)) /
        1000.0;
}

void appendThirty() {
    String text;
    text.append(StringView(kThirty.data(), kThirty.size()));
    benchmark::DoNotOptimize(text.data());
}

void BM_StringAppendInline(benchmark::State& state) {
    for (auto _ : state) {
        appendThirty();
    }
    countCosts(state, appendThirty);
}
BENCHMARK(BM_StringAppendInline);

void BM_StdStringAppendInline(benchmark::State& state) {
    for (auto _ : state) {
        std::string text;
        text.append(kThirty);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_StdStringAppendInline);

void BM_StringAppendGrow(benchmark::State& state) {
    const auto pieces = static_cast<size_t>(state.range(0)) / kPiece.size();
    const auto build = [pieces] {
        String text;
        for (size_t i = 0; i < pieces; ++i) {
            text.append(StringView(kPiece.data(), kPiece.size()));
        }
        benchmark::DoNotOptimize(text.data());
    };
    for (auto _ : state) {
        build();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    countCosts(state, build);
}
BENCHMARK(BM_StringAppendGrow)->Arg(1024);

void BM_StdStringAppendGrow(benchmark::State& state) {
    const auto pieces = static_cast<size_t>(state.range(0)) / kPiece.size();
    for (auto _ : state) {
        std::string text;
        for (size_t i = 0; i < pieces; ++i) {
            text.append(kPiece);
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdStringAppendGrow)->Arg(1024);

void BM_StringReserveAppend(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const auto build = [size] {
        String text;
        text.reserve(size);
        for (size_t i = 0; i < size / kPiece.size(); ++i) {
            text.append(StringView(kPiece.data(), kPiece.size()));
        }
        benchmark::DoNotOptimize(text.data());
    };
    for (auto _ : state) {
        build();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    countCosts(state, build);
}
BENCHMARK(BM_StringReserveAppend)->Arg(1024);

// Inserts 16 bytes at the front of a 1 KiB text and erases them again: two moves of the tail.
void BM_StringInsertFront(benchmark::State& state) {
    String text;
    const std::string body(static_cast<size_t>(state.range(0)), 'b');
    text.reserve(body.size() + kPiece.size());
    text.append(StringView(body.data(), body.size()));
    const auto insertErase = [&text] {
        text.insert(0, StringView(kPiece.data(), kPiece.size()));
        text.erase(text.cbegin(), text.cbegin() + kPiece.size());
        benchmark::DoNotOptimize(text.data());
    };
    for (auto _ : state) {
        insertErase();
    }
    countCosts(state, insertErase);
}
BENCHMARK(BM_StringInsertFront)->Arg(1024);

void BM_StdStringInsertFront(benchmark::State& state) {
    std::string text(static_cast<size_t>(state.range(0)), 'b');
    text.reserve(text.size() + kPiece.size());
    for (auto _ : state) {
        text.insert(0, kPiece);
        text.erase(0, kPiece.size());
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_StdStringInsertFront)->Arg(1024);

}  // namespace
