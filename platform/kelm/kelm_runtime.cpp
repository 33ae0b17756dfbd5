// Stand-in for the platform's component runtime libkelm.so: the same C interface, written from what
// its client expects, with the test-control interface of KelmTestControl.h beside it.
//
// Objects are a pointer to a table of C function pointers followed by the stand-in's own state.
// Their memory is kept after the last release (until KelmTestReset) so that a call on a released
// object is caught here, reported and ends the process, instead of reading freed memory.
// Process-wide state is allocated once and never freed: clients release their objects from
// static destructors that may run after this library's own.

#include "KelmTestControl.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// C linkage keeps the exported names unmangled so that clients can look them up as plain C
// symbols, and default visibility exports them even when the library is built with hidden
// visibility.
#define KELM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Slot = void (*)();

// What a logger call keeps is allocated with malloc, not operator new, so that tests counting
// the client's heap allocations do not see the runtime's own.
[[noreturn]] void Die(const char* what);

// Has no state of its own, so memory taken through one instance can be freed through another. That
// is what the two comparison operators promise to the containers.
template <class T>
struct Mallocator {
    using value_type = T;
    Mallocator() noexcept = default;
    // Containers rebind their allocator to internal types, such as a deque's block map, and need
    // this conversion to do it.
    template <class U>
    Mallocator(const Mallocator<U>&) noexcept {}  // NOLINT
    T* allocate(size_t n) {
        if (void* p = std::malloc(n * sizeof(T)))
            return static_cast<T*>(p);
        // Ends the process instead of throwing, because the callers sit behind C function
        // pointers.
        Die("out of memory");
    }
    void deallocate(T* p, size_t) noexcept { std::free(p); }
    template <class U>
    bool operator==(const Mallocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const Mallocator<U>&) const noexcept {
        return false;
    }
};
using RtString = std::basic_string<char, std::char_traits<char>, Mallocator<char>>;

// The table pointer must stay the first member, since clients find the functions through the first
// word. The state hangs behind a second pointer, so it can change without touching what clients
// see.
struct Object {
    const Slot* vtable;  // what the client sees: the first word of the object
    struct Impl* impl;
};

// Result of calls that yield a value or an error. When error is set, value is 0. Both being zero
// is a valid answer as well: QueryInterface uses it for an interface the object does not have.
struct Pair {
    uintptr_t value;
    Object* error;
};

// index_offset is the list position plus one, so that 0 can mean no match.
struct SearchResult {
    size_t index_offset;
    Object* error;
};

// Header of 32 bytes with two layouts, told apart by the lowest bit of the first byte. SMALL: the
// bit is clear, that byte holds size times two, and the elements lie inside the header. LARGE:
// word 0 is size times two plus one, word 1 the storage address, word 2 the capacity without
// terminator, word 3 the cookie. Testing byte 0 for a bit of word 0 relies on little-endian order.
struct Array {
    uint64_t word[4];
};

// A gap of count elements wanted before position. opened is set only when the gap was really made
// during the copy; otherwise it is left as the caller had it.
struct Hole {
    size_t position;
    size_t count;
    bool opened;
};

// One class as the client lists it: chain holds the class's own id, then its ancestors, separated
// by commas. chain_size leaves out the terminator. The attributes keep the layout at 16 bytes
// while allowing entries at addresses aligned to only 4.
struct __attribute__((packed, aligned(4))) Description {
    const char* chain;
    uint16_t chain_size;
    uint16_t id_size;
    uint32_t reserved;
};
static_assert(sizeof(Description) == 16, "description entries are 16 bytes");

struct Impl {
    KelmTestObjectKind kind;
    // AddRef and Release count their calls on such an object but leave refs alone, so it never
    // looks released.
    bool permanent = false;
    // Starts at 1, the reference that the creating call hands to its caller. Zero or less marks a
    // released object.
    std::atomic<int64_t> refs{1};
    // Totals of calls, unlike refs; they go on counting for permanent objects too.
    std::atomic<uint64_t> add_refs{0};
    std::atomic<uint64_t> releases{0};
    RtString tag;                    // loggers
    std::vector<std::string> chain;  // errors: own id, then ancestors
    std::string message;             // errors
};

constexpr uint32_t kProcessAbi = 0xa27169e6u;
constexpr uint32_t kLoggerIdentifier = 0xd5dfbba4u;
constexpr char kLoggerId[] = "com.tarsel.kelm.ILogger";
// Marks storage that came from this library's allocations and may therefore be given to free.
constexpr uint64_t kLargeCookie = 0x6b656c6d53746f72ull;  // word 3 of LARGE arrays made here

// times is 0 when the fault is off, positive for that many more hits, and negative for a fault
// that stays on. It is atomic so that TakeFault needs no lock, while the two texts are guarded by
// State::mutex.
struct FaultState {
    std::atomic<int32_t> times{0};
    std::string id;
    std::string message;
};

// Indexed by KelmTestFault, so the order has to follow that enum. An entry left out would compile
// as a null pointer, which ResetFaultTexts would then append to a std::string.
const char* const kFaultNames[KELM_FAULT_COUNT] = {
    "KelmGetProcessObject",
    "QueryInterface",
    "QueryInterface",
    "GetNamedLogger",
    "GetNamedLogger",
    "IsEnabled",
    "Write",
    "CreateError",
    "GetErrorId",
    "GetErrorMessage",
    "KelmArrayChangeCapacity",
    "KelmErrorSearch",
};

struct Line {
    RtString tag;
    uint8_t level;
    RtString text;
    // Only the address is kept, without a reference, so the error may already be released when a
    // test reads the line.
    const void* attached = nullptr;  // the error handed to Write with the text
};

struct Counters {
    std::atomic<uint64_t> process_fetches{0}, query_interface{0}, get_named_logger{0},
        is_enabled{0}, write{0}, create_error{0}, get_error_id{0}, get_error_message{0},
        error_search{0}, change_capacity{0}, finish_destroy{0}, add_ref{0}, release{0},
        process_add_ref{0}, process_release{0};
};

