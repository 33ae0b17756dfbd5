// The typed array over the runtime's 32-byte array header, and String, its one instance in the
// system: up to 30 characters live inside the header; longer texts live in storage that only the
// runtime allocates, grows and frees. A String is always followed by one zero byte, is moved and
// never copied, and is used by one thread at a time. StringView and ArrayView are non-owning
// {pointer, length} views; texts pass to the runtime as such views, unterminated.
//
// A capacity change that the runtime refuses throws its error through ThrowIfError
// (kelm/detail/error_throw-fwd.h), and the rest of that path needs the error classes, which hold
// a String. So this header is the part of the array that the error classes build on;
// kelm/detail/array-impl.h adds the throw path and Format, and is the one to include.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "kelm/abi/array-inl.h"
#include "kelm/abi/array.h"
#include "kelm/detail/assert.h"
#include "kelm/detail/error_throw-fwd.h"
#include "kelm/detail/int_cast-inl.h"

namespace kelm::detail {

struct ArrayPolicyZ;
template <class T, class Policy>
class BaseArray;
using String = BaseArray<char, ArrayPolicyZ>;

class StringView {
  public:
    constexpr StringView() noexcept = default;
    constexpr StringView(const char* data, size_t size) noexcept : ptr(data), count(size) {}
    // A terminated text; its length is measured by its terminator.
    StringView(const char* text) noexcept : ptr(text), count(std::strlen(text)) {}  // NOLINT
    StringView(const String& text) noexcept;                                        // NOLINT

    constexpr const char* data() const noexcept { return ptr; }
    constexpr size_t size() const noexcept { return count; }
    constexpr bool empty() const noexcept { return count == 0; }
    constexpr const char* begin() const noexcept { return ptr; }
    constexpr const char* end() const noexcept { return ptr + count; }

  private:
    const char* ptr = nullptr;
    size_t count = 0;
};

template <class T>
class ArrayView {
  public:
    constexpr ArrayView() noexcept = default;
    constexpr ArrayView(T* data, size_t size) noexcept : ptr(data), count(size) {}
    // The range [begin, end), counted in whole elements.
    ArrayView(const void* begin, const void* end) noexcept
        : ptr(static_cast<T*>(const_cast<void*>(begin))),
          count(
              static_cast<size_t>(static_cast<const char*>(end) - static_cast<const char*>(begin)) /
              sizeof(T)) {}

    constexpr T* data() const noexcept { return ptr; }
    constexpr size_t size() const noexcept { return count; }
    constexpr T* begin() const noexcept { return ptr; }
    constexpr T* end() const noexcept { return ptr + count; }
    constexpr T& operator[](size_t i) const noexcept { return ptr[i]; }

  private:
    T* ptr = nullptr;
    size_t count = 0;
};

// The policy with one terminator element.
struct ArrayPolicyZ {
    static constexpr uint32_t kTerminators = 1;
};

// Type-erased accessors of an array header, each given the element schema.
template <class D = void>
class ArrayTe {
  public:
    abi::ArrayStorage Storage(KelmArraySchema schema) const noexcept {
        const auto stype = static_cast<abi::ArrayStorage>(KelmArrayGetStorage(&array, schema));
        using abi::ArrayStorage;
        KELM_ASSERT(stype == ArrayStorage::SMALL || stype == ArrayStorage::LARGE);
        return stype;
    }

    size_t Size(KelmArraySchema schema) const noexcept { return KelmArrayGetSize(&array, schema); }

    void* Data(KelmArraySchema schema) const noexcept {
        KELM_ASSERT(schema.elsz >= 1);
        void* const data = KelmArrayGetData(&array, schema);
        if (data == nullptr)
            KELM_ASSERT(this->Size(schema) == 0);
        return data;
    }

    static constexpr size_t SmallCapacityRaw(KelmArraySchema schema) noexcept {
        KELM_ASSERT(schema.elsz >= 1);
        const size_t pad = (size_t{1} << schema.log2_align) - 1;
        return pad + schema.elsz <= 31 ? (31 - pad) / schema.elsz : 0;
    }

