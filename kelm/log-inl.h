// The module logger and the log line.
//
// CxxLogger finds the platform logger for its name once, lazily and without a lock, and keeps it
// for the life of the process: after the first lookup, finding it is one atomic load. Each use of
// it (CxxLogger::Use) is counted, so that its release at exit waits for calls still running on
// other threads instead of pulling the logger from under them. LogMessage
// is one line: it asks whether its level is enabled, collects the text in a Stream over a growing
// Buffer (64 bytes inline, then doubling heap blocks), and when destroyed writes the bytes,
// repaired to valid UTF-8 if they need it, with the platform logger's Write. Every LogMessage,
// Stream and Buffer lives on one caller's stack; the platform logger is called from many threads
// at once without a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <streambuf>
#include <thread>

#include "kelm/abi/interfaces.h"
#include "kelm/detail/array-impl.h"
#include "kelm/detail/assert.h"
#include "kelm/detail/call-impl.h"
#include "kelm/detail/encoding-inl.h"
#include "kelm/detail/error-impl.h"
#include "kelm/detail/error_throw-impl.h"
#include "kelm/detail/ptr-impl.h"

namespace kelm::detail {

namespace ifc = ::kelm::iface::com::tarsel::kelm;
using ifc::LogLevel;

template <class T>
struct InterfaceTraits;

template <>
struct InterfaceTraits<ifc::ILogger> {
    static constexpr char kId[] = "com.tarsel.kelm.ILogger";
    static constexpr size_t kIdSize = sizeof kId - 1;
    static constexpr uint32_t kIdentifier = 0xd5dfbba4u;
};
static_assert(InterfaceTraits<ifc::ILogger>::kIdSize == 23, "the logger's interface id");

template <class T, class Policy>
template <class T2>
BasePtr<T2, OwningPtrPolicy> BasePtr<T, Policy>::TryQueryInterface() const {
    KELM_ASSERT(*this);
    using Traits = InterfaceTraits<T2>;
    const uintptr_t object = CallSlotValue<abi::kSlotQueryInterface>(
        ptr, Traits::kId, Traits::kIdSize, Traits::kIdentifier, uint32_t{0});
    // The runtime served T2: the reference it counted is one on a T2.
    return BasePtr<T2, OwningPtrPolicy>::Adopt(reinterpret_cast<T2*>(object));
}

template <class T, class Policy>
template <class T2>
BasePtr<T2, OwningPtrPolicy> BasePtr<T, Policy>::QueryInterfaceOrThrow() const {
    BasePtr<T2, OwningPtrPolicy> result = TryQueryInterface<T2>();
    if (!result) {
        static constexpr char kPrefix[] = "no such interface: ";
        String message;
        message.reserve(sizeof kPrefix - 1 + InterfaceTraits<T2>::kIdSize);
        message.append(StringView(kPrefix, sizeof kPrefix - 1));
        message.append(StringView(InterfaceTraits<T2>::kId, InterfaceTraits<T2>::kIdSize));
        throw errors::NoSuchInterfaceError<>(StringView(message));
    }
    return result;
}

// The platform logger's slots, through the call step.
inline BasePtr<ifc::ILogger, OwningPtrPolicy> GetNamedLogger(ifc::ILogger* logger,
                                                             StringView name) {
    const uintptr_t named =
        CallSlotValue<abi::kSlotGetNamedLogger>(logger, name.data(), name.size());
    return BasePtr<ifc::ILogger, OwningPtrPolicy>::Adopt(reinterpret_cast<ifc::ILogger*>(named));
}

inline bool IsEnabled(View<ifc::ILogger> logger, LogLevel level) {
    return (CallSlotValue<abi::kSlotIsEnabled>(logger.Get(), level) & 1u) != 0;
}

// `text` need not be terminated, may hold zero bytes and is read only during the call.
inline void Write(View<ifc::ILogger> logger, LogLevel level, StringView text,
                  View<ifc::IError> attached) {
    CallSlot<abi::kSlotWrite>(logger.Get(), level, text.data(), text.size(), attached.Get());
}

template <class D = void>
class CxxLogger {
  public:
    class Use;

    constexpr explicit CxxLogger(const char* name) noexcept
        : name(name), logger(nullptr), phase(0), uses{0, 0} {}
    CxxLogger(const CxxLogger&) = delete;
    CxxLogger& operator=(const CxxLogger&) = delete;

