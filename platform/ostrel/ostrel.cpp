// The stand-in crash-reporting SDK: a small, plausible libostrel.so. Options keep what is set,
// values are handles of real trees that the scope keeps, envelopes keep their exact bytes and
// captured ones are kept, the installed logger is really called. Every call is journaled for
// the tests (OstrelTestControl.h).
//
// One mutex guards all state, so any thread may call in. The logger is always called with the
// mutex released: it is the caller's code and may take its own time or locks.

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "OstrelTestControl.h"
#include "ostrel.h"

namespace {

// Journals the calls made to the SDK and carries out their effect on state held in one Sdk object,
// so that tests can read back both. An entry point locks that object's mutex, formats its journal
// line while the handles it was given can still be looked up, and then moves the node, options or
// envelope to its new owner. A value thus goes from the handle table into a parent tree or the
// scope, and options go into the running SDK at ostrel_init. Logger callbacks are copied out under
// the lock and called after it is released. This counter follows Node construction and destruction
// wherever the node is owned, which lets leaks show up in ostrel_test_counts.
std::atomic<size_t> liveNodes{0};

// The length of appendJsonString's output for a text, without building it.
size_t jsonStringBytes(const char* text, size_t length) {
    // Starts with the two quotes. The branches must match the escapes of appendJsonString one for
    // one, or the sizes kept in Node drift away from the text really written. The three bytes a,
    // newline, 0x01 give 2 + 1 + 2 + 6 = 11.
    size_t bytes = 2;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') {
            bytes += 2;
        } else if (c < 0x20 || c == 0x7f) {
            bytes += 6;
        } else {
            bytes += 1;
        }
    }
    return bytes;
}

size_t jsonStringBytes(const std::string& text) {
    return jsonStringBytes(text.data(), text.size());
}

// From this many members on, an object finds a key through an index instead of a scan, so that
// setting the keys of a wide object one by one stays linear in their number.
constexpr size_t kIndexedMembers = 16;

// One JSON value that owns its children, so destroying the root destroys the tree. The kind
// decides which of the fields below it carry meaning. Copying is disabled, because a node has one
// owner and liveNodes has to match the constructor and destructor calls.
struct Node {
    enum class Kind { Null, Bool, Int32, String, List, Object };