    size_t CapacityRaw(KelmArraySchema schema) const noexcept {
        KELM_ASSERT(schema.elsz >= 1);
        if (Storage(schema) == abi::ArrayStorage::SMALL)
            return SmallCapacityRaw(schema);
        return static_cast<size_t>(array.word[2]) + schema.z;
    }

    // Elements, length and capacity (without terminators), read with one look at the storage kind.
    struct Extent {
        void* data;
        size_t size;
        size_t capacity;
        abi::ArrayStorage storage;
    };
    Extent GetExtent(KelmArraySchema schema) const noexcept {
        const abi::ArrayStorage storage = Storage(schema);
        if (storage == abi::ArrayStorage::SMALL) {
            return {Data(schema),
                    static_cast<size_t>(*reinterpret_cast<const unsigned char*>(&array) >> 1),
                    SmallCapacityRaw(schema) - schema.z, storage};
        }
        return {reinterpret_cast<void*>(static_cast<uintptr_t>(array.word[1])),
                static_cast<size_t>(array.word[0] >> 1), static_cast<size_t>(array.word[2]),
                storage};
    }

    size_t Capacity(KelmArraySchema schema) const noexcept {
        const size_t raw_capacity = CapacityRaw(schema);
        KELM_ASSERT(raw_capacity >= schema.z);
        return raw_capacity - schema.z;
    }

    static constexpr size_t MaxSize(KelmArraySchema schema) noexcept {
        size_t max = SIZE_MAX >> 1;
        const size_t by_bytes = static_cast<size_t>(INT64_MAX) / schema.elsz - schema.z;
        if (by_bytes < max)
            max = by_bytes;
        if (static_cast<size_t>(INT32_MAX) < max)
            max = INT32_MAX;
        return max;
    }

  protected:
    KelmAbiArray array;
};

template <class T, class Policy>
constexpr KelmArraySchema MakeArraySchema() noexcept {
    size_t log2 = 0;
    while ((size_t{1} << log2) != alignof(T))
        ++log2;
    KelmArraySchema schema{};
    schema.elsz = sizeof(T);
    schema.log2_align = IntCastAssume<uint8_t>(log2) & 7u;
    schema.is_char = std::is_same_v<std::remove_cv_t<T>, char> ? 1 : 0;
    schema.trivial = std::is_trivially_destructible_v<T> ? 1 : 0;
    schema.z = Policy::kTerminators;
    schema.reserved = 0;
    return schema;
}

// An array of T over the runtime's header: one KelmAbiArray and nothing else. The client's arrays
// have no element function (null, user word 0), so T must need no per-element work.
template <class T, class Policy>
class BaseArray : private ArrayTe<> {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "BaseArray holds only elements that need no construction or destruction.");
    static_assert(Policy::kTerminators <= 1, "An array has at most one terminator element.");

  public:
    static constexpr KelmArraySchema kSchema = MakeArraySchema<T, Policy>();
    static constexpr uint32_t kSchemaRaw = KelmArraySchemaRaw(kSchema);
    static constexpr size_t z = Policy::kTerminators;

    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    BaseArray() noexcept { Init(); }
    BaseArray(BaseArray&& other) noexcept : ArrayTe<>() {
        array = other.array;
        other.Init();
    }
    BaseArray(const BaseArray&) = delete;
    BaseArray& operator=(const BaseArray&) = delete;
    ~BaseArray() { Destroy(); }

    // The source's header (and with a LARGE source its storage) changes hands; the source is
    // left empty and SMALL.
    BaseArray& operator=(BaseArray&& other) noexcept {
        if (this == &other)
            return *this;
        Destroy();
        array = other.array;
        other.Init();
        return *this;
    }

