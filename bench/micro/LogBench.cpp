// The log function: a disabled level against the stand-in logger's IsEnabled made directly, and
// enabled lines of 16, 64 and 1024 bytes and one holding an invalid byte.
//
// The stand-in logger keeps every line it is handed; what the client costs must not be mixed with
// that. DiscardingSink gives the logger object, for as long as it lives, a copy of its slot table
// whose Write drops the line (objects of the runtime are a pointer to their slot table, so this is
// the runtime's own ABI, not a look inside the stand-in).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "AllocCount.h"
#include "KelmTestControl.h"
#include "kelm/log-inl.h"
#include "logging/Log.h"

namespace {

namespace ifc = kelm::iface::com::tarsel::kelm;
using kelm::detail::View;

constexpr size_t kLoggerSlots = kelm::abi::kSlotGetNamedLogger + 1;
constexpr int kDisabledLevel = 0;
constexpr int kEnabledLevel = 1;

class DiscardingSink {
  public:
    DiscardingSink() : logger_(kelm::detail::turboModuleLogger.GetLogger().Get()) {
        original_ = logger_->vtable;
        std::copy(original_, original_ + kLoggerSlots, table_);
        table_[kelm::abi::kSlotWrite] = reinterpret_cast<KelmSlot>(&Discard);
        logger_->vtable = table_;
        KelmTestSetLevelEnabled(kDisabledLevel, 0);
        KelmTestSetLevelEnabled(kEnabledLevel, 1);
    }
    ~DiscardingSink() {
        logger_->vtable = original_;
        KelmTestSetLevelEnabled(kDisabledLevel, 1);
    }
    DiscardingSink(const DiscardingSink&) = delete;
    DiscardingSink& operator=(const DiscardingSink&) = delete;

    ifc::ILogger* logger() const { return logger_; }
    static uint64_t bytesWritten() { return bytes_; }

  private:
    static ifc::IError* Discard(ifc::ILogger* /*self*/, uint8_t /*level*/, const char* text,
                                size_t size, ifc::IError* /*attached*/) {
        benchmark::DoNotOptimize(text);
        bytes_ += size;
        return nullptr;
    }

    ifc::ILogger* logger_;
    const KelmSlot* original_;
    KelmSlot table_[kLoggerSlots];
    static inline uint64_t bytes_ = 0;
};

std::string asciiLine(size_t size) {
    std::string line;
    const std::string words = "[TarselRNOstrel] captured envelope 0123456789 abcdefghij ";
    while (line.size() < size) {
        line += words;
    }
    line.resize(size);
    return line;
}

void BM_IsEnabledDirect(benchmark::State& state) {
    DiscardingSink sink;
    const View<ifc::ILogger> logger = View<ifc::ILogger>::Adopt(sink.logger());
    for (auto _ : state) {
        benchmark::DoNotOptimize(kelm::detail::IsEnabled(logger, kDisabledLevel));
    }
}
BENCHMARK(BM_IsEnabledDirect);

void BM_LogDisabled(benchmark::State& state) {
    DiscardingSink sink;
    const std::string line = asciiLine(64);
    for (auto _ : state) {
        logging::log(kDisabledLevel, line);
    }
    bench::countAllocations(state, [&] { logging::log(kDisabledLevel, line); });
}
BENCHMARK(BM_LogDisabled);

void BM_LogEnabled(benchmark::State& state) {
    DiscardingSink sink;
    const std::string line = asciiLine(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        logging::log(kEnabledLevel, line);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
    bench::countAllocations(state, [&] { logging::log(kEnabledLevel, line); });
}
BENCHMARK(BM_LogEnabled)->Arg(16)->Arg(64)->Arg(65)->Arg(200)->Arg(1024);

// A line with one stray continuation byte in the middle: one scan finds it, the repair builds a
// String with the replacement. The 200-byte one stands beside the valid line of that length.
void BM_LogEnabledInvalidUtf8(benchmark::State& state) {
    DiscardingSink sink;
    std::string line = asciiLine(static_cast<size_t>(state.range(0)));
    line[line.size() / 2] = static_cast<char>(0x80);
    for (auto _ : state) {
        logging::log(kEnabledLevel, line);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
    bench::countAllocations(state, [&] { logging::log(kEnabledLevel, line); });
}
BENCHMARK(BM_LogEnabledInvalidUtf8)->Arg(64)->Arg(200);

}  // namespace