// Makes a set number of callers meet at one point, so that a test can force them to race from
// there. It works once per Set: the meeting that completes switches it off again.
struct Rendezvous {
    std::mutex mutex;
    std::condition_variable arrived;
    unsigned expected = 0;  // callers that must meet; 0 = off
    unsigned waiting = 0;
    uint64_t generation = 0;

    void Meet() {
        std::unique_lock<std::mutex> lock(mutex);
        if (expected == 0)
            return;
        // Waiting for the generation to change, not for a count, lets spurious wake-ups be ignored
        // and lets Set free callers of an earlier arrangement.
        const uint64_t mine = generation;
        // With expected at 2, the first caller makes waiting 1 and sleeps; the second makes it 2,
        // clears both numbers, raises the generation and wakes the first.
        if (++waiting >= expected) {
            expected = 0;
            waiting = 0;
            ++generation;
            arrived.notify_all();
            return;
        }
        // The time limit lets a lone caller go on after ten seconds instead of hanging the test
        // when its partners never come.
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return generation != mine; });
    }
    void Set(unsigned callers) {
        std::lock_guard<std::mutex> lock(mutex);
        expected = callers;
        waiting = 0;
        // Frees callers still waiting under the previous setting, also when callers is 0 and the
        // point is being switched off.
        ++generation;
        arrived.notify_all();
    }
};

// Holds the calls of one point while closed (see KelmTestCloseGate).
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    // Callers inside Pass at this moment; peak is the highest value of it since the last Close.
    unsigned held = 0;
    unsigned peak = 0;
    uint64_t openings = 0;

    void Pass() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!closed)
            return;
        // Waits for a new opening, not for closed to become false. If the gate is opened and
        // closed again before this thread runs, it still leaves.
        const uint64_t mine = openings;
        peak = std::max(peak, ++held);
        // Tells Await that one more caller has arrived; the same variable also carries the news of
        // an opening.
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return openings != mine; });
        --held;
        changed.notify_all();
    }
    void Close() {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        // Callers that have not yet left after an earlier opening still count as held, so the new
        // peak starts from them and not from 0.
        peak = held;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        closed = false;
        ++openings;
        changed.notify_all();
    }
    // Returns true once that many callers are held at the same time, or false when timeout_ms runs
    // out first. Callers that passed while the gate was open do not count.
    bool Await(unsigned callers, unsigned timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [&] { return held >= callers; });
    }
    unsigned Peak() {
        std::lock_guard<std::mutex> lock(mutex);
        return peak;
    }
};

struct State {
    std::mutex mutex;  // guards lines, objects, fault texts, last_request, journal
    // Appending to a deque does not move its existing elements, so the text pointers given out by
    // KelmTestGetLogLine survive later writes until the lines are cleared.
    std::deque<Line, Mallocator<Line>> lines;
    // Holds released objects too, keyed by address, until KelmTestReset deletes them.
    std::unordered_map<const void*, Object*> objects;
    FaultState faults[KELM_FAULT_COUNT];
    std::atomic<bool> enabled[256];
    std::atomic<bool> echo{true};
    std::atomic<bool> exact_growth{false};
    std::atomic<bool> open_holes{false};
    // Negative lets KelmErrorSearch really search; any other value is returned as its answer.
    std::atomic<int64_t> search_answer{-1};
    Counters counters;
    Rendezvous rendezvous[KELM_RENDEZVOUS_COUNT];
    Gate gates[KELM_GATE_COUNT];
    std::atomic<uint64_t> enabled_answer_bits{0};
    std::atomic<bool> journal_on{false};
    std::vector<KelmTestEvent, Mallocator<KelmTestEvent>> journal;
    // The live counts go by objects whose last reference is not yet gone, and by arrays with
    // allocated storage. outstanding adds up the references on all objects that are not permanent,
    // so a client that released everything brings it back to 0.
    std::atomic<int64_t> live_errors{0}, live_loggers{0}, live_arrays{0}, outstanding{0};
    bool has_request = false;
    KelmTestCapacityRequest last_request{};
    Object* process = nullptr;
    Object* root_logger = nullptr;

    State() {
        // Before C++20 a default-constructed atomic holds no defined value, so each of the 256
        // levels is set explicitly.
        for (auto& e : enabled)
            e.store(true);
        ResetFaultTexts();
    }
    // Takes no lock itself: the constructor runs before the state is shared, and KelmTestReset
    // holds the mutex around the call.
    void ResetFaultTexts() {
        for (int i = 0; i < KELM_FAULT_COUNT; ++i) {
            faults[i].id = i == KELM_FAULT_CHANGE_CAPACITY_ERROR
                               ? "com.tarsel.kelm.OutOfMemoryError"
                               : "com.tarsel.kelm.ForeignRuntimeError";
            faults[i].message = std::string("stand-in fault: ") + kFaultNames[i];
        }
    }
};

State& S();

[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "kelm stand-in: %s\n", what);
    std::abort();
}

// Entry check of the object calls: ends the process on a null or released object and otherwise
// returns its state. It can read the count of a released object only because that memory is kept.
Impl& Checked(const Object* o, const char* call) {
    if (o == nullptr || o->impl == nullptr)
        Die(call);
    if (o->impl->refs.load() <= 0) {
        std::fprintf(stderr, "kelm stand-in: %s called on a released object\n", call);
        std::abort();
    }
    return *o->impl;
}

// Takes State::mutex, which is not recursive. Nothing that creates an object, an error included,
// may therefore run while the mutex is held.
Object* Register(const Slot* table, Impl* impl) {
    auto* o = new Object{table, impl};
    std::lock_guard<std::mutex> lock(S().mutex);
    S().objects.emplace(o, o);
    return o;
}