    size_t size() const noexcept { return Size(kSchema); }
    bool empty() const noexcept { return size() == 0; }
    size_t capacity() const noexcept { return Capacity(kSchema); }
    T* data() noexcept { return static_cast<T*>(Data(kSchema)); }
    const T* data() const noexcept { return static_cast<const T*>(Data(kSchema)); }
    const T* c_str() const noexcept { return data(); }
    const T* cbegin() const noexcept { return data(); }
    const T* cend() const noexcept { return data() + size(); }
    KelmAbiArray* abi() noexcept { return &array; }

    void reserve(size_t n) {
        if (capacity() < n)
            ChangeCapacity(n, nullptr);
    }

    // Added elements hold whatever the storage held there.
    void resize(size_t n) {
        const size_t old_size = size();
        if (n < old_size) {
            erase(cbegin() + n, cend());
        } else if (n > old_size) {
            const size_t count = n - old_size;
            OpenHole(old_size, count, [count](T*) { return count; });
        }
    }

    T* erase(const T* first, const T* last) noexcept {
        KELM_ASSERT(this->cbegin() <= first);
        KELM_ASSERT(first <= last);
        KELM_ASSERT(last <= this->cend());
        const size_t offset = static_cast<size_t>(first - cbegin());
        const size_t n = static_cast<size_t>(last - first);
        if (n == 0)
            return data() + offset;
        const size_t old_size = size();
        T* const base = data();
        std::memmove(base + offset, base + offset + n, (old_size + z - offset - n) * sizeof(T));
        SetSize(old_size - n);
        return base + offset;
    }

    void clear() noexcept { erase(cbegin(), cend()); }

    void insert(size_t pos, StringView view) {
        static_assert(std::is_same_v<T, char>, "insert of a text is for char arrays.");
        if (pos > size())
            throw std::out_of_range("index out of range");
        if (Aliases(view)) {
            // The view lies in this array's own text, which the insertion moves.
            BaseArray copy;
            copy.insert(0, view);
            insert(pos, StringView(copy.data(), copy.size()));
            return;
        }
        if (view.empty())
            return;
        OpenHole(pos, view.size(), [view](T* start) {
            std::memcpy(start, view.data(), view.size());
            return view.size();
        });
    }

    // With room at the end the text is copied straight after the last element; only an append
    // that needs more capacity takes insert's way (and its capacity request). The view may lie in
    // this text: nothing moves, and the copy lands beyond it.
    void append(StringView view) {
        static_assert(std::is_same_v<T, char>, "append of a text is for char arrays.");
        const Extent extent = GetExtent(kSchema);
        if (view.size() <= extent.capacity - extent.size) {
            T* const end = static_cast<T*>(extent.data) + extent.size;
            if (!view.empty())
                std::memcpy(end, view.data(), view.size());
            if constexpr (z > 0)
                end[view.size()] = T{};
            SetSize(extent.size + view.size(), extent.storage);
            return;
        }
        insert(extent.size, view);
    }

    // Appends piece after piece, as append does and with the same capacity requests, but keeps
    // the end and the room left aside between pieces: the header (length and terminator) is
    // written before a piece that needs more room and once more when the appender goes. Until
    // then the array is not to be used otherwise. Pieces must not lie in the array's own text.
    class Appender {
      public:
        explicit Appender(BaseArray& target) noexcept : target(target) { Load(); }
        ~Appender() { Store(); }
        Appender(const Appender&) = delete;
        Appender& operator=(const Appender&) = delete;

        void append(StringView view) {
            if (view.size() <= room) {
                if (!view.empty())
                    std::memcpy(end, view.data(), view.size());
                end += view.size();
                room -= view.size();
                return;
            }
            Store();
            target.append(view);
            Load();
        }

      private:
        void Load() noexcept {
            const Extent extent = target.GetExtent(kSchema);
            begin = static_cast<T*>(extent.data);
            end = begin + extent.size;
            room = extent.capacity - extent.size;
            storage = extent.storage;
        }
        void Store() noexcept {
            if constexpr (z > 0)
                *end = T{};
            target.SetSize(static_cast<size_t>(end - begin), storage);
        }