    // Releases the cached platform logger (at process exit or unload) and leaves the cache in a
    // state that GetLogger recognises, so a call that starts later finds no logger instead of a
    // released one. Calls already using the logger on other threads are waited out first. A call
    // on this very thread that is using it (the destructor ran from inside a log call) cannot be
    // waited out: the reference is then left unreleased, for that call to go on with.
    //
    // Uses count themselves under the phase they found. The destructor turns the phase over after
    // swapping in the sentinel and waits for the old phase's count alone: a call that counts
    // itself under the new phase, or under the old one after the wait has seen it drain, reads the
    // sentinel. So threads that keep logging while the process exits cannot keep it waiting.
    ~CxxLogger() {
        ifc::ILogger* const cached = logger.exchange(Released(), std::memory_order_seq_cst);
        const unsigned old = phase.load(std::memory_order_seq_cst);
        phase.store(old ^ 1u, std::memory_order_seq_cst);
        const uint64_t own = Use::HeldOnThisThread(this, old);
        for (unsigned spins = 0; uses[old].load(std::memory_order_seq_cst) > own; ++spins) {
            Use::Pause(spins);
        }
        if (own == 0 && cached != nullptr && cached != Released()) {
            BasePtr<ifc::ILogger, OwningPtrPolicy>::Adopt(cached).Reset();
        }
    }

    // The platform logger for the name, valid while this module logger holds it: for as long as
    // a Use of it lives on the calling thread. Null only after the destructor has run. Every
    // thread that finds the cache empty does the whole lookup; one result is kept, the others are
    // released. A failed lookup throws (log ends the process).
    View<ifc::ILogger> GetLogger() const {
        // Sequentially consistent, like the count in Use and the destructor's exchange: either
        // this load sees the sentinel, or the destructor sees this thread's Use.
        ifc::ILogger* const cached = logger.load(std::memory_order_seq_cst);
        if (cached == Released())
            return {};
        if (cached != nullptr)
            return View<ifc::ILogger>::Adopt(cached);
        return LookUp();
    }

    // One use of the platform logger, on one thread's stack: from before the cache is read until
    // the last call on the logger has returned. Costs a load of the phase and one uncontended
    // atomic add and subtract;
    // the uses of a thread form a chain through thread-local storage, so that the destructor can
    // tell its own thread's uses from the others'.
    class Use {
      public:
        explicit Use(const CxxLogger& owner) noexcept
            : owner(owner), phase(owner.phase.load(std::memory_order_seq_cst)), outer(innermost) {
            owner.uses[phase].fetch_add(1, std::memory_order_seq_cst);
            innermost = this;
        }
        ~Use() {
            innermost = outer;
            owner.uses[phase].fetch_sub(1, std::memory_order_release);
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        View<ifc::ILogger> GetLogger() const { return owner.GetLogger(); }

      private:
        friend class CxxLogger;

        static uint64_t HeldOnThisThread(const CxxLogger* owner, unsigned phase) noexcept {
            uint64_t held = 0;
            for (const Use* use = innermost; use != nullptr; use = use->outer)
                held += &use->owner == owner && use->phase == phase ? 1 : 0;
            return held;
        }

        // Calls in flight end within microseconds; yield first, then sleep a little.
        static void Pause(unsigned spins) noexcept {
            if (spins < 64) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }

        const CxxLogger& owner;
        const unsigned phase;
        const Use* const outer;
        // Initial-exec: one thread-pointer-relative access, no call, on the logging fast path.
        static thread_local const Use* innermost __attribute__((tls_model("initial-exec")));
    };

  private:
    // The first lookup, out of line: every later call takes the two tests above only.
    [[gnu::noinline]] View<ifc::ILogger> LookUp() const {
        const View<ifc::IProcess> process = GetProcess();
        BasePtr<ifc::ILogger, OwningPtrPolicy> root =
            process.template QueryInterfaceOrThrow<ifc::ILogger>();
        BasePtr<ifc::ILogger, OwningPtrPolicy> new_logger = GetNamedLogger(root.Get(), name);
        root.Reset();
        KELM_ASSERT(new_logger);

        ifc::ILogger* expected = nullptr;
        ifc::ILogger* winner;
        if (this->logger.compare_exchange_strong(
                expected, new_logger.Get(), std::memory_order_release, std::memory_order_acquire)) {
            winner = new_logger.Detach();  // the cache now owns this reference
        } else {
            new_logger.Reset();
            winner = expected;
            if (winner == Released())
                return {};
        }
        ifc::ILogger* const logger = winner;
        KELM_ASSERT(logger);
        return View<ifc::ILogger>::Adopt(logger);
    }

    static ifc::ILogger* Released() noexcept {
        static ifc::ILogger released{nullptr};
        return &released;
    }