void Record(KelmTestEventKind kind, const Object* o, int64_t references) {
    // Checked before locking, so that reference counting does not contend for the mutex while the
    // journal is off.
    if (!S().journal_on.load())
        return;
    std::lock_guard<std::mutex> lock(S().mutex);
    S().journal.push_back(KelmTestEvent{kind, o, references});
}

uint32_t AddRef(Object* o) {
    Impl& i = Checked(o, "AddRef");
    S().counters.add_ref++;
    if (i.kind == KELM_OBJECT_PROCESS)
        S().counters.process_add_ref++;
    i.add_refs++;
    // Leaves before outstanding and the journal are touched, so permanent objects appear in
    // neither. Release does the same, which keeps the two balanced.
    if (i.permanent)
        return static_cast<uint32_t>(i.refs.load());
    S().outstanding++;
    const int64_t now = ++i.refs;
    Record(KELM_EVENT_ADD_REF, o, now);
    return static_cast<uint32_t>(now);
}

uint32_t Release(Object* o) {
    Impl& i = Checked(o, "Release");
    S().counters.release++;
    if (i.kind == KELM_OBJECT_PROCESS)
        S().counters.process_release++;
    i.releases++;
    if (i.permanent) {
        // The process object and the root logger are never freed; a client may count them.
        return static_cast<uint32_t>(i.refs.load());
    }
    S().outstanding--;
    const int64_t left = --i.refs;
    // Checked saw a live count, but two threads can both pass it with one reference left. The
    // first then gets 0 and the second gets -1 here.
    if (left < 0)
        Die("Release of an object with no references");
    Record(KELM_EVENT_RELEASE, o, left);
    // Only the live counts drop. The object stays allocated and registered so that Checked can
    // recognise a later call on it.
    if (left == 0) {
        if (i.kind == KELM_OBJECT_ERROR)
            S().live_errors--;
        if (i.kind == KELM_OBJECT_LOGGER)
            S().live_loggers--;
    }
    return static_cast<uint32_t>(left);
}

// Consumes one hit of the fault and tells whether it strikes. With times at 2 and three threads
// calling at once, exactly two get true: a failed exchange reloads v, and the loop decides again
// on the new value.
bool TakeFault(KelmTestFault f) {
    auto& t = S().faults[f].times;
    int32_t v = t.load();
    while (true) {
        if (v == 0)
            return false;
        if (v < 0)
            return true;
        if (t.compare_exchange_weak(v, v - 1))
            return true;
    }
}

Object* NewErrorObject(std::string id, std::string message, std::vector<std::string> ancestors);

// Builds the error configured for a fault. The texts are copied in a scope of their own because
// NewErrorObject locks the same mutex through Register.
Object* FaultError(KelmTestFault f) {
    std::string id, message;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        id = S().faults[f].id;
        message = S().faults[f].message;
    }
    return NewErrorObject(std::move(id), std::move(message), {});
}

// ---- errors -------------------------------------------------------------------------------------

struct ArraySchema {
    size_t elsz, align, z;
    bool valid;
};

// Unpacks a schema word: bits 0 to 15 are the element size, bits 16 to 18 the power of two of the
// alignment, bit 21 tells whether a terminator slot is kept. For example 0x200001 gives size 1,
// alignment 1 and a terminator, as for text.
ArraySchema ParseSchema(uint32_t raw) {
    ArraySchema s{raw & 0xffffu, size_t{1} << ((raw >> 16) & 7u), (raw >> 21) & 1u, true};
    // An element size of 0 is refused, which also protects the later division by it. Bits from 22
    // up must be clear; bits 19 and 20 are not looked at.
    s.valid = s.elsz >= 1 && (raw >> 22) == 0;
    return s;
}

// Writes text into an array supplied by the client. Returns null on success, or an error whose
// reference passes to the caller, with the array left as it was.
Object* FillText(Array* array, const std::string& text) {
    if (array == nullptr) {
        return NewErrorObject("com.tarsel.kelm.InvalidArgumentError", "null array", {});
    }
    auto* bytes = reinterpret_cast<unsigned char*>(array->word);
    // A nonzero first byte means a SMALL array with elements or a LARGE one; overwriting the
    // latter would lose its storage.
    if (bytes[0] != 0) {
        return NewErrorObject("com.tarsel.kelm.InvalidArgumentError",
                              "the text array must be an empty SMALL array", {});
    }
    // Of the 32 header bytes one holds the size and one the terminator, which leaves 30. The text
    // "abc" is stored as byte 6, the three characters and a zero.
    if (text.size() <= 30) {
        bytes[0] = static_cast<unsigned char>(text.size() << 1);
        std::memcpy(bytes + 1, text.data(), text.size());
        bytes[1 + text.size()] = 0;
        return nullptr;
    }
    auto* storage = static_cast<char*>(std::malloc(text.size() + 1));
    if (storage == nullptr)
        return NewErrorObject("com.tarsel.kelm.OutOfMemoryError", "", {});
    std::memcpy(storage, text.data(), text.size());
    storage[text.size()] = 0;
    // A text of 40 characters gives 81 here: 40 shifted left by one, plus the LARGE bit. The
    // storage has 41 bytes, but the capacity in word 2 stays 40.
    array->word[0] = (uint64_t{text.size()} << 1) | 1u;
    array->word[1] = reinterpret_cast<uintptr_t>(storage);
    array->word[2] = text.size();
    array->word[3] = kLargeCookie;
    // Taken back when the client passes the array to KelmArrayFinishDestroy.
    S().live_arrays++;
    return nullptr;
}

Object* GetErrorId(Object* self, Array* out) {
    Impl& i = Checked(self, "GetErrorId");
    S().counters.get_error_id++;
    // Met before the fault is taken and the array filled, so that the callers start on both
    // together.
    S().rendezvous[KELM_RENDEZVOUS_GET_ERROR_ID].Meet();
    if (TakeFault(KELM_FAULT_GET_ERROR_ID_ERROR))
        return FaultError(KELM_FAULT_GET_ERROR_ID_ERROR);
    // The chain is never empty, since NewErrorObject puts the own id in first.
    return FillText(out, i.chain.front());
}