    explicit Node(Kind k) : kind(k), jsonBytes(emptyJsonBytes(k)) { liveNodes.fetch_add(1); }
    ~Node() { liveNodes.fetch_sub(1); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Fixed by the constructor in practice: the setters below do not change it, so their callers
    // must pick the one that fits the kind.
    Kind kind;
    bool boolean = false;
    int32_t int32 = 0;
    std::string text;
    std::vector<std::unique_ptr<Node>> items;
    // Objects keep the order in which keys were first set; a later set replaces in place.
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> members;
    // Maps a key to its position in members. Null until the object reaches kIndexedMembers. The
    // positions stay right because members are appended or replaced in place, and removed only by
    // clear(), which drops the index too.
    std::unique_ptr<std::unordered_map<std::string, size_t>> memberIndex;

    // Kept up to date as children are put in, so that a journal line can tell a tree's size
    // without walking it. Exact because a child is complete when it is put in and no handle
    // reaches it afterwards: only a tree's root ever changes.
    size_t values = 1;  // nodes of the tree, this one included
    size_t jsonBytes;   // the length of appendJson's output for the tree

    // null, false, 0, "", [] or {}.
    static size_t emptyJsonBytes(Kind k) {
        // String, List and Object share the default: an empty one is just its two delimiters.
        switch (k) {
            case Kind::Null:
                return 4;
            case Kind::Bool:
                return 5;
            case Kind::Int32:
                return 1;
            default:
                return 2;
        }
    }

    void setBool(bool value) {
        boolean = value;
        jsonBytes = value ? 4 : 5;
    }
    void setInt32(int32_t value) {
        int32 = value;
        // Counts a minus sign as well: -12 takes 3 bytes.
        jsonBytes = std::to_string(value).size();
    }
    void setText(const char* value) {
        text = value;
        jsonBytes = jsonStringBytes(text);
    }

    // Puts a child under a key while keeping both totals exact. Setting "name" to "Ann" in an
    // empty object gives 2 + 5 for the value + 6 for the quoted key + 1 for the colon = 14, the
    // length of {"name":"Ann"}. The value must not be null, since its totals are read first.
    void set(const std::string& key, std::unique_ptr<Node> value) {
        values += value->values;
        jsonBytes += value->jsonBytes;
        // On replacement the key, colon and comma are already counted, so only the old child's
        // share is taken off. Replacing "Ann" by true in the 14-byte object gives 14 + 4 - 5 = 13.
        // The new share was added beforehand, so the unsigned totals cannot dip below zero here.
        if (std::unique_ptr<Node>* existing = findMember(key)) {
            values -= (*existing)->values;
            jsonBytes -= (*existing)->jsonBytes;
            *existing = std::move(value);
            return;
        }
        // A comma is counted from the second member on, then the quoted key and its colon.
        jsonBytes += (members.empty() ? 0 : 1) + jsonStringBytes(key) + 1;
        members.emplace_back(key, std::move(value));
        if (memberIndex) {
            // The new member is already in the vector, so its position is size() - 1.
            memberIndex->emplace(key, members.size() - 1);
        } else if (members.size() == kIndexedMembers) {
            // Reaching the sixteenth member builds the index over everything present, the new
            // member included. Later additions extend it one entry at a time.
            memberIndex = std::make_unique<std::unordered_map<std::string, size_t>>();
            for (size_t i = 0; i < members.size(); ++i) {
                memberIndex->emplace(members[i].first, i);
            }
        }
    }

    // Adds a non-null child at the end and counts a comma from the second item on. A list of 1200
    // true values has 1201 nodes and 2 + 1200 * 4 + 1199 = 6001 bytes.
    void append(std::unique_ptr<Node> value) {
        values += value->values;
        jsonBytes += (items.empty() ? 0 : 1) + value->jsonBytes;
        items.push_back(std::move(value));
    }

    // Back to an empty object or list.
    void clear() {
        items.clear();
        members.clear();
        memberIndex.reset();
        values = 1;
        jsonBytes = 2;
    }

  private:
    // Returns the slot that owns the child, so that set() can replace it in place, or nullptr for
    // a new key. The pointer goes stale once members grows.
    std::unique_ptr<Node>* findMember(const std::string& key) {
        if (memberIndex) {
            auto it = memberIndex->find(key);
            return it == memberIndex->end() ? nullptr : &members[it->second].second;
        }
        for (auto& member : members) {
            if (member.first == key) {
                return &member.second;
            }
        }
        return nullptr;
    }
};

void appendJsonString(std::string& out, const char* text, size_t length) {
    out += '"';
    for (size_t i = 0; i < length; ++i) {
        // Unsigned, because with a signed char the bytes from 0x80 up would be negative, pass the
        // c < 0x20 test and be escaped.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void appendJsonString(std::string& out, const std::string& text) {
    appendJsonString(out, text.data(), text.size());
}

// Writes a null pointer as the bare word NULL, which keeps it apart from the text "NULL" with its
// quotes.
std::string quoted(const char* text) {
    if (text == nullptr) {
        return "NULL";
    }
    std::string out;
    appendJsonString(out, text, std::strlen(text));
    return out;
}

void appendJson(std::string& out, const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null:
            out += "null";
            break;
        case Node::Kind::Bool:
            out += node.boolean ? "true" : "false";
            break;
        case Node::Kind::Int32:
            out += std::to_string(node.int32);
            break;
        case Node::Kind::String:
            appendJsonString(out, node.text);
            break;
        case Node::Kind::List: {
            out += '[';
            // Empty before the first item and a comma afterwards, which matches the commas counted
            // by Node::append.
            const char* separator = "";
            for (const auto& item : node.items) {
                out += separator;
                appendJson(out, *item);
                separator = ",";
            }
            out += ']';
            break;
        }
        case Node::Kind::Object: {
            out += '{';
            const char* separator = "";
            for (const auto& member : node.members) {
                out += separator;
                appendJsonString(out, member.first);
                out += ':';
                appendJson(out, *member.second);
                separator = ",";
            }
            out += '}';
            break;
        }
    }
}

const char* kindName(Node::Kind kind) {
    switch (kind) {
        case Node::Kind::Null:
            return "null";
        case Node::Kind::Bool:
            return "bool";
        case Node::Kind::Int32:
            return "int32";
        case Node::Kind::String:
            return "string";
        case Node::Kind::List:
            return "list";
        case Node::Kind::Object:
            return "object";
    }
    return "?";
}

// A journal line writes a tree whole up to this many bytes of JSON, and beyond them only its kind
// and size, so that no call costs more than what it adds to a tree.
constexpr size_t kJournalTreeBytes = 4096;

// Decides from the stored size alone, so a large tree is not walked to find out that it is too
// large. A tree of exactly 4096 bytes is still written whole.
void appendTree(std::string& out, const Node& node) {
    if (node.jsonBytes <= kJournalTreeBytes) {
        appendJson(out, node);
        return;
    }
    out += '<';
    out += kindName(node.kind);
    out += " values=";
    out += std::to_string(node.values);
    out += " bytes=";
    out += std::to_string(node.jsonBytes);
    out += '>';
}

// Seventeen significant digits are enough to read the same double back. They also show its
// rounding: 0.1 is written as 0.10000000000000001, while 0.25 stays 0.25.
std::string numberText(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// Allocates with malloc because the copy is later released with std::free. The size comes from the
// string, so embedded NUL bytes are copied too, and the added terminator is not part of the
// length. Gives nullptr when there is no memory.
char* heapCopy(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

// Value handles use all 64 bits: a caller that cuts them to 32 bits hands back a handle the SDK
// does not know.
constexpr uint64_t kValueTag = 0x05E7'0000'0000'0000ULL;
// Covers the upper 16 bits. Clearing them turns a handle back into its journal number:
// 0x05E7000000000003 becomes 3. Cut to 32 bits, the same handle would be plain 3, which is no key
// in the value table.
constexpr uint64_t kTagMask = 0xFFFF'0000'0000'0000ULL;

}  // namespace

// Options while they are being built and, after a successful ostrel_init, the configuration of the
// running SDK. The logger and its userdata are pointers and stay out of fields, so the JSON view
// reports them separately.
struct ostrel_options_s {
    uint64_t id = 0;
    // Setter name without its prefix → the value as JSON, in the order first set.
    std::vector<std::pair<std::string, std::string>> fields;
    ostrel_logger_function_t logger = nullptr;
    void* userdata = nullptr;

    // Setting a key again replaces its text but keeps its place in the order.
    void set(const std::string& key, std::string json) {
        for (auto& field : fields) {
            if (field.first == key) {
                field.second = std::move(json);
                return;
            }
        }
        fields.emplace_back(key, std::move(json));
    }
    // Gives the stored JSON text, so a string comes back with its quotes, or nullptr when the
    // setter was not called. The pointer is good until the options change or are destroyed.
    const std::string* find(const std::string& key) const {
        for (const auto& field : fields) {
            if (field.first == key) {
                return &field.second;
            }
        }
        return nullptr;
    }
};

// Keeps the input as a counted string, so NUL bytes in it survive until it is serialized or
// captured.
struct ostrel_envelope_s {
    uint64_t id = 0;
    std::string bytes;
};

namespace {

struct Sdk {
    // The methods below do not lock; their callers hold this already. It is not recursive, so
    // calling an entry point of the SDK while holding it would deadlock.
    std::mutex mutex;
    // Every journal line, each ending in '\n', and where each one ends.
    std::string journalText;
    // Offsets into journalText just past each newline. Line i starts where line i - 1 ends, which
    // lets a range be cut out without scanning the text.
    std::vector<size_t> lineEnds;

    uint64_t nextOptionsId = 1;
    uint64_t nextValueId = 1;
    uint64_t nextEnvelopeId = 1;
    uint64_t nextTextId = 1;
    // Options not yet given to ostrel_init. The key is the object's own address, so a pointer from
    // a caller is looked up here and not dereferenced unless it is known.
    std::map<const ostrel_options_s*, std::unique_ptr<ostrel_options_s>> options;
    // Holds root nodes alone. Once a value is taken by a parent or the scope its handle leaves
    // this table, and using it again counts as unknown.
    std::unordered_map<uint64_t, std::unique_ptr<Node>> values;
    std::map<const ostrel_envelope_s*, std::unique_ptr<ostrel_envelope_s>> envelopes;
    // Buffers given out by ostrel_envelope_serialize, with their journal numbers. Copies returned
    // by the ostrel_test functions are not listed here.
    std::map<void*, uint64_t> texts;

    // Null means that the SDK does not run.
    std::unique_ptr<ostrel_options_s> running;
    int initResult = 0;
    bool serializeFails = false;

    // Null until a user is set, which is how the scope JSON knows whether to leave the key out.
    std::unique_ptr<Node> user;
    Node tags{Node::Kind::Object};
    Node extras{Node::Kind::Object};
    Node contexts{Node::Kind::Object};
    std::vector<std::string> captured;

    // OSTREL_TEST_ECHO=1 also writes each journal line to standard error, for a process that
    // cannot read the journal itself (one that is tearing down, or crashing).
    const bool echo = [] {
        // Read once, when the Sdk object is built by the first call into the library. Changing the
        // variable after that has no effect.
        const char* value = std::getenv("OSTREL_TEST_ECHO");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();

    // Echoes before storing, so the line is already out if the process dies soon after. The caller
    // passes the line without its newline.
    void record(std::string line) {
        if (echo) {
            std::fprintf(stderr, "ostrel: %s\n", line.c_str());
        }
        journalText += line;
        journalText += '\n';
        lineEnds.push_back(journalText.size());
    }

    std::string optionsName(const ostrel_options_t* handle) const {
        auto it = options.find(handle);
        return it == options.end() ? std::string("options#?")
                                   : "options#" + std::to_string(it->second->id);
    }

    ostrel_options_s* findOptions(const ostrel_options_t* handle) {
        auto it = options.find(handle);
        return it == options.end() ? nullptr : it->second.get();
    }

    // Registers the node under a new handle and journals the creation. For id 1 the line ends in
    // "-> value#1".
    ostrel_value_t newValue(std::unique_ptr<Node> node, const std::string& call) {
        const uint64_t id = nextValueId++;
        const ostrel_value_t handle = kValueTag | id;
        values.emplace(handle, std::move(node));
        record(call + " -> value#" + std::to_string(id));
        return handle;
    }

    // "value#N <tree>" for a known handle, "value#?0x…" for any other.
    std::string valueText(ostrel_value_t handle) const {
        auto it = values.find(handle);
        if (it == values.end()) {
            char buffer[40];
            std::snprintf(buffer, sizeof buffer, "value#?0x%" PRIx64, handle);
            return buffer;
        }
        std::string out = "value#" + std::to_string(handle & ~kTagMask) + " ";
        appendTree(out, *it->second);
        return out;
    }

    // Moves the tree out and retires its handle. Gives nullptr for an unknown handle, including
    // one that was taken earlier. A caller that drops the result destroys the tree.
    std::unique_ptr<Node> takeValue(ostrel_value_t handle) {
        auto it = values.find(handle);
        if (it == values.end()) {
            return nullptr;
        }
        std::unique_ptr<Node> node = std::move(it->second);
        values.erase(it);
        return node;
    }

    std::string envelopeName(const ostrel_envelope_t* handle) const {
        if (handle == nullptr) {
            return "NULL";
        }
        auto it = envelopes.find(handle);
        return it == envelopes.end() ? std::string("envelope#?")
                                     : "envelope#" + std::to_string(it->second->id);
    }

    // Journals the call even when the options are unknown, for instance because ostrel_init has
    // already taken them; in that case nothing is stored.
    void setOption(ostrel_options_t* handle, const char* setter, const std::string& json) {
        record(std::string("ostrel_options_set_") + setter + "(" + optionsName(handle) + ", " +
               json + ")");
        if (ostrel_options_s* target = findOptions(handle)) {
            target->set(setter, json);
        }
    }

    // The caller holds the mutex. Handles from before a reset must not be used again: value
    // numbers restart, so an old value#1 would name the next value#1 created.
    void reset() {
        // Swapped out rather than cleared: a big journal gives its memory back.
        std::string().swap(journalText);
        std::vector<size_t>().swap(lineEnds);
        nextOptionsId = nextValueId = nextEnvelopeId = nextTextId = 1;
        options.clear();
        values.clear();
        envelopes.clear();
        // The map holds plain pointers, so its clear() alone would leak these buffers. Test texts
        // are untouched and still need ostrel_test_free_text.
        for (auto& text : texts) {
            std::free(text.first);
        }
        texts.clear();
        running.reset();
        initResult = 0;
        serializeFails = false;
        user.reset();
        // The three scope roots are emptied and not destroyed; ostrel_test_counts relies on them
        // being alive.
        tags.clear();
        extras.clear();
        contexts.clear();
        captured.clear();
    }
};

Sdk& sdk() {
    // Never destroyed: the SDK's logger thread or a late caller may still reach it at exit.
    static Sdk* instance = new Sdk;
    return *instance;
}

// A copy of the callback and its userdata that can be used once the mutex is released, even if the
// options it came from are destroyed meanwhile. A null function means there is nobody to call.
struct Logger {
    ostrel_logger_function_t function = nullptr;
    void* userdata = nullptr;
};

// The running SDK's logger when it was started with debug output on.
Logger runningLogger(Sdk& s) {
    Logger logger;
    if (s.running && s.running->logger != nullptr) {
        const std::string* debug = s.running->find("debug");
        if (debug != nullptr && *debug != "0") {
            logger.function = s.running->logger;
            logger.userdata = s.running->userdata;
        }
    }
    return logger;
}

// Turns variable arguments into the va_list the callback takes. The function must not be null and
// the SDK mutex must not be held.
void callLogger(Logger logger, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logger.function(level, format, args, logger.userdata);
    va_end(args);
}

}  // namespace

extern "C" {

ostrel_options_t* ostrel_options_new(void) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto created = std::make_unique<ostrel_options_s>();
    created->id = s.nextOptionsId++;
    // Taken before the move below, which leaves the smart pointer empty.
    ostrel_options_t* handle = created.get();
    s.options.emplace(handle, std::move(created));
    s.record("ostrel_options_new() -> " + s.optionsName(handle));
    return handle;
}

// The name serves three times: in the function's name, in the journal line and as the key under
// which the option is stored. Text is stored already quoted, ready for the JSON view.
#define OSTREL_TEXT_SETTER(name)                                                  \
    void ostrel_options_set_##name(ostrel_options_t* options, const char* text) { \
        Sdk& s = sdk();                                                           \
        std::lock_guard<std::mutex> lock(s.mutex);                                \
        s.setOption(options, #name, quoted(text));                                \
    }
// The number is stored as decimal text, so debug set to 1 is kept as "1"; runningLogger compares
// that text.
#define OSTREL_NUMBER_SETTER(name, type)                                    \
    void ostrel_options_set_##name(ostrel_options_t* options, type value) { \
        Sdk& s = sdk();                                                     \
        std::lock_guard<std::mutex> lock(s.mutex);                          \
        s.setOption(options, #name, std::to_string(value));                 \
    }

OSTREL_TEXT_SETTER(database_path)
OSTREL_TEXT_SETTER(handler_path)
OSTREL_TEXT_SETTER(dsn)
OSTREL_TEXT_SETTER(environment)
OSTREL_TEXT_SETTER(release)
OSTREL_TEXT_SETTER(dist)
OSTREL_NUMBER_SETTER(debug, int)
OSTREL_NUMBER_SETTER(auto_session_tracking, int)
OSTREL_NUMBER_SETTER(require_user_consent, int)
OSTREL_NUMBER_SETTER(symbolize_stacktraces, int)
OSTREL_NUMBER_SETTER(max_breadcrumbs, int64_t)
OSTREL_NUMBER_SETTER(shutdown_timeout, int64_t)
OSTREL_NUMBER_SETTER(max_spans, int64_t)

#undef OSTREL_TEXT_SETTER
#undef OSTREL_NUMBER_SETTER

void ostrel_options_set_traces_sample_rate(ostrel_options_t* options, double rate) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.setOption(options, "traces_sample_rate", numberText(rate));
}

void ostrel_options_set_logger(ostrel_options_t* options, ostrel_logger_function_t logger,
                               void* userdata) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Journals whether the pointers were set and not their addresses, which would differ from run
    // to run.
    s.record("ostrel_options_set_logger(" + s.optionsName(options) + ", " +
             (logger != nullptr ? "callback" : "NULL") + ", " +
             (userdata != nullptr ? "userdata" : "NULL") + ")");
    // Stored outside fields, so this does not go through setOption.
    if (ostrel_options_s* target = s.findOptions(options)) {
        target->logger = logger;
        target->userdata = userdata;
    }
}

// Takes the options out of the table before deciding the result, so a failed start destroys them
// as well. Unknown options give -1 whatever result the test has configured.
int ostrel_init(ostrel_options_t* options) {
    Sdk& s = sdk();
    Logger logger;
    std::string databasePath = "NULL";
    int result;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Formatted while the options are still in the table; after the erase the name would be
        // options#?.
        const std::string name = s.optionsName(options);
        auto it = s.options.find(options);
        std::unique_ptr<ostrel_options_s> taken;
        if (it != s.options.end()) {
            taken = std::move(it->second);
            s.options.erase(it);
        }
        result = taken ? s.initResult : -1;
        s.record("ostrel_init(" + name + ") -> " + std::to_string(result));
        if (result != 0) {
            return result;
        }
        // A second start replaces the first one's configuration.
        s.running = std::move(taken);
        // Copied as a string because running may be replaced or closed by another thread once the
        // lock is gone. The text is stored JSON, so the log line shows the path in quotes.
        if (const std::string* path = s.running->find("database_path")) {
            databasePath = *path;
        }
        logger = runningLogger(s);
    }
    // Outside the locked block, so the callback may itself call the SDK without deadlocking.
    if (logger.function != nullptr) {
        callLogger(logger, 1, "started, database %s", databasePath.c_str());
    }
    return 0;
}

