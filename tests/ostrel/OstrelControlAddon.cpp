// ostrel_control.node: the stand-in SDK's test-control interface (OstrelTestControl.h) for
// JavaScript tests and the demo. Loaded into the same process as the module, it sees the same
// libostrel.so, so it reads the journal and scope that the module's calls produced.
//
//   reset()                       forget everything (see ostrel_test_reset)
//   setInitResult(n)              later ostrel_init calls return n
//   setSerializeFails(bool)       later ostrel_envelope_serialize calls return NULL
//   counts()                      {options, values, valueNodes, envelopes, texts} alive now
//   running()                     whether the SDK runs
//   journal([first[, count]])     array of journal lines: all, or count of them (all that
//                                 follow when left out) from line first (counted back from the
//                                 end when negative, as slice does)
//   journalLength()               number of journal lines
//   scope()                       {user?, tags, extras, contexts}
//   options()                     the running SDK's options, or null
//   envelopes()                   array of Buffers with the captured envelopes' bytes
//   emitLog(level, format[, arg]) the SDK logs on this thread; arg: a number (int) or a string
//   emitLogOnThread(level, text)  the SDK logs text from a thread of its own
// The two emitters return 0 when the installed logger was called, -1 when there is none.

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "OstrelTestControl.h"

namespace {

// Throws a script error and gives nullptr when a call failed; the caller returns at once.
bool failed(napi_env env, napi_status status) {
    if (status == napi_ok) {
        return false;
    }
    // An exception that is already pending, such as a SyntaxError from JSON.parse, is kept and not
    // replaced by a general one. After true the callers make no further calls and return nullptr,
    // which lets the exception reach the script.
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (!pending) {
        const napi_extended_error_info* info = nullptr;
        napi_get_last_error_info(env, &info);
        napi_throw_error(env, nullptr,
                         info != nullptr && info->error_message != nullptr ? info->error_message
                                                                           : "N-API call failed");
    }
    return true;
}

struct Args {
    // Goes in as the room in values and comes back as the number of arguments the script passed,
    // which may be above 4; values then holds the first four.
    size_t count = 4;
    napi_value values[4] = {};
};

// Extra arguments are ignored, and too few raise a TypeError. After false an exception is pending,
// so callers chain this with || and do not touch the values.
bool getArgs(napi_env env, napi_callback_info info, Args& args, size_t required) {
    if (failed(env, napi_get_cb_info(env, info, &args.count, args.values, nullptr, nullptr))) {
        return false;
    }
    if (args.count < required) {
        napi_throw_type_error(env, nullptr, "too few arguments");
        return false;
    }
    return true;
}

bool getString(napi_env env, napi_value value, std::string& out) {
    size_t length = 0;
    // Without a buffer this call gives just the length in UTF-8 bytes, not counting the final NUL.
    // A value that is not a string fails here and is not converted.
    if (failed(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length))) {
        return false;
    }
    // One byte more for the NUL that the second call writes: "é" has length 2 and needs 3. With a
    // buffer of only length bytes the last character would be lost.
    std::vector<char> buffer(length + 1);
    if (failed(env,
               napi_get_value_string_utf8(env, value, buffer.data(), buffer.size(), &length))) {
        return false;
    }
    out.assign(buffer.data(), length);
    return true;
}

bool getInt(napi_env env, napi_value value, int32_t& out) {
    return !failed(env, napi_get_value_int32(env, value, &out));
}

napi_value undefined(napi_env env) {
    napi_value result = nullptr;
    napi_get_undefined(env, &result);
    return result;
}

// A nullptr result means that an exception is already pending, so callers test for nullptr and do
// not call failed again; the same holds for string.
napi_value number(napi_env env, double value) {
    napi_value result = nullptr;
    return failed(env, napi_create_double(env, value, &result)) ? nullptr : result;
}

napi_value string(napi_env env, const std::string& text) {
    napi_value result = nullptr;
    return failed(env, napi_create_string_utf8(env, text.data(), text.size(), &result)) ? nullptr
                                                                                        : result;
}

// Takes the heap text of the control interface and releases it.
std::string take(char* text) {
    // The copy must come before the release. A null text becomes an empty string, and text after a
    // NUL would be lost, so this suits text and not envelope bytes.
    std::string copy = text != nullptr ? text : "";
    ostrel_test_free_text(text);
    return copy;
}