    const char* const name;
    mutable std::atomic<ifc::ILogger*> logger;
    // The phase that a Use counts itself under, 0 or 1, and the uses in flight under each.
    mutable std::atomic<unsigned> phase;
    mutable std::atomic<uint64_t> uses[2];
};

template <class D>
thread_local const typename CxxLogger<D>::Use* CxxLogger<D>::Use::innermost = nullptr;

template <class D = void>
class LogMessage {
  public:
    class Stream : public std::ostream {
      public:
        // Collects bytes in a 64-byte inline area, then in heap blocks that double each time they
        // fill. When a block cannot grow the stream goes bad and drops the rest; what was
        // buffered is still written.
        class Buffer : public std::streambuf {
          public:
            Buffer() noexcept { this->setp(area.data(), area.data() + area.size()); }
            Buffer(const Buffer&) = delete;
            Buffer& operator=(const Buffer&) = delete;
            ~Buffer() override {
                if (this->pbase() != area.data())
                    std::free(this->pbase());
            }

            ArrayView<const char> GetAv() const noexcept {
                const std::ptrdiff_t ssize = this->pptr() - this->pbase();
                KELM_ASSERT(ssize >= 0);
                return ArrayView<const char>(this->pbase(), static_cast<size_t>(ssize));
            }

            bool IsInline() const noexcept { return this->pbase() == area.data(); }
            size_t AreaSize() const noexcept {
                return static_cast<size_t>(this->epptr() - this->pbase());
            }

          protected:
            int_type overflow(int_type ch) override {
                if (traits_type::eq_int_type(ch, traits_type::eof()))
                    return traits_type::eof();
                KELM_ASSERT(this->pptr() == nullptr || this->pptr() == this->epptr());
                char* const old_base = this->pbase();
                KELM_ASSERT(old_base < this->pptr());
                const int64_t old_size = this->pptr() - old_base;
                KELM_ASSERT(old_size > 0);
                int64_t new_size;
                if (__builtin_mul_overflow(old_size, int64_t{2}, &new_size)) {
                    return traits_type::eof();
                }
                const bool from_inline = old_base == area.data();
                auto* const mem = static_cast<char*>(
                    std::realloc(from_inline ? nullptr : old_base, static_cast<size_t>(new_size)));
                if (mem == nullptr)
                    return traits_type::eof();
                if (from_inline)
                    std::memcpy(mem, old_base, static_cast<size_t>(old_size));
                this->setp(mem, mem + new_size);
                for (int64_t left = old_size; left > 0;) {
                    const int step = left > INT_MAX ? INT_MAX : static_cast<int>(left);
                    this->pbump(step);
                    left -= step;
                }
                *this->pptr() = traits_type::to_char_type(ch);
                this->pbump(1);
                return traits_type::to_int_type(traits_type::to_char_type(ch));
            }

          private:
            std::array<char, 64> area;
        };

        // The base is built with no buffer (the member does not exist yet) and the member is
        // attached once it does.
        Stream() : std::ostream(nullptr) { this->rdbuf(&buffer); }
        ~Stream() override = default;

        const Buffer& GetBuffer() const noexcept { return buffer; }

      private:
        Buffer buffer;
    };

    LogMessage(View<ifc::ILogger> logger, LogLevel level) noexcept : logger(logger), level(level) {
        KELM_ASSERT(this->logger);
    }
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;

    ~LogMessage() {
        if (this->stream)
            WriteLog();
        KELM_ASSERT(!this->stream);
    }

    std::ostream& GetStream(View<ifc::IError> error) {
        KELM_ASSERT(!this->stream);
        this->error = error;
        return this->stream.emplace();
    }

    // Writes the collected bytes and closes the stream. A failure (repair or Write) is dropped.
    void WriteLog() noexcept {
        KELM_ASSERT(this->stream);
        try {
            const ArrayView<const char> av = stream->GetBuffer().GetAv();
            if (IsValidUtf8(av)) {
                Write(logger, level, StringView(av.data(), av.size()), error);
            } else {
                const String repaired = ToValidUtf8(av);
                Write(logger, level, StringView(repaired), error);
            }
        } catch (...) {
        }
        stream.reset();
    }

  private:
    View<ifc::ILogger> logger;
    LogLevel level;
    View<ifc::IError> error;
    std::optional<Stream> stream;
};

// The module logger of the system, for the tag "QuorinScript.TurboModule" (logging/Log.cpp).
extern CxxLogger<> turboModuleLogger;

}  // namespace kelm::detail
