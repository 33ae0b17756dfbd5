// UTF-8 checking (IsValidUtf8) and repair (ToValidUtf8), beside the plain table-driven scalar
// validator that is the speed they must reach: a byte-class table and a state-transition table,
// one lookup of each per byte, accepting exactly what the log line's check accepts (no overlong
// forms, no surrogates, nothing above U+10FFFF).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "AllocCount.h"
#include "kelm/detail/encoding-inl.h"

namespace {

using kelm::detail::ArrayView;

// Byte classes of the reference automaton.
enum : uint8_t {
    kAscii,    // 00..7F
    kCont1,    // 80..8F
    kCont2,    // 90..9F
    kCont3,    // A0..BF
    kLead2,    // C2..DF
    kLeadE0,   // E0: second byte A0..BF
    kLead3,    // E1..EC, EE..EF
    kLeadED,   // ED: second byte 80..9F
    kLeadF0,   // F0: second byte 90..BF
    kLead4,    // F1..F3
    kLeadF4,   // F4: second byte 80..8F
    kInvalid,  // C0, C1, F5..FF
    kClassCount
};

enum : uint8_t {
    kAccept,
    kReject,
    kNeed1,  // one continuation byte left
    kNeed2,  // two left
    kNeed3,  // three left
    kE0,     // after E0
    kED,     // after ED
    kF0,     // after F0
    kF4,     // after F4
    kStateCount
};

constexpr std::array<uint8_t, 256> makeClasses() {
    std::array<uint8_t, 256> classes{};
    for (int b = 0; b < 256; ++b) {
        uint8_t c = kInvalid;
        if (b <= 0x7F) {
            c = kAscii;
        } else if (b <= 0x8F) {
            c = kCont1;
        } else if (b <= 0x9F) {
            c = kCont2;
        } else if (b <= 0xBF) {
            c = kCont3;
        } else if (b >= 0xC2 && b <= 0xDF) {
            c = kLead2;
        } else if (b == 0xE0) {
            c = kLeadE0;
        } else if (b == 0xED) {
            c = kLeadED;
        } else if (b >= 0xE1 && b <= 0xEF) {
            c = kLead3;
        } else if (b == 0xF0) {
            c = kLeadF0;
        } else if (b >= 0xF1 && b <= 0xF3) {
            c = kLead4;
        } else if (b == 0xF4) {
            c = kLeadF4;
        }
        classes[b] = c;
    }
    return classes;
}

constexpr std::array<std::array<uint8_t, kClassCount>, kStateCount> makeTransitions() {
    std::array<std::array<uint8_t, kClassCount>, kStateCount> t{};
    for (auto& row : t) {
        for (auto& cell : row) {
            cell = kReject;
        }
    }
    auto& a = t[kAccept];
    a[kAscii] = kAccept;
    a[kLead2] = kNeed1;
    a[kLeadE0] = kE0;
    a[kLead3] = kNeed2;
    a[kLeadED] = kED;
    a[kLeadF0] = kF0;
    a[kLead4] = kNeed3;
    a[kLeadF4] = kF4;
    for (uint8_t c : {kCont1, kCont2, kCont3}) {
        t[kNeed1][c] = kAccept;
        t[kNeed2][c] = kNeed1;
        t[kNeed3][c] = kNeed2;
    }
    t[kE0][kCont3] = kNeed1;
    t[kED][kCont1] = kNeed1;
    t[kED][kCont2] = kNeed1;
    t[kF0][kCont2] = kNeed2;
    t[kF0][kCont3] = kNeed2;
    t[kF4][kCont1] = kNeed2;
    return t;
}

constexpr auto kClasses = makeClasses();
constexpr auto kTransitions = makeTransitions();

bool referenceValidUtf8(const char* data, size_t size) {
    uint8_t state = kAccept;
    for (size_t i = 0; i < size; ++i) {
        state = kTransitions[state][kClasses[static_cast<unsigned char>(data[i])]];
        if (state == kReject) {
            return false;
        }
    }
    return state == kAccept;
}

// Log-like text. "ascii": only ASCII; "mixed": about one character in five takes two, three or
// four bytes. Seeded, so every run measures the same bytes.
std::string makeText(bool mixed, size_t size) {
    static const char* const kWide[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xD0\x96"};
    std::mt19937 random(20240601u);
    std::string text;
    while (text.size() < size) {
        if (mixed && random() % 5 == 0) {
            text += kWide[random() % 4];
        } else {
            text += static_cast<char>('a' + random() % 26);
            if (random() % 7 == 0) {
                text += ' ';
            }
        }
    }
    // Cut back to whole characters.
    while (text.size() > size) {
        size_t last = text.size() - 1;
        while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) {
            --last;
        }
        text.resize(last);
    }
    return text;
}

void checkValid(const std::string& text, benchmark::State& state) {
    if (!kelm::detail::IsValidUtf8(ArrayView<const char>(text.data(), text.size())) ||
        !referenceValidUtf8(text.data(), text.size())) {
        state.SkipWithError("the input is not valid UTF-8");
    }
}

void BM_IsValidUtf8(benchmark::State& state) {
    const std::string text = makeText(state.range(1) != 0, static_cast<size_t>(state.range(0)));
    checkValid(text, state);
    const ArrayView<const char> view(text.data(), text.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(kelm::detail::IsValidUtf8(view));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    bench::countAllocations(
        state, [&] { benchmark::DoNotOptimize(kelm::detail::IsValidUtf8(view)); }, 10);
}

void BM_Utf8TableScalarReference(benchmark::State& state) {
    const std::string text = makeText(state.range(1) != 0, static_cast<size_t>(state.range(0)));
    checkValid(text, state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(referenceValidUtf8(text.data(), text.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void utf8Sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"bytes", "mixed"});
    for (int mixed : {0, 1}) {
        for (int64_t size : {64, 1024, 64 << 10, 1 << 20}) {
            b->Args({size, mixed});
        }
    }
}
BENCHMARK(BM_IsValidUtf8)->Apply(utf8Sizes);
BENCHMARK(BM_Utf8TableScalarReference)->Apply(utf8Sizes);

// Repair of valid text (a copy) and of text with one stray byte in 64.
void BM_ToValidUtf8(benchmark::State& state) {
    std::string text = makeText(true, static_cast<size_t>(state.range(0)));
    if (state.range(1) != 0) {
        for (size_t i = 32; i < text.size(); i += 64) {
            if ((static_cast<unsigned char>(text[i]) & 0x80) == 0) {
                text[i] = static_cast<char>(0x80);
            }
        }
    }
    const ArrayView<const char> view(text.data(), text.size());
    for (auto _ : state) {
        const kelm::detail::String repaired = kelm::detail::ToValidUtf8(view);
        benchmark::DoNotOptimize(repaired.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToValidUtf8)
    ->ArgNames({"bytes", "invalid"})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Args({64 << 10, 0})
    ->Args({64 << 10, 1});

}  // namespace
