// The framework error classes: the root BaseError and thirteen registered classes, all
// std::exceptions whose what() reads "[<error id>]: <message>". Each holds one reference to its
// runtime error (released when the exception is destroyed) and caches its what() text, built by
// the first what() call.
//
// An error object is constructed directly in the exception storage of the throw that raises it
// and caught by reference; the system never copies one (the copy constructor exists because a
// thrown type must have one).
//
// The classes' runtime calls reach the throw path through the call step; its bodies are in
// kelm/detail/error_throw-impl.h, which builds on this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "kelm/abi/interfaces.h"
#include "kelm/detail/base_array-impl.h"
#include "kelm/detail/call-impl.h"
#include "kelm/detail/format-impl.h"
#include "kelm/detail/ptr-impl.h"

namespace kelm::iface::com::tarsel::kelm::_kelm_ {

template <class D = void>
class BaseError;
template <class D = void>
class AbiBreakError;
template <class D = void>
class BadImplCastError;
template <class D = void>
class MalformedErrorError;
template <class D = void>
class NoSuchInterfaceError;
template <class D = void>
class OutOfMemoryError;
template <class D = void>
class ForeignError;
template <class D = void>
class ForeignInvalidArgumentError;
template <class D = void>
class ForeignLogicError;
template <class D = void>
class InvalidArgumentError;
template <class D = void>
class OutOfBoundsError;
template <class D = void>
class ForeignOutOfBoundsError;
template <class D = void>
class ForeignRuntimeError;
template <class D = void>
class RangeError;

}  // namespace kelm::iface::com::tarsel::kelm::_kelm_

namespace kelm::detail {

namespace ifc = ::kelm::iface::com::tarsel::kelm;
namespace errors = ::kelm::iface::com::tarsel::kelm::_kelm_;

// 32-bit FNV-1a over the bytes of a text, without a terminator.
constexpr uint32_t Fnv1a(const char* text, size_t size) noexcept {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(text[i]);
        hash *= 16777619u;
    }
    return hash;
}