// Uses the runtime's own JSON.parse, with JSON as the receiver. Each step needs the handle from
// the one before, so the || chain stops at the first failure. Empty text makes JSON.parse throw,
// and that exception goes on to the script.
napi_value parseJson(napi_env env, const std::string& json) {
    napi_value global = nullptr, jsonObject = nullptr, parse = nullptr, result = nullptr;
    napi_value text = string(env, json);
    if (text == nullptr || failed(env, napi_get_global(env, &global)) ||
        failed(env, napi_get_named_property(env, global, "JSON", &jsonObject)) ||
        failed(env, napi_get_named_property(env, jsonObject, "parse", &parse)) ||
        failed(env, napi_call_function(env, jsonObject, parse, 1, &text, &result))) {
        return nullptr;
    }
    return result;
}

napi_value Reset(napi_env env, napi_callback_info) {
    ostrel_test_reset();
    return undefined(env);
}

napi_value SetInitResult(napi_env env, napi_callback_info info) {
    Args args;
    int32_t result = 0;
    // Both reads must succeed before the SDK is told anything, so a bad argument leaves the
    // earlier setting in place.
    if (!getArgs(env, info, args, 1) || !getInt(env, args.values[0], result)) {
        return nullptr;
    }
    ostrel_test_set_init_result(result);
    return undefined(env);
}

napi_value SetSerializeFails(napi_env env, napi_callback_info info) {
    Args args;
    bool fails = false;
    if (!getArgs(env, info, args, 1) ||
        failed(env, napi_get_value_bool(env, args.values[0], &fails))) {
        return nullptr;
    }
    ostrel_test_set_serialize_fails(fails ? 1 : 0);
    return undefined(env);
}

napi_value Counts(napi_env env, napi_callback_info) {
    // One snapshot, taken before any script object is made, supplies all fields, so they belong to
    // the same moment.
    const OstrelTestCounts counts = ostrel_test_counts();
    const std::pair<const char*, size_t> fields[] = {{"options", counts.options},
                                                     {"values", counts.values},
                                                     {"valueNodes", counts.valueNodes},
                                                     {"envelopes", counts.envelopes},
                                                     {"texts", counts.texts}};
    napi_value result = nullptr;
    if (failed(env, napi_create_object(env, &result))) {
        return nullptr;
    }
    for (const auto& field : fields) {
        napi_value value = number(env, static_cast<double>(field.second));
        if (value == nullptr ||
            failed(env, napi_set_named_property(env, result, field.first, value))) {
            return nullptr;
        }
    }
    return result;
}

napi_value Running(napi_env env, napi_callback_info) {
    napi_value result = nullptr;
    return failed(env, napi_get_boolean(env, ostrel_test_running() != 0, &result)) ? nullptr
                                                                                   : result;
}

napi_value Journal(napi_env env, napi_callback_info info) {
    Args args;
    if (!getArgs(env, info, args, 0)) {
        return nullptr;
    }
    std::string text;
    if (args.count == 0) {
        text = take(ostrel_test_journal());
    } else {
        const double length = static_cast<double>(ostrel_test_journal_length());
        double first = 0;
        double count = length;
        if (failed(env, napi_get_value_double(env, args.values[0], &first)) ||
            (args.count > 1 && failed(env, napi_get_value_double(env, args.values[1], &count)))) {
            return nullptr;
        }
        if (first < 0) {
            first = first + length < 0 ? 0 : first + length;
        }
        first = first < length ? first : length;
        count = count < 0 ? 0 : count < length - first ? count : length - first;
        text =
            take(ostrel_test_journal_lines(static_cast<size_t>(first), static_cast<size_t>(count)));
    }
    napi_value result = nullptr;
    if (failed(env, napi_create_array(env, &result))) {
        return nullptr;
    }
    uint32_t index = 0;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        napi_value line = string(env, text.substr(start, end - start));
        if (line == nullptr || failed(env, napi_set_element(env, result, index++, line))) {
            return nullptr;
        }
        start = end + 1;
    }
    return result;
}

napi_value JournalLength(napi_env env, napi_callback_info) {
    return number(env, static_cast<double>(ostrel_test_journal_length()));
}

napi_value Scope(napi_env env, napi_callback_info) {
    return parseJson(env, take(ostrel_test_scope_json()));
}

// There is no special case for null: it comes from the JSON text null.
napi_value Options(napi_env env, napi_callback_info) {
    return parseJson(env, take(ostrel_test_options_json()));
}