Object* GetErrorMessage(Object* self, Array* out) {
    Impl& i = Checked(self, "GetErrorMessage");
    S().counters.get_error_message++;
    if (TakeFault(KELM_FAULT_GET_ERROR_MESSAGE_ERROR)) {
        return FaultError(KELM_FAULT_GET_ERROR_MESSAGE_ERROR);
    }
    return FillText(out, i.message);
}

Pair QueryInterface(Object* self, const char* id, size_t id_size, uint32_t identifier,
                    uint32_t reserved);

// Clients call by position, so the order of the slots is the binary interface. The first three are
// the same functions in all three tables.
const Slot kErrorTable[] = {
    reinterpret_cast<Slot>(&AddRef),          reinterpret_cast<Slot>(&Release),
    reinterpret_cast<Slot>(&QueryInterface),  reinterpret_cast<Slot>(&GetErrorId),
    reinterpret_cast<Slot>(&GetErrorMessage),
};

// Returns an error with one reference, which belongs to the caller. Every error made here passes
// through this function, so live_errors and outstanding are raised in one place; Release lowers
// them.
Object* NewErrorObject(std::string id, std::string message, std::vector<std::string> ancestors) {
    auto* impl = new Impl;
    impl->kind = KELM_OBJECT_ERROR;
    impl->chain.push_back(std::move(id));
    for (auto& a : ancestors)
        impl->chain.push_back(std::move(a));
    impl->message = std::move(message);
    S().live_errors++;
    S().outstanding++;
    return Register(kErrorTable, impl);
}

// ---- loggers ------------------------------------------------------------------------------------

