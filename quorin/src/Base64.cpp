// Base64 decoding with one lookup per character in a constant table.

#include "quorin/src/Base64.h"

#include <array>
#include <cstdint>

namespace {

using Row = std::array<uint8_t, 6>;

// The value of a character in either alphabet, -1 for '=' and -2 for any other byte.
constexpr int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+' || c == '-') {
        return 62;
    }
    if (c == '/' || c == '_') {
        return 63;
    }
    return c == '=' ? -1 : -2;
}

// One row per byte value: the bits that the character gives each output byte of its group,
// already shifted into place, so a group decodes with three pairs of ORs. '=' gives nothing;
// an invalid byte sets every bit it touches.
constexpr std::array<Row, 256> makeBase64DecodeTable() {
    std::array<Row, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const int v = base64Value(static_cast<unsigned char>(c));
        Row& row = table[c];
        if (v == -1) {
            row = Row{0, 0, 0, 0, 0, 0};
        } else if (v == -2) {
            row = Row{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        } else {
            row = Row{static_cast<uint8_t>(v << 2), static_cast<uint8_t>(v >> 4),
                      static_cast<uint8_t>(v << 4), static_cast<uint8_t>(v >> 2),
                      static_cast<uint8_t>(v << 6), static_cast<uint8_t>(v)};
        }
    }
    return table;
}

constexpr std::array<Row, 256> base64DecodeTable = makeBase64DecodeTable();

const Row& rowOf(char c) {
    return base64DecodeTable[static_cast<unsigned char>(c)];
}

}  // namespace

size_t base64DecodeInto(const char* in, size_t length, char* out, size_t capacity) {
    const size_t decoded = length / 4 * 3;
    if (length == 0 || length % 4 != 0 || capacity < decoded || in == nullptr || out == nullptr) {
        return 0;
    }
    for (size_t i = 0, o = 0; i < length; i += 4, o += 3) {
        const Row& r0 = rowOf(in[i]);
        const Row& r1 = rowOf(in[i + 1]);
        const Row& r2 = rowOf(in[i + 2]);
        const Row& r3 = rowOf(in[i + 3]);
        out[o] = static_cast<char>(r0[0] | r1[1]);
        out[o + 1] = static_cast<char>(r1[2] | r2[3]);
        out[o + 2] = static_cast<char>(r2[4] | r3[5]);
    }
    size_t count = decoded;
    for (size_t back = 1; back <= 3 && in[length - back] == '='; ++back) {
        --count;
    }
    return count;
}

std::string base64Decode(std::string_view text) {
    std::string out(text.size() / 4 * 3, '\0');
    out.resize(base64DecodeInto(text.data(), text.size(), out.data(), out.size()));
    return out;
}
