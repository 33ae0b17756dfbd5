// Shared pieces of the differential fuzz targets: the libFuzzer entry every target defines and a
// check that ends the process with a readable message, which libFuzzer reports as a crash (and
// the replay driver as a failed test).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace tarsel_fuzz {

[[noreturn]] inline void CheckFailed(const char* condition, const char* file, int line,
                                     const std::string& detail) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, condition, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

inline std::string Hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        if (i != 0)
            out += ' ';
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

inline std::string Hex(const std::string& s) {
    return Hex(s.data(), s.size());
}

// Reads an input as a sequence of small decisions; past the end it gives zeros.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // A number in [0, bound], taking one byte (two when the bound needs it).
    size_t upTo(size_t bound) {
        size_t v = byte();
        if (bound > 255)
            v = v << 8 | byte();
        return v % (bound + 1);
    }
    // Up to `count` raw bytes of the input (fewer at its end).
    std::string bytes(size_t count) {
        const size_t n = count < size_ - pos_ ? count : size_ - pos_;
        std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return out;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace tarsel_fuzz

#define FUZZ_CHECK(condition, detail)   \
    ((condition) ? static_cast<void>(0) \
                 : ::tarsel_fuzz::CheckFailed(#condition, __FILE__, __LINE__, (detail)))