void Echo(const RtString& tag, uint8_t level, const char* text, size_t size) {
    RtString out = "kelm ";
    out += tag;
    out += " L";
    // std::string and RtString differ in their allocator and cannot be appended to each other
    // directly, hence the C string between them.
    out += std::to_string(level).c_str();
    out += ": ";
    for (size_t k = 0; k < size; ++k) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, compare above 0x20 and are
        // copied through. As signed characters they would be negative and be escaped.
        const auto c = static_cast<unsigned char>(text[k]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            // Room for the backslash, the x, two digits and the terminator; byte 0x1b becomes
            // \x1b.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '\n';
    // One write per line, so that lines of concurrent writers do not interleave.
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        const ssize_t n = ::write(2, p, left);
        // Gives up on the rest of the line when stderr cannot be written; the line is already
        // recorded for the tests by then.
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Records one log line and optionally echoes it. The call is counted even when it fails, but a
// null text with a size or an injected fault leaves no line behind.
Object* Write(Object* self, uint8_t level, const char* text, size_t size, Object* attached) {
    Impl& i = Checked(self, "Write");
    S().counters.write++;
    // The attached error has to be alive during the call; no reference to it is taken.
    if (attached != nullptr)
        Checked(attached, "Write (attached error)");
    if (size > 0 && text == nullptr) {
        return NewErrorObject("com.tarsel.kelm.InvalidArgumentError", "null text", {});
    }
    if (TakeFault(KELM_FAULT_WRITE_ERROR))
        return FaultError(KELM_FAULT_WRITE_ERROR);
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        S().lines.push_back(
            Line{i.tag, level, RtString(text == nullptr ? "" : text, size), attached});
    }
    // Done after the mutex is released, so a slow stderr does not hold up other users of the
    // state.
    if (S().echo.load())
        Echo(i.tag, level, text, size);
    return nullptr;
}

// Bit 0 of the value is the answer. The levels are process-wide: self is only checked, so all
// loggers answer alike.
Pair IsEnabled(Object* self, uint8_t level) {
    Checked(self, "IsEnabled");
    S().counters.is_enabled++;
    if (TakeFault(KELM_FAULT_IS_ENABLED_ERROR)) {
        return Pair{0, FaultError(KELM_FAULT_IS_ENABLED_ERROR)};
    }
    // The higher bits can be filled by a test to show whether a client looks at bit 0 alone. With
    // 0xff00 set, an enabled level gives 0xff01 and a disabled one 0xff00, which is not zero. Bit
    // 0 is masked out so that the setting cannot change the answer itself.
    const uintptr_t others = static_cast<uintptr_t>(S().enabled_answer_bits.load()) & ~uintptr_t{1};
    return Pair{(S().enabled[level].load() ? uintptr_t{1} : uintptr_t{0}) | others, nullptr};
}

Pair GetNamedLogger(Object* self, const char* name, size_t size);

const Slot kLoggerTable[] = {
    reinterpret_cast<Slot>(&AddRef),         reinterpret_cast<Slot>(&Release),
    reinterpret_cast<Slot>(&QueryInterface), reinterpret_cast<Slot>(&Write),
    reinterpret_cast<Slot>(&IsEnabled),      reinterpret_cast<Slot>(&GetNamedLogger),
};

Object* NewLogger(RtString tag, bool permanent) {
    auto* impl = new Impl;
    impl->kind = KELM_OBJECT_LOGGER;
    impl->tag = std::move(tag);
    impl->permanent = permanent;
    // Mirrors the early return in Release: what is never subtracted for a permanent object must
    // not be added here.
    if (!permanent) {
        S().live_loggers++;
        S().outstanding++;
    }
    return Register(kLoggerTable, impl);
}

// Makes a new logger on each call, even for a name asked for before, and gives its one reference
// to the caller. The tag is the given name alone; the tag of self is not put before it.
Pair GetNamedLogger(Object* self, const char* name, size_t size) {
    Checked(self, "GetNamedLogger");
    S().counters.get_named_logger++;
    S().rendezvous[KELM_RENDEZVOUS_GET_NAMED_LOGGER].Meet();
    if (TakeFault(KELM_FAULT_GET_NAMED_LOGGER_ERROR)) {
        return Pair{0, FaultError(KELM_FAULT_GET_NAMED_LOGGER_ERROR)};
    }
    // Success without a logger: neither a value nor an error comes back.
    if (TakeFault(KELM_FAULT_NULL_NAMED_LOGGER))
        return Pair{0, nullptr};
    if (size > 0 && name == nullptr) {
        return Pair{0, NewErrorObject("com.tarsel.kelm.InvalidArgumentError", "null name", {})};
    }
    return Pair{reinterpret_cast<uintptr_t>(NewLogger(RtString(name, size), false)), nullptr};
}

// ---- process ------------------------------------------------------------------------------------

Pair CreateError(Object* self, const char* id, size_t id_size, const char* message,
                 size_t message_size) {
    Checked(self, "CreateError");
    S().counters.create_error++;
    if (TakeFault(KELM_FAULT_CREATE_ERROR_ERROR)) {
        return Pair{0, FaultError(KELM_FAULT_CREATE_ERROR_ERROR)};
    }
    if ((id_size > 0 && id == nullptr) || (message_size > 0 && message == nullptr)) {
        return Pair{0, NewErrorObject("com.tarsel.kelm.InvalidArgumentError", "null text", {})};
    }
    // The new error has no ancestors, so KelmErrorSearch can match it only by its own id.
    Object* e = NewErrorObject(std::string(id, id_size), std::string(message, message_size), {});
    return Pair{reinterpret_cast<uintptr_t>(e), nullptr};
}

void UnsupportedSlot() {
    Die("a process slot that the stand-in does not serve was called");
}

// The two unsupported entries hold their places so that CreateError stays at index 5, where
// clients call it.
const Slot kProcessTable[] = {
    reinterpret_cast<Slot>(&AddRef),          reinterpret_cast<Slot>(&Release),
    reinterpret_cast<Slot>(&QueryInterface),  reinterpret_cast<Slot>(&UnsupportedSlot),
    reinterpret_cast<Slot>(&UnsupportedSlot), reinterpret_cast<Slot>(&CreateError),
};

// Serves all three tables and decides by the kind of self. A process object gives the root logger,
// a logger gives itself, and an error has nothing to give. A returned object carries a reference
// for the caller.
Pair QueryInterface(Object* self, const char* id, size_t id_size, uint32_t identifier,
                    uint32_t reserved) {
    Impl& i = Checked(self, "QueryInterface");
    S().counters.query_interface++;
    if (reserved != 0) {
        return Pair{0, NewErrorObject("com.tarsel.kelm.InvalidArgumentError",
                                      "QueryInterface: the reserved word must be 0", {})};
    }
    // Number and text must both match. The size is compared first, which keeps memcmp within both
    // strings; the array's terminator is not counted.
    const bool logger = identifier == kLoggerIdentifier && id != nullptr &&
                        id_size == sizeof kLoggerId - 1 && std::memcmp(id, kLoggerId, id_size) == 0;
    if (i.kind == KELM_OBJECT_PROCESS) {
        if (TakeFault(KELM_FAULT_QUERY_INTERFACE_ERROR)) {
            return Pair{0, FaultError(KELM_FAULT_QUERY_INTERFACE_ERROR)};
        }
        // The fault is taken only when the logger interface was asked for; queries for other
        // interfaces do not use up its count.
        if (!logger || TakeFault(KELM_FAULT_NO_LOGGER_INTERFACE))
            return Pair{0, nullptr};
        // The root logger is permanent, so this only counts the call, but it pairs with the
        // Release the client will make.
        AddRef(S().root_logger);
        return Pair{reinterpret_cast<uintptr_t>(S().root_logger), nullptr};
    }
    if (i.kind == KELM_OBJECT_LOGGER && logger) {
        AddRef(self);
        return Pair{reinterpret_cast<uintptr_t>(self), nullptr};
    }
    return Pair{0, nullptr};
}

State& S() {
    // Never destroyed: see the file comment.
    static State* const state = [] {
        // The two permanent objects are put together by hand, because Register and NewLogger call
        // S(), and entering it again during the initialisation of its own static is undefined. No
        // lock is needed, as other threads wait for that initialisation to end.
        auto* s = new State;
        auto* process = new Impl;
        process->kind = KELM_OBJECT_PROCESS;
        process->permanent = true;
        s->process = new Object{kProcessTable, process};
        s->objects.emplace(s->process, s->process);
        auto* root = new Impl;
        root->kind = KELM_OBJECT_LOGGER;
        root->permanent = true;
        s->root_logger = new Object{kLoggerTable, root};
        s->objects.emplace(s->root_logger, s->root_logger);
        return s;
    }();
    return *state;
}

// 32-bit FNV-1a, widened only on return, so the upper half is zero and the result compares
// directly with the 32-bit index entries. The loop variable is unsigned so that bytes from 0x80 up
// are not sign-extended.
uint64_t Fnv1a(const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// Confirms a hash hit by text and checks that the entry is well formed. For id "a.B" and chain
// "a.B,a.C", id_size is 3 and chain_size 7; a comma is expected at 3 and the terminator at 7.
bool DescribesId(const Description& d, const std::string& id) {
    // With id_size known not to exceed chain_size, the reads that follow stay within the chain and
    // its terminator.
    if (d.chain == nullptr || d.reserved != 0 || d.id_size > d.chain_size)
        return false;
    if (d.id_size != id.size() || std::memcmp(d.chain, id.data(), id.size()) != 0)
        return false;
    // The chain begins with the own id and is followed by its terminator.
    if (d.id_size < d.chain_size && d.chain[d.id_size] != ',')
        return false;
    return d.chain[d.chain_size] == '\0';
}

}  // namespace

// ---- the runtime's C interface
// -------------------------------------------------------------------

KELM_EXPORT Object* KelmGetProcessObject(uint32_t abi) {
    S().counters.process_fetches++;
    S().gates[KELM_GATE_PROCESS_FETCH].Pass();
    // The fault is tested first, so a call with a wrong abi number uses it up too.
    if (TakeFault(KELM_FAULT_NO_PROCESS_OBJECT) || abi != kProcessAbi)
        return nullptr;
    return S().process;
}

KELM_EXPORT SearchResult KelmErrorSearch(Object* error, size_t count, const uint32_t* index,
                                         const Description* descriptions) {
    // Looks for the error's class in the client's list. A failed search returns an error of its
    // own in the result; the error being searched keeps its references.
    Impl& e = Checked(error, "KelmErrorSearch");
    S().counters.error_search++;
    Record(KELM_EVENT_ERROR_SEARCH, error, e.refs.load());
    if (TakeFault(KELM_FAULT_ERROR_SEARCH_ERROR)) {
        return SearchResult{0, FaultError(KELM_FAULT_ERROR_SEARCH_ERROR)};
    }
    const int64_t answer = S().search_answer.load();
    // A preset answer comes before the list checks and is not compared with count, so a test can
    // hand the client a position beyond its list.
    if (answer >= 0)
        return SearchResult{static_cast<size_t>(answer), nullptr};
    if (count > 0 && (index == nullptr || descriptions == nullptr)) {
        return SearchResult{0, NewErrorObject("com.tarsel.kelm.InvalidArgumentError",
                                              "KelmErrorSearch: null list", {})};
    }
    // Nearest class first: the error's own id, then each of its ancestors.
    for (const std::string& id : e.chain) {
        // The outer loop runs over the error's classes, so nearness beats list order. If the list
        // is Base, Own and the error is an Own derived from Base, the result is 2 for Own,
        // although Base stands first.
        const uint64_t hash = Fnv1a(id);
        for (size_t k = 0; k < count; ++k) {
            // The hash only sorts out candidates quickly; comparing the text keeps two ids with
            // the same hash apart.
            if (index[k] == hash && DescribesId(descriptions[k], id)) {
                return SearchResult{k + 1, nullptr};
            }
        }
    }
    return SearchResult{0, nullptr};
}

KELM_EXPORT Object* KelmArrayChangeCapacity(Array* array, uint32_t raw_schema,
                                            void (*element_function)(), uintptr_t user_word,
                                            size_t capacity, Hole* hole, int flags) {
    // Grows an array to at least capacity elements and may open a gap while copying. Elements are
    // moved as raw bytes; element_function is only noted as null or not and never called. All
    // error returns come before the array is changed.
    S().counters.change_capacity++;
    {
        // Recorded before the fault and the checks, so tests can see refused requests as well. The
        // scope ends before an error object might be created, which needs the same mutex.
        std::lock_guard<std::mutex> lock(S().mutex);
        S().has_request = true;
        S().last_request = KelmTestCapacityRequest{raw_schema,
                                                   element_function == nullptr ? 1 : 0,
                                                   user_word,
                                                   capacity,
                                                   hole != nullptr ? 1 : 0,
                                                   hole != nullptr ? hole->position : 0,
                                                   hole != nullptr ? hole->count : 0,
                                                   hole != nullptr && hole->opened ? 1 : 0,
                                                   flags};
    }
    if (TakeFault(KELM_FAULT_CHANGE_CAPACITY_ERROR)) {
        return FaultError(KELM_FAULT_CHANGE_CAPACITY_ERROR);
    }
    const ArraySchema s = ParseSchema(raw_schema);
    if (array == nullptr || !s.valid) {
        return NewErrorObject("com.tarsel.kelm.InvalidArgumentError",
                              "KelmArrayChangeCapacity: bad array or schema", {});
    }
    auto* bytes = reinterpret_cast<unsigned char*>(array->word);
    const bool large = (bytes[0] & 1u) != 0;
    const size_t size = large ? static_cast<size_t>(array->word[0] >> 1) : bytes[0] >> 1;
    // SMALL elements start at offset align, so align minus 1 bytes after the size byte are lost.
    // Elements of 8 bytes aligned to 8 leave (31 - 7) / 8 = 3; single bytes with a terminator
    // leave 31 - 1 = 30, the limit used in FillText.
    const size_t pad = s.align - 1;
    const size_t small_raw = pad + s.elsz <= 31 ? (31 - pad) / s.elsz : 0;
    const size_t old_capacity =
        large ? static_cast<size_t>(array->word[2]) : (small_raw >= s.z ? small_raw - s.z : 0);
    // Growing would free the old storage, which is possible only for storage allocated here.
    if (large && array->word[3] != kLargeCookie)
        Die("capacity change of a foreign LARGE array");
    // A position equal to the size is allowed and stands for appending.
    if (hole != nullptr && hole->position > size) {
        return NewErrorObject("com.tarsel.kelm.OutOfBoundsError",
                              "KelmArrayChangeCapacity: hole beyond the end", {});
    }
    // Never shrinks. When there is room already, the array stays as it is and no hole is opened.
    if (capacity <= old_capacity)
        return nullptr;
    size_t new_capacity = capacity;
    // Doubles to keep repeated appends cheap: from 30, a request for 31 gives 60 and one for 100
    // gives 100. The bound keeps the doubling from overflowing, and exact growth lets tests hit
    // each capacity step.
    if (!S().exact_growth.load() && old_capacity <= SIZE_MAX / 4) {
        new_capacity = std::max(capacity, old_capacity * 2);
    }
    size_t slots = 0, bytes_needed = 0;
    // Covers the extra terminator slot and the byte count. The limit of a quarter of SIZE_MAX also
    // leaves room for the shifted size in word 0.
    if (__builtin_add_overflow(new_capacity, s.z, &slots) ||
        __builtin_mul_overflow(slots, s.elsz, &bytes_needed) || bytes_needed > (SIZE_MAX >> 2)) {
        return NewErrorObject("com.tarsel.kelm.OutOfMemoryError", "capacity too large", {});
    }
    void* mem = nullptr;
    // posix_memalign demands an alignment that is a multiple of the pointer size, so smaller ones
    // are raised. Its memory may be released with free, like that of FillText.
    if (posix_memalign(&mem, std::max(s.align, sizeof(void*)), bytes_needed) != 0) {
        return NewErrorObject("com.tarsel.kelm.OutOfMemoryError", "allocation failed", {});
    }
    auto* storage = static_cast<unsigned char*>(mem);
    std::memset(storage, 0xcd, bytes_needed);  // what a gap holds before the client fills it
    unsigned char* old_data =
        large ? reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(array->word[1]))
              : bytes + s.align;
    const size_t tail = size + s.z;  // elements and terminator
    if (old_data != nullptr) {
        // Opened only if the test switched it on and the elements plus the gap fit. Otherwise the
        // contents are copied in one piece and opened is not set.
        const bool open = hole != nullptr && S().open_holes.load() && hole->count > 0 &&
                          size + hole->count <= new_capacity;
        if (open) {
            std::memcpy(storage, old_data, hole->position * s.elsz);
            // With 5 elements and a hole of 3 at position 2, elements 0 and 1 stay while 2 to 4
            // move to 5 to 7. The terminator, if there is one, moves along as part of the tail.
            std::memcpy(storage + (hole->position + hole->count) * s.elsz,
                        old_data + hole->position * s.elsz, (tail - hole->position) * s.elsz);
            hole->opened = true;
        } else {
            std::memcpy(storage, old_data, tail * s.elsz);
        }
    }
    if (large) {
        std::free(old_data);
    } else {
        // A SMALL array had no storage to count until now; a LARGE one was counted when it first
        // got some.
        S().live_arrays++;
    }
    // The header is rewritten only after the copy, because the elements of a SMALL array lie in
    // these same words. The size stays the same even when a hole was opened.
    array->word[0] = (uint64_t{size} << 1) | 1u;
    array->word[1] = reinterpret_cast<uintptr_t>(storage);
    array->word[2] = new_capacity;
    array->word[3] = kLargeCookie;
    return nullptr;
}