int ostrel_close(void) {
    Sdk& s = sdk();
    Logger logger;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.record("ostrel_close()");
        if (!s.running) {
            return 1;
        }
        // Copied before the options are destroyed on the next line, so that the closing message
        // still reaches the callback.
        logger = runningLogger(s);
        s.running.reset();
    }
    if (logger.function != nullptr) {
        callLogger(logger, 1, "closed");
    }
    return 0;
}

void ostrel_set_extra(const char* key, ostrel_value_t value) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.record("ostrel_set_extra(" + quoted(key) + ", " + s.valueText(value) + ")");
    // The value is taken before the key is looked at. With a null key the tree is destroyed when
    // the if statement ends, and the scope stays as it was.
    if (auto node = s.takeValue(value); node && key != nullptr) {
        s.extras.set(key, std::move(node));
    }
}

void ostrel_set_context(const char* key, ostrel_value_t value) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.record("ostrel_set_context(" + quoted(key) + ", " + s.valueText(value) + ")");
    if (auto node = s.takeValue(value); node && key != nullptr) {
        s.contexts.set(key, std::move(node));
    }
}

void ostrel_set_tag(const char* key, const char* value) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.record("ostrel_set_tag(" + quoted(key) + ", " + quoted(value) + ")");
    // With either pointer null the call leaves a journal line and no other trace; an existing tag
    // is kept.
    if (key != nullptr && value != nullptr) {
        auto node = std::make_unique<Node>(Node::Kind::String);
        node->setText(value);
        s.tags.set(key, std::move(node));
    }
}