constexpr bool TextEquals(const char* a, size_t a_size, const char* b, size_t b_size) noexcept {
    if (a_size != b_size)
        return false;
    for (size_t i = 0; i < a_size; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

// Per class: its parent, and for a registered class its 1-based list position, own id and id
// chain (own id, then each ancestor's id up to but not including BaseError, joined by commas).
template <class X>
struct ErrorTraits;

template <class D>
class ErrorImpl;

template <class D>
struct ErrorTraits<errors::BaseError<D>> {
    using Parent = ErrorImpl<D>;
    static constexpr size_t kPosition = 0;
};

#define KELM_REGISTERED_ERROR(Name, ParentName, Position, Chain) \
    template <class D>                                           \
    struct ErrorTraits<errors::Name<D>> {                        \
        using Parent = errors::ParentName<D>;                    \
        static constexpr size_t kPosition = Position;            \
        static constexpr char kId[] = "com.tarsel.kelm." #Name;  \
        static constexpr char kChain[] = Chain;                  \
        static constexpr size_t kIdSize = sizeof kId - 1;        \
        static constexpr size_t kChainSize = sizeof kChain - 1;  \
    };

#define KELM_ID(Name) "com.tarsel.kelm." #Name
KELM_REGISTERED_ERROR(AbiBreakError, BaseError, 1, KELM_ID(AbiBreakError))
KELM_REGISTERED_ERROR(BadImplCastError, BaseError, 2, KELM_ID(BadImplCastError))
KELM_REGISTERED_ERROR(MalformedErrorError, BaseError, 3, KELM_ID(MalformedErrorError))
KELM_REGISTERED_ERROR(NoSuchInterfaceError, BaseError, 4, KELM_ID(NoSuchInterfaceError))
KELM_REGISTERED_ERROR(OutOfMemoryError, BaseError, 5, KELM_ID(OutOfMemoryError))
KELM_REGISTERED_ERROR(ForeignError, BaseError, 6, KELM_ID(ForeignError))
KELM_REGISTERED_ERROR(ForeignInvalidArgumentError, BaseError, 7,
                      KELM_ID(ForeignInvalidArgumentError))
KELM_REGISTERED_ERROR(ForeignLogicError, BaseError, 8, KELM_ID(ForeignLogicError))
KELM_REGISTERED_ERROR(InvalidArgumentError, BaseError, 9, KELM_ID(InvalidArgumentError))
KELM_REGISTERED_ERROR(OutOfBoundsError, InvalidArgumentError, 10,
                      KELM_ID(OutOfBoundsError) "," KELM_ID(InvalidArgumentError))
KELM_REGISTERED_ERROR(ForeignOutOfBoundsError, OutOfBoundsError, 11,
                      KELM_ID(ForeignOutOfBoundsError) "," KELM_ID(OutOfBoundsError) "," KELM_ID(
                          InvalidArgumentError))
KELM_REGISTERED_ERROR(ForeignRuntimeError, BaseError, 12, KELM_ID(ForeignRuntimeError))
KELM_REGISTERED_ERROR(RangeError, InvalidArgumentError, 13,
                      KELM_ID(RangeError) "," KELM_ID(InvalidArgumentError))
#undef KELM_ID
#undef KELM_REGISTERED_ERROR

inline constexpr size_t kRegisteredErrorCount = 13;

// The chain a class must have: its own id, then its parent's chain (nothing for BaseError).
template <class X>
constexpr bool ChainIsConsistent() noexcept {
    using T = ErrorTraits<X>;
    using P = typename T::Parent;
    if (!TextEquals(T::kChain, T::kIdSize, T::kId, T::kIdSize))
        return false;
    if constexpr (ErrorTraits<P>::kPosition == 0) {
        return T::kChainSize == T::kIdSize;
    } else {
        using PT = ErrorTraits<P>;
        return T::kChainSize == T::kIdSize + 1 + PT::kChainSize && T::kChain[T::kIdSize] == ',' &&
               TextEquals(T::kChain + T::kIdSize + 1, PT::kChainSize, PT::kChain, PT::kChainSize);
    }
}

// Instantiated (as a private base of ErrorCrtp<X>) for every error class. For a registered class
// it checks the class's list data at compile time; the entries themselves are emitted together,
// in position order, by kelm/detail/error_lists.cpp, which every binary linking the client
// contains (the build forces it in), so a class's three entries share one position.
template <class X, class D>
class ForceErrorLinkerListEntries {
    static_assert(ErrorTraits<X>::kPosition >= 1 &&
                      ErrorTraits<X>::kPosition <= kRegisteredErrorCount,
                  "A registered error class has a list position from 1 to 13.");
    static_assert(ChainIsConsistent<X>(),
                  "An error class's id chain is its own id followed by its parent's chain.");
    static_assert(ErrorTraits<X>::kChainSize <= UINT16_MAX, "An id chain fits 16 bits.");
};

template <class D>
class ForceErrorLinkerListEntries<errors::BaseError<D>, void> {};

// The runtime error behind `error`, read through the call step. A failure leaves no storage.
inline String GetErrorId(ifc::IError* error) {
    String text;
    CallSlot<abi::kSlotGetErrorId>(error, text.abi());
    return text;
}

inline String GetErrorMessage(ifc::IError* error) {
    String text;
    CallSlot<abi::kSlotGetErrorMessage>(error, text.abi());
    return text;
}

inline BasePtr<ifc::IError, OwningPtrPolicy> CreateError(View<ifc::IProcess> process, StringView id,
                                                         StringView message) {
    const uintptr_t created = CallSlotValue<abi::kSlotCreateError>(
        process.Get(), id.data(), id.size(), message.data(), message.size());
    return BasePtr<ifc::IError, OwningPtrPolicy>::Adopt(reinterpret_cast<ifc::IError*>(created));
}

struct FromIdTag {};

template <class D>
class ErrorImpl : public virtual std::exception {
  public:
    // Takes over the reference; no runtime call, cannot fail.
    explicit ErrorImpl(BasePtr<ifc::IError, OwningPtrPolicy> error) noexcept
        : error(std::move(error)) {}
    // Asks the process object to create the runtime error behind a client-raised error; a failure
    // of either step propagates instead.
    ErrorImpl(StringView id, StringView message) : error(CreateError(GetProcess(), id, message)) {}
    ErrorImpl(FromIdTag, StringView id, StringView message) : ErrorImpl(id, message) {}
    ErrorImpl(const ErrorImpl& other) noexcept : std::exception(other), error(other.error) {}
    ErrorImpl& operator=(const ErrorImpl&) = delete;
    ~ErrorImpl() override = default;

    // "[<id>]: <message>" as the runtime error reports them, or "[error making error message]".
    // Built once; the pointer stays valid, and the text unchanged, for the life of the error.
    const char* what() const noexcept override;

  private:
    const BasePtr<ifc::IError, OwningPtrPolicy> error;  // never changes: read without the lock
    mutable std::mutex mutex;                           // guards text
    mutable String text;
};

template <class D>
const char* ErrorImpl<D>::what() const noexcept {
    std::unique_lock<std::mutex> lock(mutex);
    if (text.empty()) {
        String candidate;
        // No runtime call is made, and nothing formatted, while the lock is held; two first
        // calls that overlap may both build the text, and the first to store it wins.
        lock.unlock();
        try {
            const BasePtr<ifc::IError, OwningPtrPolicy> held(error);
            String id = GetErrorId(held.Get());
            String message = GetErrorMessage(held.Get());
            candidate = Format("[%s]: %s", id.c_str(), message.c_str());
        } catch (...) {
            // Fits the inline storage: no runtime call.
            String fallback;
            fallback.assign("[error making error message]");
            candidate = std::move(fallback);
        }
        lock.lock();
        if (text.empty())
            text = std::move(candidate);
    }
    return text.c_str();
}

template <class X>
class ErrorCrtp : public ErrorTraits<X>::Parent, private ForceErrorLinkerListEntries<X, void> {
    using Parent = typename ErrorTraits<X>::Parent;

  public:
    explicit ErrorCrtp(BasePtr<ifc::IError, OwningPtrPolicy> error) noexcept
        : Parent(std::move(error)) {}
    // A new runtime error with X's own id and `message`.
    explicit ErrorCrtp(StringView message)
        : Parent(FromIdTag{}, StringView(ErrorTraits<X>::kId, ErrorTraits<X>::kIdSize), message) {}

  protected:
    ErrorCrtp(FromIdTag, StringView id, StringView message) : Parent(FromIdTag{}, id, message) {}
};

}  // namespace kelm::detail

namespace kelm::iface::com::tarsel::kelm::_kelm_ {

#define KELM_ERROR_CLASS(Name)                               \
    template <class D>                                       \
    class Name : public ::kelm::detail::ErrorCrtp<Name<D>> { \
      public:                                                \
        using ::kelm::detail::ErrorCrtp<Name<D>>::ErrorCrtp; \
    };

// The root: what an error that fits no registered class becomes. No id of its own, no entry.
KELM_ERROR_CLASS(BaseError)
// The thirteen registered classes, parents before children.
KELM_ERROR_CLASS(AbiBreakError)
KELM_ERROR_CLASS(BadImplCastError)
KELM_ERROR_CLASS(MalformedErrorError)
KELM_ERROR_CLASS(NoSuchInterfaceError)
KELM_ERROR_CLASS(OutOfMemoryError)
KELM_ERROR_CLASS(ForeignError)
KELM_ERROR_CLASS(ForeignInvalidArgumentError)
KELM_ERROR_CLASS(ForeignLogicError)
KELM_ERROR_CLASS(InvalidArgumentError)
KELM_ERROR_CLASS(OutOfBoundsError)
KELM_ERROR_CLASS(ForeignOutOfBoundsError)
KELM_ERROR_CLASS(ForeignRuntimeError)
KELM_ERROR_CLASS(RangeError)
#undef KELM_ERROR_CLASS

}  // namespace kelm::iface::com::tarsel::kelm::_kelm_
