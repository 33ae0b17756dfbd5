// Differential fuzz target of the envelope decoder against a model of its rule written from bits
// rather than from a table:
//  - any text, any output capacity: base64DecodeInto against the model, bytes past the decoded
//    groups untouched, base64Decode agreeing with both;
//  - any bytes, encoded by the reference encoder with a per-character choice of alphabet and with
//    or without padding: decoding gives the bytes back (unpadded text gives none unless its length
//    happens to be a multiple of 4).

#include <cstring>
#include <string>
#include <vector>

#include "quorin/src/Base64.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

using tarsel_fuzz::Hex;
using tarsel_fuzz::Reader;

constexpr int kPad = -1;
constexpr int kInvalid = -2;

int SextetOf(unsigned char c) {
    static const char standard[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static const char urlSafe[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    if (c == '=')
        return kPad;
    if (c == 0)
        return kInvalid;
    if (const char* p = std::strchr(standard, c))
        return static_cast<int>(p - standard);
    if (const char* p = std::strchr(urlSafe, c))
        return static_cast<int>(p - urlSafe);
    return kInvalid;
}

struct Decoded {
    size_t count = 0;
    std::string written;  // every byte the decoder writes, count or not
};

// The rule: a group of four characters is 24 bits, '=' counting as zero bits; an output byte that
// draws on an invalid character's bits is 0xFF (character 0 feeds byte 0, 1 feeds 0 and 1, 2 feeds
// 1 and 2, 3 feeds 2). Up to three trailing '=' shorten the count by one each.
Decoded Model(const std::string& text, size_t capacity) {
    Decoded d;
    const size_t n = text.size();
    if (n == 0 || n % 4 != 0 || capacity < n / 4 * 3)
        return d;
    for (size_t i = 0; i < n; i += 4) {
        uint32_t bits = 0;
        bool invalid[4];
        for (int k = 0; k < 4; ++k) {
            const int v = SextetOf(static_cast<unsigned char>(text[i + k]));
            invalid[k] = v == kInvalid;
            bits = bits << 6 | static_cast<uint32_t>(v >= 0 ? v : 0);
        }
        unsigned char out[3] = {static_cast<unsigned char>(bits >> 16),
                                static_cast<unsigned char>(bits >> 8),
                                static_cast<unsigned char>(bits)};
        if (invalid[0] || invalid[1])
            out[0] = 0xFF;
        if (invalid[1] || invalid[2])
            out[1] = 0xFF;
        if (invalid[2] || invalid[3])
            out[2] = 0xFF;
        d.written.append(reinterpret_cast<const char*>(out), 3);
    }
    d.count = n / 4 * 3;
    for (size_t back = 1; back <= 3 && text[n - back] == '='; ++back)
        --d.count;
    return d;
}

std::string Encode(const std::string& bytes, Reader& choices, bool pad) {
    static const char standard[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static const char urlSafe[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    auto put = [&](uint32_t sextet) {
        text += (choices.byte() & 1) ? urlSafe[sextet] : standard[sextet];
    };
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t g = uint32_t(uint8_t(bytes[i])) << 16 |
                           uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            put(g >> shift & 63);
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t g = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2)
            g |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        put(g >> 18 & 63);
        put(g >> 12 & 63);
        if (rest == 2)
            put(g >> 6 & 63);
        if (pad)
            text.append(3 - rest, '=');
    }
    return text;
}

void CheckDecoding(const std::string& text, size_t capacity) {
    const Decoded want = Model(text, capacity);
    constexpr char kCanary = '\x5A';
    std::vector<char> out(capacity + 8, kCanary);
    const size_t got = base64DecodeInto(text.data(), text.size(), out.data(), capacity);
    const std::string detail = "text: " + Hex(text) + "\ncapacity: " + std::to_string(capacity);
    FUZZ_CHECK(got == want.count,
               detail + "\ngot " + std::to_string(got) + ", want " + std::to_string(want.count));
    FUZZ_CHECK(
        std::memcmp(out.data(), want.written.data(), want.written.size()) == 0,
        detail + "\ngot " + Hex(out.data(), want.written.size()) + "\nwant " + Hex(want.written));
    for (size_t i = want.written.size(); i < out.size(); ++i)
        FUZZ_CHECK(out[i] == kCanary,
                   detail + "\nwrote past the decoded groups at " + std::to_string(i));
    const std::string whole = base64Decode(text);
    const Decoded roomy = Model(text, text.size());
    FUZZ_CHECK(whole == roomy.written.substr(0, roomy.count),
               detail + "\nbase64Decode gave " + Hex(whole));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t mode = in.byte();
    if ((mode & 1) == 0) {
        // The text as it comes, with a capacity around the exact need.
        const int slack = static_cast<int>(in.byte() % 7) - 3;
        const std::string text = in.bytes(size);
        const long need = static_cast<long>(text.size() / 4 * 3);
        CheckDecoding(text, static_cast<size_t>(need + slack < 0 ? 0 : need + slack));
        return 0;
    }
    // Round trip: the first half of the rest is the data, the other half picks alphabets.
    const bool pad = (mode & 2) == 0;
    const size_t dataSize = (size - 1) / 2;
    const std::string bytes = in.bytes(dataSize);
    const std::string text = Encode(bytes, in, pad);
    CheckDecoding(text, text.size() / 4 * 3);
    const std::string back = base64Decode(text);
    const bool decodable = pad || text.size() % 4 == 0;
    FUZZ_CHECK(back == (decodable ? bytes : std::string()),
               "bytes: " + Hex(bytes) + "\ntext: " + text + "\ndecoded: " + Hex(back));
    return 0;
}
