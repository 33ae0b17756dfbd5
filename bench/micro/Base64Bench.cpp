// base64Decode against the plain table-driven scalar loop (one lookup of a character's 6-bit value
// per byte, four values combined per group, into a string allocated as base64Decode allocates
// its result), the decoder alone (base64DecodeInto, into a buffer made once), and memcpy of the
// same sizes as the bandwidth limit. Throughput counts the text read (4/3 of the decoded size).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "AllocCount.h"
#include "quorin/src/Base64.h"

namespace {

// Built at compile time and indexed by an unsigned byte. A byte outside the alphabet keeps 0xFF,
// which is wider than six bits and would spill into the neighbouring values of its group, so the
// loop's result has meaning only for valid text.
constexpr std::array<uint8_t, 256> makeValues() {
    std::array<uint8_t, 256> values{};
    for (auto& v : values) {
        v = 0xFF;
    }
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = i;
    }
    // The URL-safe alphabet shares the values of '+' and '/', so one table reads both spellings.
    values['-'] = 62;
    values['_'] = 63;
    // Padding adds zero bits to the group, and the bytes it yields are cut off by
    // referenceDecodeString.
    values['='] = 0;
    return values;
}

constexpr auto kValues = makeValues();

// The reference loop; no validation beyond what the lookups give.
size_t referenceDecode(const char* in, size_t length, char* out) {
    size_t o = 0;
    // Writing the bound as i + 4 <= length, without a subtraction, keeps a length below 4 from
    // wrapping around. One to three characters after the last full group are left unread.
    for (size_t i = 0; i + 4 <= length; i += 4) {
        // "TWFu" looks up as 19, 22, 5 and 46, which combine to 0x4D616E and are written as the
        // bytes "Man".
        const uint32_t n =
            static_cast<uint32_t>(kValues[static_cast<unsigned char>(in[i])]) << 18 |
            static_cast<uint32_t>(kValues[static_cast<unsigned char>(in[i + 1])]) << 12 |
            static_cast<uint32_t>(kValues[static_cast<unsigned char>(in[i + 2])]) << 6 |
            static_cast<uint32_t>(kValues[static_cast<unsigned char>(in[i + 3])]);
        out[o] = static_cast<char>(n >> 16);
        out[o + 1] = static_cast<char>(n >> 8);
        out[o + 2] = static_cast<char>(n);
        o += 3;
    }
    // Counts three bytes for each group, padded or not: "TQ==" gives 3 although it stands for one
    // byte.
    return o;
}

// Makes the benchmarks' input: standard alphabet, always padded, so the length is a multiple of
// four.
std::string encode(const std::string& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // The exact length of the result, padding included: 4 bytes give (4 + 2) / 3 * 4 = 8
    // characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to uint8_t come before the shifts because a plain char may be negative, and
        // its sign bits would then overwrite the other bytes.
        const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 |
                           static_cast<uint8_t>(bytes[i + 1]) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        // No mask is needed here: n stays below 2^24, so the shift leaves at most 63.
        text += alphabet[n >> 18];
        text += alphabet[(n >> 12) & 63];
        text += alphabet[(n >> 6) & 63];
        text += alphabet[n & 63];
    }
    // One byte left over fills the first character and the top two bits of the second: "M" (77)
    // gives 19 and 16, hence "TQ==". The sizes 1 << 20 and 16 << 20 both leave a remainder of 1
    // and end this way.
    if (i + 1 == bytes.size()) {
        const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        text += alphabet[n >> 18];
        text += alphabet[(n >> 12) & 63];
        text += "==";
    } else if (i + 2 == bytes.size()) {
        const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1])
                                                                      << 8;
        text += alphabet[n >> 18];
        text += alphabet[(n >> 12) & 63];
        text += alphabet[(n >> 6) & 63];
        text += '=';
    }
    return text;
}

std::string randomBytes(size_t size) {
    // The fixed seed gives every run the same bytes, so timings can be compared between runs.
    std::mt19937_64 random(0x5eed64u);
    std::string bytes(size, '\0');
    for (auto& b : bytes) {
        b = static_cast<char>(random());
    }
    return bytes;
}

void BM_Base64Decode(benchmark::State& state) {
    const std::string bytes = randomBytes(static_cast<size_t>(state.range(0)));
    const std::string text = encode(bytes);
    // The round trip is checked once, outside the timing. After SkipWithError the loop below runs
    // no iterations, so a wrong decoder reports an error and not a speed.
    if (base64Decode(text) != bytes) {
        state.SkipWithError("base64Decode does not give the encoded bytes back");
    }
    for (auto _ : state) {
        const std::string decoded = base64Decode(text);
        benchmark::DoNotOptimize(decoded.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 20)->Arg(16 << 20);

// The decoder alone, into a buffer made once.
void BM_Base64DecodeInto(benchmark::State& state) {
    const std::string text = encode(randomBytes(static_cast<size_t>(state.range(0))));
    // Room for every group in full, padding included: 1 << 20 bytes encode to 1398104 characters,
    // and the buffer gets 1048578 bytes, two more than the data.
    std::vector<char> out(text.size() / 4 * 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            base64DecodeInto(text.data(), text.size(), out.data(), out.size()));
        // Makes the compiler treat the bytes in out as read, so the writes of the decoder can't be
        // dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    // Ten rounds are used in place of the default 1000, since each one decodes at least a
    // mebibyte.
    bench::countAllocations(
        state, [&] { base64DecodeInto(text.data(), text.size(), out.data(), out.size()); }, 10);
}
BENCHMARK(BM_Base64DecodeInto)->Arg(1 << 20)->Arg(16 << 20);

// The reference loop as base64Decode uses its decoder: into a new string of n / 4 * 3 zero bytes,
// cut to size afterwards, so that both pay the same allocation.
std::string referenceDecodeString(const std::string& text) {
    std::string out(text.size() / 4 * 3, '\0');
    size_t size = referenceDecode(text.data(), text.size(), out.data());
    // Takes one byte off for each trailing '=', two at most: "TQ==" goes from 3 to 1. The test
    // against text.size() keeps the index valid when the text is empty.
    for (size_t back = 1; back <= 2 && back <= text.size() && text[text.size() - back] == '=';
         ++back) {
        --size;
    }
    out.resize(size);
    return out;
}

void BM_Base64TableScalarReference(benchmark::State& state) {
    const std::string bytes = randomBytes(static_cast<size_t>(state.range(0)));
    const std::string text = encode(bytes);
    if (referenceDecodeString(text) != bytes) {
        state.SkipWithError("the reference does not give the encoded bytes back");
    }
    for (auto _ : state) {
        const std::string decoded = referenceDecodeString(text);
        benchmark::DoNotOptimize(decoded.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64TableScalarReference)->Arg(1 << 20)->Arg(16 << 20);

void BM_Memcpy(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<char> from(size, 'a');
    std::vector<char> to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::ClobberMemory();
    }
    // Counts each byte once per copy, not once for the read and once for the write.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Arg(256
                                                                                          << 20);

}  // namespace