napi_value Envelopes(napi_env env, napi_callback_info) {
    napi_value result = nullptr;
    if (failed(env, napi_create_array(env, &result))) {
        return nullptr;
    }
    const size_t count = ostrel_test_envelope_count();
    for (size_t i = 0; i < count; ++i) {
        size_t length = 0;
        char* bytes = ostrel_test_envelope_bytes(i, &length);
        napi_value buffer = nullptr;
        // The status is kept and not tested yet, so that the bytes are released on the failing
        // path too. The Buffer has its own copy and stays valid after the release, and the
        // explicit length keeps NUL bytes.
        const napi_status status = napi_create_buffer_copy(env, length, bytes, nullptr, &buffer);
        ostrel_test_free_text(bytes);
        if (failed(env, status) ||
            failed(env, napi_set_element(env, result, static_cast<uint32_t>(i), buffer))) {
            return nullptr;
        }
    }
    return result;
}

napi_value EmitLog(napi_env env, napi_callback_info info) {
    Args args;
    int32_t level = 0;
    std::string format;
    if (!getArgs(env, info, args, 2) || !getInt(env, args.values[0], level) ||
        !getString(env, args.values[1], format)) {
        return nullptr;
    }
    int result;
    // The count decides, not the value: an explicit undefined as third argument goes to getString
    // below and raises an error. Without an argument, the format must not ask for one.
    if (args.count < 3) {
        result = ostrel_test_emit_log(level, format.c_str());
    } else {
        napi_valuetype type = napi_undefined;
        if (failed(env, napi_typeof(env, args.values[2], &type))) {
            return nullptr;
        }
        // The script type picks the C type passed through the variadic call: a number goes as int,
        // for %d, anything else must be a string and goes as const char*, for %s. The format has
        // to agree, since nothing here checks it.
        if (type == napi_number) {
            int32_t value = 0;
            if (!getInt(env, args.values[2], value)) {
                return nullptr;
            }
            result = ostrel_test_emit_log(level, format.c_str(), value);
        } else {
            std::string value;
            if (!getString(env, args.values[2], value)) {
                return nullptr;
            }
            result = ostrel_test_emit_log(level, format.c_str(), value.c_str());
        }
    }
    return number(env, result);
}

napi_value EmitLogOnThread(napi_env env, napi_callback_info info) {
    Args args;
    int32_t level = 0;
    std::string message;
    if (!getArgs(env, info, args, 2) || !getInt(env, args.values[0], level) ||
        !getString(env, args.values[1], message)) {
        return nullptr;
    }
    // The pointer is good until this function returns, as message is destroyed then.
    return number(env, ostrel_test_emit_log_on_thread(level, message.c_str()));
}

// startLogThreads(count, message): threads of the SDK's own kind that log message through the
// installed logger, over and over, until the process ends (they are never joined), as the SDK's
// threads may still be logging while an app exits.
napi_value StartLogThreads(napi_env env, napi_callback_info info) {
    Args args;
    int32_t count = 0;
    std::string message;
    if (!getArgs(env, info, args, 2) || !getInt(env, args.values[0], count) ||
        !getString(env, args.values[1], message)) {
        return nullptr;
    }
    for (int32_t i = 0; i < count; ++i) {
        std::thread([message] {
            for (;;) {
                if (ostrel_test_emit_log(0, "%s", message.c_str()) != 0) {
                    std::this_thread::yield();  // no running SDK with a logger (yet, or any more)
                }
            }
        }).detach();
    }
    return nullptr;
}

napi_value Init(napi_env env, napi_value exports) {
    const napi_property_descriptor properties[] = {
        {"reset", nullptr, Reset, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"setInitResult", nullptr, SetInitResult, nullptr, nullptr, nullptr, napi_enumerable,
         nullptr},
        {"setSerializeFails", nullptr, SetSerializeFails, nullptr, nullptr, nullptr,
         napi_enumerable, nullptr},
        {"counts", nullptr, Counts, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"running", nullptr, Running, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"journal", nullptr, Journal, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"journalLength", nullptr, JournalLength, nullptr, nullptr, nullptr, napi_enumerable,
         nullptr},
        {"scope", nullptr, Scope, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"options", nullptr, Options, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"envelopes", nullptr, Envelopes, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"emitLog", nullptr, EmitLog, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"emitLogOnThread", nullptr, EmitLogOnThread, nullptr, nullptr, nullptr, napi_enumerable,
         nullptr},
        {"startLogThreads", nullptr, StartLogThreads, nullptr, nullptr, nullptr, napi_enumerable,
         nullptr},
    };
    if (failed(env, napi_define_properties(env, exports, sizeof properties / sizeof properties[0],
                                           properties))) {
        return nullptr;
    }
    return exports;
}

}  // namespace

// Runs once for each environment that loads the addon, so a worker gets its own exports object
// while the SDK state behind it is shared.
NAPI_MODULE_INIT() {
    return Init(env, exports);
}