void ostrel_set_user(ostrel_value_t user) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.record("ostrel_set_user(" + s.valueText(user) + ")");
    // Replaces and destroys the previous user. A null value is stored like any other, so the scope
    // then shows "user":null, while an unknown handle changes nothing.
    if (auto node = s.takeValue(user)) {
        s.user = std::move(node);
    }
}

ostrel_value_t ostrel_value_new_object(void) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.newValue(std::make_unique<Node>(Node::Kind::Object), "ostrel_value_new_object()");
}

ostrel_value_t ostrel_value_new_list(void) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.newValue(std::make_unique<Node>(Node::Kind::List), "ostrel_value_new_list()");
}

ostrel_value_t ostrel_value_new_null(void) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.newValue(std::make_unique<Node>(Node::Kind::Null), "ostrel_value_new_null()");
}

ostrel_value_t ostrel_value_new_string(const char* text) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto node = std::make_unique<Node>(Node::Kind::String);
    // A null pointer makes an empty string and not a null value; the journal still shows NULL as
    // the argument.
    if (text != nullptr) {
        node->setText(text);
    }
    return s.newValue(std::move(node), "ostrel_value_new_string(" + quoted(text) + ")");
}

ostrel_value_t ostrel_value_new_bool(int value) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto node = std::make_unique<Node>(Node::Kind::Bool);
    node->setBool(value != 0);
    // The journal shows the number passed, the tree its truth: 7 is journaled as 7 and later
    // written as true.
    return s.newValue(std::move(node), "ostrel_value_new_bool(" + std::to_string(value) + ")");
}