        BaseArray& target;
        T* begin = nullptr;
        T* end = nullptr;
        size_t room = 0;
        abi::ArrayStorage storage = abi::ArrayStorage::SMALL;
    };

    void assign(StringView view) {
        if (Aliases(view)) {
            BaseArray copy;
            copy.insert(0, view);
            clear();
            insert(0, StringView(copy.data(), copy.size()));
            return;
        }
        clear();
        insert(0, view);
    }
    void assign(const char* text) { assign(StringView(text)); }

    // Opens a gap of `count` elements at `pos` and lets `fill` (given the gap's start) write at
    // most `count` of them; returns after closing what the fill left unwritten. Should the fill
    // throw, the array is as it was (apart from capacity) and the exception propagates.
    template <class Fill>
    void OpenHole(size_t pos, size_t count, Fill&& fill) {
        const size_t size = this->size();
        KELM_ASSERT(pos <= size);
        const size_t desired_size = CheckedAdd(size, count);
        HoleDescriptor hole{pos, count, false};
        if (this->capacity() < desired_size)
            ChangeCapacity(desired_size, &hole);
        KELM_ASSERT(this->capacity() >= desired_size);
        T* const start = data() + pos;
        T* const end = data() + size + z;
        const size_t tail = static_cast<size_t>(end - start);
        if (!hole.opened)
            std::memmove(start + count, start, tail * sizeof(T));
        size_t written = 0;
        try {
            written = fill(start);
        } catch (...) {
            std::memmove(start, start + count, tail * sizeof(T));
            throw;
        }
        const size_t initial_hole_size = count;
        const size_t final_hole_size = written;
        KELM_ASSERT(final_hole_size <= initial_hole_size);
        const size_t rest = count - written;
        if (rest > 0)
            std::memmove(start + count - rest, start + count, tail * sizeof(T));
        SetSize(desired_size - rest);
    }

  private:
    void Init() noexcept { std::memset(&array, 0, sizeof array); }

    bool Aliases(StringView view) const noexcept {
        const std::less_equal<const char*> le;
        const std::less<const char*> lt;
        return le(cbegin(), view.data()) && lt(view.data(), cend());
    }

    // Header update after a change of length, for the storage kind found now.
    void SetSize(size_t length) noexcept { SetSize(length, Storage(kSchema)); }
    void SetSize(size_t length, abi::ArrayStorage storage) noexcept {
        if (storage == abi::ArrayStorage::SMALL) {
            *reinterpret_cast<unsigned char*>(&array) = IntCastAssume<uint8_t>(length << 1 | 0);
        } else {
            array.word[0] = uint64_t{length} << 1 | 1u;
        }
    }

    void ChangeCapacity(size_t new_capacity, HoleDescriptor* hole) {
        if (!(new_capacity < MaxSize(kSchema)))
            throw std::length_error("");
        ThrowIfError(
            KelmArrayChangeCapacity(&array, kSchemaRaw, nullptr, 0, new_capacity, hole, 0));
    }

    void Destroy() noexcept {
        // kSchema.trivial is set (see the static_assert), so no element function runs.
        if (Storage(kSchema) == abi::ArrayStorage::LARGE)
            KelmArrayFinishDestroy(&array, kSchemaRaw);
    }
};

static_assert(String::kSchemaRaw == 0x380001u, "a String's schema is 0x380001");
static_assert(sizeof(String) == 32, "a String is one 32-byte array header");
static_assert(ArrayTe<>::SmallCapacityRaw(String::kSchema) == 31 &&
                  ArrayTe<>::MaxSize(String::kSchema) == 2147483647u,
              "a SMALL String holds 30 characters; a String at most INT32_MAX");

inline StringView::StringView(const String& text) noexcept : ptr(text.data()), count(text.size()) {}

}  // namespace kelm::detail
