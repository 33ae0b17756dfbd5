// Pointers to the component runtime's reference-counted objects: BasePtr<T, OwningPtrPolicy> holds
// one counted reference, View<T> (BasePtr<T, ViewPtrPolicy>) holds none. Also the process object
// (GetProcess), the one root object from which loggers and client-made errors come.
//
// A BasePtr is not synchronised: each one is used by one thread at a time.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "kelm/abi/interfaces.h"
#include "kelm/detail/assert.h"

namespace kelm::detail {

namespace ifc = ::kelm::iface::com::tarsel::kelm;

struct OwningPtrPolicy {
    static constexpr bool kOwning = true;
};
struct ViewPtrPolicy {
    static constexpr bool kOwning = false;
};

template <class T, class Policy>
class BasePtr;

template <class T>
using View = BasePtr<T, ViewPtrPolicy>;

template <class T, class Policy>
class BasePtr {
  public:
    static constexpr bool kOwning = Policy::kOwning;

    constexpr BasePtr() noexcept = default;

    // Wraps `p` without AddRef: an owning pointer takes over a reference the runtime counted
    // for the caller.
    static BasePtr Adopt(T* p) noexcept {
        BasePtr result;
        result.ptr = p;
        return result;
    }

    BasePtr(const BasePtr& other) noexcept : ptr(other.ptr) {
        if constexpr (kOwning) {
            if (ptr != nullptr)
                AddRef(ptr);
        }
    }

    BasePtr& operator=(const BasePtr& other) noexcept {
        if (this == &other)
            return *this;
        if constexpr (kOwning) {
            BasePtr copy(other);
            Reset();
            ptr = copy.Detach();
        } else {
            ptr = other.ptr;
        }
        return *this;
    }

    BasePtr(BasePtr&& other) noexcept { CommonMoveCtor(std::move(other)); }

    BasePtr& operator=(BasePtr&& other) noexcept {
        if (this == &other)
            return *this;
        if constexpr (kOwning) {
            Reset();
        } else {
            ptr = nullptr;
        }
        CommonMoveCtor(std::move(other));
        return *this;
    }

    ~BasePtr() {
        if constexpr (kOwning) {
            if (ptr != nullptr)
                Release(ptr);
        }
    }

    T* Get() const noexcept { return ptr; }
    explicit operator bool() const noexcept { return ptr != nullptr; }
    bool operator!() const noexcept { return ptr == nullptr; }

    // Release (if non-null), then null.
    void Reset() noexcept {
        static_assert(kOwning, "Reset releases a reference; a view holds none.");
        if (ptr != nullptr) {
            T* const p = std::exchange(ptr, nullptr);
            Release(p);
        }
    }

    // Hands the reference to the caller and becomes null.
    [[nodiscard]] T* Detach() noexcept {
        static_assert(kOwning, "Detach hands over a reference; a view holds none.");
        return std::exchange(ptr, nullptr);
    }

    // Another interface of the same object, asked for by the id in InterfaceTraits<T2>.
    // TryQueryInterface answers null when the object does not serve it, QueryInterfaceOrThrow
    // throws NoSuchInterfaceError instead; an error from the runtime throws its class. Defined
    // in kelm/log-inl.h, beside the traits of ILogger, the one interface asked for.
    template <class T2>
    BasePtr<T2, OwningPtrPolicy> TryQueryInterface() const;
    template <class T2>
    BasePtr<T2, OwningPtrPolicy> QueryInterfaceOrThrow() const;

  private:
    void CommonMoveCtor(BasePtr&& other) noexcept {
        KELM_ASSERT(!*this);
        ptr = std::exchange(other.ptr, nullptr);
    }

    // Slots 0 and 1 of every table; their results are not read.
    static void AddRef(T* p) noexcept {
        reinterpret_cast<uint32_t (*)(T*)>(p->vtable[abi::kSlotAddRef])(p);
    }
    static void Release(T* p) noexcept {
        reinterpret_cast<uint32_t (*)(T*)>(p->vtable[abi::kSlotRelease])(p);
    }

    T* ptr = nullptr;
};

static_assert(sizeof(BasePtr<ifc::IError, OwningPtrPolicy>) == sizeof(void*) &&
                  sizeof(View<ifc::ILogger>) == sizeof(void*),
              "a BasePtr is exactly one pointer");

// Thrown when the runtime does not serve this client's ABI.
template <class D>
class ProcessAbiMismatchErrorT : public virtual std::runtime_error {
  public:
    ProcessAbiMismatchErrorT() : std::runtime_error("KELM ABI mismatch") {}
    ~ProcessAbiMismatchErrorT() override = default;
};

// The process object: fetched by the first successful call, then held for the life of the
// process (never counted). Concurrent first calls are serialised by the static's guarded
// initialisation; a failed fetch leaves it unset, so the next call asks the runtime again.
inline View<ifc::IProcess> GetProcess() {
    static const View<ifc::IProcess> process = [] {
        ifc::IProcess* const p = KelmGetProcessObject(abi::kProcessAbiIdentifier);
        if (p == nullptr)
            throw ProcessAbiMismatchErrorT<void>();
        return View<ifc::IProcess>::Adopt(p);
    }();
    return process;
}

}  // namespace kelm::detail