ostrel_value_t ostrel_value_new_int32(int32_t value) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto node = std::make_unique<Node>(Node::Kind::Int32);
    node->setInt32(value);
    return s.newValue(std::move(node), "ostrel_value_new_int32(" + std::to_string(value) + ")");
}

int ostrel_value_set_by_key(ostrel_value_t object, const char* key, ostrel_value_t value) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Written before anything moves, so the line shows the parent as it was before this call.
    s.record("ostrel_value_set_by_key(" + s.valueText(object) + ", " + quoted(key) + ", " +
             s.valueText(value) + ")");
    if (object == value) {
        return 1;
    }
    // From here on the child belongs to this function. If the parent turns out unknown or of
    // another kind, or the key is null, the child is destroyed on return.
    std::unique_ptr<Node> child = s.takeValue(value);
    auto parent = s.values.find(object);
    if (!child || key == nullptr || parent == s.values.end() ||
        parent->second->kind != Node::Kind::Object) {
        return 1;
    }
    parent->second->set(key, std::move(child));
    return 0;
}

int ostrel_value_append(ostrel_value_t list, ostrel_value_t value) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.record("ostrel_value_append(" + s.valueText(list) + ", " + s.valueText(value) + ")");
    if (list == value) {
        return 1;
    }
    // Taken before the list is checked, so a failed append destroys the child too.
    std::unique_ptr<Node> child = s.takeValue(value);
    auto parent = s.values.find(list);
    if (!child || parent == s.values.end() || parent->second->kind != Node::Kind::List) {
        return 1;
    }
    parent->second->append(std::move(child));
    return 0;
}

