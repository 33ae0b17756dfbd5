// The framework error classes: the root BaseError and the registered classes, all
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

#include <array>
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

// The registered classes, each with its parent, in list order: a class's 1-based place here is
// its position in each of the three error linker lists (kelm/detail/error_lists.cpp), whose
// entries are its id's hash, its id chain and its throw handler. The runtime's error search reads
// those bytes, so the order, the names and the parents are the runtime's ABI. A parent comes
// before its children. This header expands the list into the classes' declarations, positions,
// traits and definitions.
#define KELM_REGISTERED_ERROR_CLASSES(X)         \
    X(AbiBreakError, BaseError)                  \
    X(BadImplCastError, BaseError)               \
    X(MalformedErrorError, BaseError)            \
    X(NoSuchInterfaceError, BaseError)           \
    X(OutOfMemoryError, BaseError)               \
    X(ForeignError, BaseError)                   \
    X(ForeignInvalidArgumentError, BaseError)    \
    X(ForeignLogicError, BaseError)              \
    X(InvalidArgumentError, BaseError)           \
    X(OutOfBoundsError, InvalidArgumentError)    \
    X(ForeignOutOfBoundsError, OutOfBoundsError) \
    X(ForeignRuntimeError, BaseError)            \
    X(RangeError, InvalidArgumentError)

namespace kelm::iface::com::tarsel::kelm::_kelm_ {

template <class D = void>
class BaseError;
#define KELM_DECLARE_ERROR_CLASS(Name, ParentName) \
    template <class D = void>                      \
    class Name;
KELM_REGISTERED_ERROR_CLASSES(KELM_DECLARE_ERROR_CLASS)
#undef KELM_DECLARE_ERROR_CLASS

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

// The list positions: kUnregistered (0) for BaseError, then k<Name> for each registered class.
#define KELM_ERROR_POSITION(Name, ParentName) k##Name,
enum class ErrorPosition : size_t {
    kUnregistered,
    KELM_REGISTERED_ERROR_CLASSES(KELM_ERROR_POSITION) kEnd
};
#undef KELM_ERROR_POSITION

inline constexpr size_t kRegisteredErrorCount = static_cast<size_t>(ErrorPosition::kEnd) - 1;

// `id` followed by a comma and `inherited`, or `id` alone when `inherited` is empty; both are
// given, and the result is stored, with a terminating zero byte.
template <size_t N, size_t M>
constexpr std::array<char, N + (M > 1 ? M : 0)> JoinIdChain(
    const char (&id)[N], const std::array<char, M>& inherited) noexcept {
    std::array<char, N + (M > 1 ? M : 0)> chain{};
    size_t at = 0;
    for (size_t i = 0; i + 1 < N; ++i)
        chain[at++] = id[i];
    if (M > 1) {
        chain[at++] = ',';
        for (size_t i = 0; i + 1 < M; ++i)
            chain[at++] = inherited[i];
    }
    return chain;
}

// Per class: its parent, its list position and its id chain; for a registered class also its own
// id. A chain is the class's own id, then each ancestor's id up to but not including BaseError,
// joined by commas; BaseError, which has no id, has an empty one.
template <class X>
struct ErrorTraits;

template <class D>
class ErrorImpl;

template <class D>
struct ErrorTraits<errors::BaseError<D>> {
    using Parent = ErrorImpl<D>;
    static constexpr size_t kPosition = static_cast<size_t>(ErrorPosition::kUnregistered);
    static constexpr std::array<char, 1> kChain{};
};

// The registered class at each position.
template <size_t Position, class D = void>
struct RegisteredErrorAt;

#define KELM_ERROR_TRAITS(Name, ParentName)                                              \
    template <class D>                                                                   \
    struct ErrorTraits<errors::Name<D>> {                                                \
        using Parent = errors::ParentName<D>;                                            \
        static constexpr size_t kPosition = static_cast<size_t>(ErrorPosition::k##Name); \
        static constexpr char kId[] = "com.tarsel.kelm." #Name;                          \
        static constexpr size_t kIdSize = sizeof kId - 1;                                \
        static constexpr auto kChain = JoinIdChain(kId, ErrorTraits<Parent>::kChain);    \
        static constexpr size_t kChainSize = kChain.size() - 1;                          \
    };                                                                                   \
    template <class D>                                                                   \
    struct RegisteredErrorAt<static_cast<size_t>(ErrorPosition::k##Name), D> {           \
        using Type = errors::Name<D>;                                                    \
    };
KELM_REGISTERED_ERROR_CLASSES(KELM_ERROR_TRAITS)
#undef KELM_ERROR_TRAITS

// Instantiated (as a private base of ErrorCrtp<X>) for every error class. For a registered class
// it checks the class's list data at compile time; the entries themselves are emitted together,
// in position order, by kelm/detail/error_lists.cpp, which every binary linking the client
// contains (the build forces it in), so a class's three entries share one position.
template <class X, class D>
class ForceErrorLinkerListEntries {
    static_assert(ErrorTraits<X>::kPosition >= 1 &&
                      ErrorTraits<X>::kPosition <= kRegisteredErrorCount,
                  "A registered error class has a list position from 1 to the class count.");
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
#define KELM_DEFINE_ERROR_CLASS(Name, ParentName) KELM_ERROR_CLASS(Name)
KELM_REGISTERED_ERROR_CLASSES(KELM_DEFINE_ERROR_CLASS)
#undef KELM_DEFINE_ERROR_CLASS
#undef KELM_ERROR_CLASS

}  // namespace kelm::iface::com::tarsel::kelm::_kelm_

#undef KELM_REGISTERED_ERROR_CLASSES