// Frees the storage of a LARGE array. The elements are not destroyed here, so the client must have
// done that before.
KELM_EXPORT void KelmArrayFinishDestroy(Array* array, uint32_t raw_schema) {
    S().counters.finish_destroy++;
    (void)raw_schema;
    if (array == nullptr)
        Die("KelmArrayFinishDestroy of a null array");
    auto* bytes = reinterpret_cast<unsigned char*>(array->word);
    // A SMALL array owns no storage, so there is nothing to hand back.
    if ((bytes[0] & 1u) == 0)
        Die("KelmArrayFinishDestroy of a SMALL array");
    if (array->word[3] != kLargeCookie)
        Die("KelmArrayFinishDestroy of a foreign array");
    std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(array->word[1])));
    S().live_arrays--;
    // A second destroy of the same header is caught above.
    std::memset(array->word, 0, sizeof array->word);
}

// ---- test control
// ---------------------------------------------------------------------------------

KELM_EXPORT size_t KelmTestLogLineCount(void) {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().lines.size();
}

KELM_EXPORT int KelmTestGetLogLine(size_t index, KelmTestLogLine* out) {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (out == nullptr || index >= S().lines.size())
        return 0;
    // The text is not copied: the pointers lead into the stored line and are valid until
    // KelmTestClearLogLines or KelmTestReset.
    const Line& l = S().lines[index];
    *out = KelmTestLogLine{l.tag.data(), l.tag.size(), l.level, l.text.data(), l.text.size()};
    return 1;
}