ostrel_envelope_t* ostrel_envelope_deserialize(const char* bytes, size_t length) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string call = "ostrel_envelope_deserialize(";
    if (bytes == nullptr) {
        call += "NULL";
    } else {
        appendJsonString(call, bytes, length);
    }
    call += ", " + std::to_string(length) + ") -> ";
    // The journal tells the two cases apart: a null pointer is written as NULL, zero bytes as "".
    // Neither uses up an envelope number.
    if (bytes == nullptr || length == 0) {
        s.record(call + "NULL");
        return nullptr;
    }
    auto created = std::make_unique<ostrel_envelope_s>();
    created->id = s.nextEnvelopeId++;
    created->bytes.assign(bytes, length);
    ostrel_envelope_t* handle = created.get();
    s.envelopes.emplace(handle, std::move(created));
    s.record(call + s.envelopeName(handle));
    return handle;
}

// Copies the bytes and leaves the envelope with the caller, so it can be serialized again or
// captured afterwards. When the result is NULL, *length is not written and no text number is used.
char* ostrel_envelope_serialize(const ostrel_envelope_t* envelope, size_t* length) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string call = "ostrel_envelope_serialize(" + s.envelopeName(envelope) + ") -> ";
    auto it = s.envelopes.find(envelope);
    char* text = nullptr;
    // A null envelope is not in the table and so ends up in the NULL branch, as does a failed
    // allocation.
    if (it != s.envelopes.end() && !s.serializeFails) {
        text = heapCopy(it->second->bytes);
    }
    if (text == nullptr) {
        s.record(call + "NULL");
        return nullptr;
    }
    const uint64_t id = s.nextTextId++;
    // Registered so that ostrel_free can recognise the pointer and the counts can show texts not
    // yet released.
    s.texts.emplace(text, id);
    if (length != nullptr) {
        *length = it->second->bytes.size();
    }
    s.record(call + "text#" + std::to_string(id));
    return text;
}

void ostrel_free(void* pointer) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (pointer == nullptr) {
        s.record("ostrel_free(NULL)");
        return;
    }
    auto it = s.texts.find(pointer);
    if (it == s.texts.end()) {
        // Not ours: releasing it would corrupt someone else's memory.
        s.record("ostrel_free(text#?)");
        return;
    }
    // The number is read from the entry before the entry is erased.
    s.record("ostrel_free(text#" + std::to_string(it->second) + ")");
    std::free(it->first);
    s.texts.erase(it);
}

void ostrel_capture_envelope(ostrel_envelope_t* envelope) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.record("ostrel_capture_envelope(" + s.envelopeName(envelope) + ")");
    auto it = s.envelopes.find(envelope);
    if (it != s.envelopes.end()) {
        // The bytes are moved out and the envelope object is destroyed, so the handle is spent
        // after this call. Unknown handles capture nothing.
        s.captured.push_back(std::move(it->second->bytes));
        s.envelopes.erase(it);
    }
}

// ---- test control ----

void ostrel_test_reset(void) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.reset();
}

void ostrel_test_set_init_result(int result) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.initResult = result;
}

void ostrel_test_set_serialize_fails(int fails) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.serializeFails = fails != 0;
}

OstrelTestCounts ostrel_test_counts(void) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    OstrelTestCounts counts;
    counts.options = s.options.size();
    // Counts root handles; the nodes below them appear in valueNodes only.
    counts.values = s.values.size();
    // The scope's three maps are nodes of the SDK itself, not of any caller.
    counts.valueNodes = liveNodes.load() - 3;
    counts.envelopes = s.envelopes.size();
    counts.texts = s.texts.size();
    return counts;
}