// The address may belong to a released error, so it is meant for comparing or for
// KelmTestGetObjectInfo, not for calls.
KELM_EXPORT int KelmTestGetLogLineError(size_t index, const void** out) {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (out == nullptr || index >= S().lines.size())
        return 0;
    *out = S().lines[index].attached;
    return 1;
}

KELM_EXPORT void KelmTestClearLogLines(void) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().lines.clear();
}

KELM_EXPORT void KelmTestSetEcho(int enabled) {
    S().echo.store(enabled != 0);
}

KELM_EXPORT void KelmTestSetLevelEnabled(unsigned level, int enabled) {
    if (level < 256)
        S().enabled[level].store(enabled != 0);
}

KELM_EXPORT void KelmTestSetEnabledAnswerBits(uint64_t bits) {
    S().enabled_answer_bits.store(bits);
}

// A positive number strikes that many times, a negative one until it is changed, and 0 switches
// the fault off. Unknown faults are ignored.
KELM_EXPORT void KelmTestSetFault(KelmTestFault fault, int32_t times) {
    if (fault >= 0 && fault < KELM_FAULT_COUNT)
        S().faults[fault].times.store(times);
}

// Sets only the texts; the fault still has to be switched on through KelmTestSetFault. Null stands
// for an empty text.
KELM_EXPORT void KelmTestSetFaultError(KelmTestFault fault, const char* id, const char* message) {
    if (fault < 0 || fault >= KELM_FAULT_COUNT)
        return;
    std::lock_guard<std::mutex> lock(S().mutex);
    S().faults[fault].id = id != nullptr ? id : "";
    S().faults[fault].message = message != nullptr ? message : "";
}

KELM_EXPORT void KelmTestSetSearchAnswer(int64_t answer) {
    S().search_answer.store(answer);
}

KELM_EXPORT void KelmTestSetRendezvous(KelmTestRendezvous point, unsigned callers) {
    if (point >= 0 && point < KELM_RENDEZVOUS_COUNT)
        S().rendezvous[point].Set(callers);
}

KELM_EXPORT void KelmTestCloseGate(KelmTestGate gate) {
    if (gate >= 0 && gate < KELM_GATE_COUNT)
        S().gates[gate].Close();
}

KELM_EXPORT void KelmTestOpenGate(KelmTestGate gate) {
    if (gate >= 0 && gate < KELM_GATE_COUNT)
        S().gates[gate].Open();
}