int ostrel_test_running(void) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.running ? 1 : 0;
}

char* ostrel_test_journal(void) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    return heapCopy(s.journalText);
}

size_t ostrel_test_journal_length(void) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lineEnds.size();
}

char* ostrel_test_journal_lines(size_t first, size_t count) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    const size_t lines = s.lineEnds.size();
    // Lines count from 0. A start past the end is pulled back to the end, which gives an empty
    // text.
    first = first < lines ? first : lines;
    // Compares count with what is left instead of adding first, so a huge count cannot overflow.
    // With line ends 10, 25 and 40, first 1 and count 5, 5 is not below 2, so last is 3 and bytes
    // 10 to 39 are returned.
    const size_t last = count < lines - first ? first + count : lines;
    const size_t begin = first == 0 ? 0 : s.lineEnds[first - 1];
    const size_t end = last == 0 ? 0 : s.lineEnds[last - 1];
    return heapCopy(s.journalText.substr(begin, end - begin));
}

char* ostrel_test_scope_json(void) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string out = "{";
    if (s.user) {
        out += "\"user\":";
        appendJson(out, *s.user);
        // The comma can be added at once because "tags" follows in every case.
        out += ',';
    }
    out += "\"tags\":";
    appendJson(out, s.tags);
    out += ",\"extras\":";
    appendJson(out, s.extras);
    out += ",\"contexts\":";
    appendJson(out, s.contexts);
    out += '}';
    return heapCopy(out);
}

char* ostrel_test_options_json(void) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.running) {
        return heapCopy("null");
    }
    std::string out = "{";
    for (const auto& field : s.running->fields) {
        appendJsonString(out, field.first);
        out += ':';
        // Already JSON when it was stored, so it is not quoted again. The trailing comma is fine
        // because "logger" comes last.
        out += field.second;
        out += ',';
    }
    out += "\"logger\":";
    out += s.running->logger != nullptr ? "true" : "false";
    out += '}';
    return heapCopy(out);
}

size_t ostrel_test_envelope_count(void) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.captured.size();
}

char* ostrel_test_envelope_bytes(size_t index, size_t* length) {
    Sdk& s = sdk();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Gives NULL and leaves *length alone when there is no such envelope. The bytes may contain
    // NUL, so callers should go by the length.
    if (index >= s.captured.size()) {
        return nullptr;
    }
    if (length != nullptr) {
        *length = s.captured[index].size();
    }
    return heapCopy(s.captured[index]);
}

int ostrel_test_emit_log(int level, const char* format, ...) {
    Logger logger;
    {
        Sdk& s = sdk();
        std::lock_guard<std::mutex> lock(s.mutex);
        logger = runningLogger(s);
    }
    if (logger.function == nullptr || format == nullptr) {
        return -1;
    }
    // Calls the logger directly, since variable arguments cannot be passed on to another function
    // that takes them as "...".
    va_list args;
    va_start(args, format);
    logger.function(level, format, args, logger.userdata);
    va_end(args);
    return 0;
}

int ostrel_test_emit_log_on_thread(int level, const char* message) {
    Logger logger;
    {
        Sdk& s = sdk();
        std::lock_guard<std::mutex> lock(s.mutex);
        logger = runningLogger(s);
    }
    if (logger.function == nullptr || message == nullptr) {
        return -1;
    }
    // The message is captured as a pointer, not copied. The join below keeps the caller's text
    // valid for as long as the thread reads it.
    std::thread worker([logger, level, message] { callLogger(logger, level, "%s", message); });
    worker.join();
    return 0;
}

void ostrel_test_free_text(char* text) {
    // Needs no lock, as these copies are not tracked in the Sdk object. Passing one to ostrel_free
    // instead would leave it allocated, because that function releases registered texts only.
    std::free(text);
}

}  // extern "C"