// Used between closing and opening a gate: once it returns 1, the callers are known to be held. A
// return of 0 means a timeout or an unknown gate.
KELM_EXPORT int KelmTestAwaitCallersAtGate(KelmTestGate gate, unsigned callers,
                                           unsigned timeout_ms) {
    if (gate < 0 || gate >= KELM_GATE_COUNT)
        return 0;
    return S().gates[gate].Await(callers, timeout_ms) ? 1 : 0;
}

KELM_EXPORT unsigned KelmTestGatePeak(KelmTestGate gate) {
    if (gate < 0 || gate >= KELM_GATE_COUNT)
        return 0;
    return S().gates[gate].Peak();
}

KELM_EXPORT void KelmTestSetExactGrowth(int exact) {
    S().exact_growth.store(exact != 0);
}

KELM_EXPORT void KelmTestSetOpenHoles(int open) {
    S().open_holes.store(open != 0);
}

KELM_EXPORT int KelmTestGetLastCapacityRequest(KelmTestCapacityRequest* out) {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (out == nullptr || !S().has_request)
        return 0;
    *out = S().last_request;
    return 1;
}

// Creates an error with a class chain, which CreateError cannot do. The caller owns the one
// reference.
KELM_EXPORT void* KelmTestNewError(const char* id, size_t id_size, const char* message,
                                   size_t message_size, const char* ancestors) {
    std::vector<std::string> chain;
    if (ancestors != nullptr) {
        const std::string all(ancestors);
        size_t from = 0;
        // For "a.B,,a.C" the pieces end at 3, 4 and 8. The empty middle one is skipped, and from
        // becomes 9, beyond the size of 8, which ends the loop. The min turns a missing comma into
        // the end of the text.
        while (from <= all.size()) {
            const size_t comma = std::min(all.find(',', from), all.size());
            if (comma > from)
                chain.push_back(all.substr(from, comma - from));
            from = comma + 1;
        }
    }
    return NewErrorObject(std::string(id == nullptr ? "" : id, id_size),
                          std::string(message == nullptr ? "" : message, message_size),
                          std::move(chain));
}

// Each number is read on its own, so the set is consistent only while no other thread is making
// calls.
KELM_EXPORT void KelmTestGetStats(KelmTestStats* out) {
    if (out == nullptr)
        return;
    const Counters& c = S().counters;
    *out = KelmTestStats{c.process_fetches.load(),
                         c.query_interface.load(),
                         c.get_named_logger.load(),
                         c.is_enabled.load(),
                         c.write.load(),
                         c.create_error.load(),
                         c.get_error_id.load(),
                         c.get_error_message.load(),
                         c.error_search.load(),
                         c.change_capacity.load(),
                         c.finish_destroy.load(),
                         c.add_ref.load(),
                         c.release.load(),
                         c.process_add_ref.load(),
                         c.process_release.load(),
                         S().live_errors.load(),
                         S().live_loggers.load(),
                         S().live_arrays.load(),
                         S().outstanding.load()};
}

// Leaves the live counts and outstanding alone, since they describe objects that still exist and
// would go negative on later releases.
KELM_EXPORT void KelmTestResetCounters(void) {
    Counters& c = S().counters;
    for (auto* a : {&c.process_fetches, &c.query_interface, &c.get_named_logger, &c.is_enabled,
                    &c.write, &c.create_error, &c.get_error_id, &c.get_error_message,
                    &c.error_search, &c.change_capacity, &c.finish_destroy, &c.add_ref, &c.release,
                    &c.process_add_ref, &c.process_release}) {
        a->store(0);
    }
    std::lock_guard<std::mutex> lock(S().mutex);
    S().has_request = false;
}

KELM_EXPORT void KelmTestSetJournal(int on) {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Switching on starts an empty journal; switching off keeps the events, so they can be read
    // afterwards.
    if (on != 0)
        S().journal.clear();
    S().journal_on.store(on != 0);
}

KELM_EXPORT size_t KelmTestJournalSize(void) {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().journal.size();
}

KELM_EXPORT int KelmTestGetJournalEvent(size_t index, KelmTestEvent* out) {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (out == nullptr || index >= S().journal.size())
        return 0;
    *out = S().journal[index];
    return 1;
}

// The address is looked up and not followed, so an unknown one just gives 0. Released objects are
// still found until KelmTestReset.
KELM_EXPORT int KelmTestGetObjectInfo(const void* object, KelmTestObjectInfo* out) {
    std::lock_guard<std::mutex> lock(S().mutex);
    auto it = S().objects.find(object);
    if (it == S().objects.end() || out == nullptr)
        return 0;
    const Impl& i = *it->second->impl;
    const int64_t refs = i.refs.load();
    *out = KelmTestObjectInfo{i.kind, refs, i.add_refs.load(), i.releases.load(), refs > 0};
    return 1;
}

KELM_EXPORT void KelmTestReset(void) {
    for (auto& f : S().faults)
        f.times.store(0);
    for (auto& e : S().enabled)
        e.store(true);
    S().echo.store(true);
    S().exact_growth.store(false);
    S().open_holes.store(false);
    S().search_answer.store(-1);
    // Threads still waiting at a rendezvous or a gate are let go, so that none stays behind from
    // an earlier test.
    for (auto& r : S().rendezvous)
        r.Set(0);
    S().enabled_answer_bits.store(0);
    for (auto& g : S().gates)
        g.Open();
    // Has to come before the lock below, because it takes the same mutex itself.
    KelmTestResetCounters();
    std::lock_guard<std::mutex> lock(S().mutex);
    S().ResetFaultTexts();
    S().lines.clear();
    S().journal_on.store(false);
    S().journal.clear();
    for (auto it = S().objects.begin(); it != S().objects.end();) {
        Object* o = it->second;
        // Objects that still have references survive, as a client may hold them, and so do the two
        // permanent ones. For the deleted ones the check on released objects ends here, so clients
        // must have dropped their old pointers.
        if (!o->impl->permanent && o->impl->refs.load() <= 0) {
            delete o->impl;
            delete o;
            it = S().objects.erase(it);
        } else {
            ++it;
        }
    }
}
