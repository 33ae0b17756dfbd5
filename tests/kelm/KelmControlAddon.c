/*
 * kelm_control.node: the stand-in component runtime's test control for JavaScript tests.
 * Load it with require(`${process.env.TARSEL_ADDON_DIR}/kelm_control.node`); it shares the one
 * libkelm.so of the process with every library under test, so it sees their log lines.
 *
 *   lines()                      -> [{ tag, level, text, bytes }]  every line captured since the
 *                                   last clear, oldest first: tag and text as strings (text decoded
 *                                   as UTF-8), level a number, bytes a Buffer with the exact bytes
 *   clearLines()                 forgets the captured lines
 *   setLevelEnabled(level, on)   whether the platform logger has `level` enabled (default: all)
 *   stats()                      -> { processFetches, queryInterfaceCalls, getNamedLoggerCalls,
 *                                   isEnabledCalls, writeCalls, createErrorCalls, errorSearchCalls,
 *                                   changeCapacityCalls, liveErrors, liveLoggers, liveArrays,
 *                                   outstandingReferences }  (see KelmTestStats)
 *   setFault(name, times)        a fault knob of KelmTestControl.h by the name after KELM_FAULT_,
 *                                e.g. setFault('WRITE_ERROR', -1); times: 0 off, -1 always, n next
 * n setEcho(on)                  whether lines are also written to standard error (default: on)
 *   reset()                      KelmTestReset: faults off, every level on, lines cleared, ...
 */
#include <node_api.h>
#include <stdint.h>
#include <string.h>

#include "KelmTestControl.h"

#define CHECK(env, call)                                                     \
    do {                                                                     \
        if ((call) != napi_ok) {                                             \
            napi_throw_error((env), NULL, "kelm_control: " #call " failed"); \
            return NULL;                                                     \
        }                                                                    \
    } while (0)

static napi_value Lines(napi_env env, napi_callback_info info) {
    (void)info;
    napi_value result;
    const size_t count = KelmTestLogLineCount();
    CHECK(env, napi_create_array_with_length(env, count, &result));
    uint32_t out = 0;
    for (size_t i = 0; i < count; ++i) {
        KelmTestLogLine line;
        if (!KelmTestGetLogLine(i, &line))
            break;
        napi_value object, tag, level, text, bytes;
        void* data = NULL;
        CHECK(env, napi_create_object(env, &object));
        CHECK(env, napi_create_string_utf8(env, line.tag, line.tag_size, &tag));
        CHECK(env, napi_create_uint32(env, line.level, &level));
        CHECK(env, napi_create_string_utf8(env, line.text, line.text_size, &text));
        CHECK(env, napi_create_buffer_copy(env, line.text_size, line.text_size ? line.text : "",
                                           &data, &bytes));
        CHECK(env, napi_set_named_property(env, object, "tag", tag));
        CHECK(env, napi_set_named_property(env, object, "level", level));
        CHECK(env, napi_set_named_property(env, object, "text", text));
        CHECK(env, napi_set_named_property(env, object, "bytes", bytes));
        CHECK(env, napi_set_element(env, result, out++, object));
    }
    return result;
}

static napi_value Undefined(napi_env env) {
    napi_value u;
    napi_get_undefined(env, &u);
    return u;
}

static napi_value ClearLines(napi_env env, napi_callback_info info) {
    (void)info;
    KelmTestClearLogLines();
    return Undefined(env);
}

static int Args(napi_env env, napi_callback_info info, size_t want, napi_value* argv) {
    size_t argc = want;
    if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc < want) {
        napi_throw_type_error(env, NULL, "kelm_control: missing argument");
        return 0;
    }
    return 1;
}

static int Bool(napi_env env, napi_value v, int* out) {
    bool b;
    if (napi_coerce_to_bool(env, v, &v) != napi_ok || napi_get_value_bool(env, v, &b) != napi_ok) {
        napi_throw_type_error(env, NULL, "kelm_control: expected a boolean");
        return 0;
    }
    *out = b ? 1 : 0;
    return 1;
}

static napi_value SetLevelEnabled(napi_env env, napi_callback_info info) {
    napi_value argv[2];
    uint32_t level;
    int on;
    if (!Args(env, info, 2, argv))
        return NULL;
    if (napi_get_value_uint32(env, argv[0], &level) != napi_ok) {
        napi_throw_type_error(env, NULL, "kelm_control: expected a level number");
        return NULL;
    }
    if (!Bool(env, argv[1], &on))
        return NULL;
    KelmTestSetLevelEnabled(level, on);
    return Undefined(env);
}

static napi_value SetEcho(napi_env env, napi_callback_info info) {
    napi_value argv[1];
    int on;
    if (!Args(env, info, 1, argv) || !Bool(env, argv[0], &on))
        return NULL;
    KelmTestSetEcho(on);
    return Undefined(env);
}

static const char* const kFaults[KELM_FAULT_COUNT] = {
    "NO_PROCESS_OBJECT",
    "NO_LOGGER_INTERFACE",
    "QUERY_INTERFACE_ERROR",
    "NULL_NAMED_LOGGER",
    "GET_NAMED_LOGGER_ERROR",
    "IS_ENABLED_ERROR",
    "WRITE_ERROR",
    "CREATE_ERROR_ERROR",
    "GET_ERROR_ID_ERROR",
    "GET_ERROR_MESSAGE_ERROR",
    "CHANGE_CAPACITY_ERROR",
    "ERROR_SEARCH_ERROR",
};

static napi_value SetFault(napi_env env, napi_callback_info info) {
    napi_value argv[2];
    char name[64];
    size_t size = 0;
    int32_t times;
    if (!Args(env, info, 2, argv))
        return NULL;
    if (napi_get_value_string_utf8(env, argv[0], name, sizeof name, &size) != napi_ok ||
        napi_get_value_int32(env, argv[1], &times) != napi_ok) {
        napi_throw_type_error(env, NULL, "kelm_control: setFault(name, times)");
        return NULL;
    }
    for (int i = 0; i < KELM_FAULT_COUNT; ++i) {
        if (strcmp(name, kFaults[i]) == 0) {
            KelmTestSetFault((KelmTestFault)i, times);
            return Undefined(env);
        }
    }
    napi_throw_range_error(env, NULL, "kelm_control: unknown fault name");
    return NULL;
}

static napi_value Reset(napi_env env, napi_callback_info info) {
    (void)info;
    KelmTestReset();
    return Undefined(env);
}

static int Put(napi_env env, napi_value object, const char* name, double value) {
    napi_value v;
    return napi_create_double(env, value, &v) == napi_ok &&
           napi_set_named_property(env, object, name, v) == napi_ok;
}

static napi_value Stats(napi_env env, napi_callback_info info) {
    (void)info;
    KelmTestStats s;
    napi_value object;
    KelmTestGetStats(&s);
    CHECK(env, napi_create_object(env, &object));
    if (!Put(env, object, "processFetches", (double)s.process_fetches) ||
        !Put(env, object, "queryInterfaceCalls", (double)s.query_interface_calls) ||
        !Put(env, object, "getNamedLoggerCalls", (double)s.get_named_logger_calls) ||
        !Put(env, object, "isEnabledCalls", (double)s.is_enabled_calls) ||
        !Put(env, object, "writeCalls", (double)s.write_calls) ||
        !Put(env, object, "createErrorCalls", (double)s.create_error_calls) ||
        !Put(env, object, "errorSearchCalls", (double)s.error_search_calls) ||
        !Put(env, object, "changeCapacityCalls", (double)s.change_capacity_calls) ||
        !Put(env, object, "liveErrors", (double)s.live_errors) ||
        !Put(env, object, "liveLoggers", (double)s.live_loggers) ||
        !Put(env, object, "liveArrays", (double)s.live_arrays) ||
        !Put(env, object, "outstandingReferences", (double)s.outstanding_references)) {
        napi_throw_error(env, NULL, "kelm_control: stats failed");
        return NULL;
    }
    return object;
}

static napi_value Init(napi_env env, napi_value exports) {
    const napi_property_descriptor methods[] = {
        {"lines", NULL, Lines, NULL, NULL, NULL, napi_enumerable, NULL},
        {"clearLines", NULL, ClearLines, NULL, NULL, NULL, napi_enumerable, NULL},
        {"setLevelEnabled", NULL, SetLevelEnabled, NULL, NULL, NULL, napi_enumerable, NULL},
        {"stats", NULL, Stats, NULL, NULL, NULL, napi_enumerable, NULL},
        {"setFault", NULL, SetFault, NULL, NULL, NULL, napi_enumerable, NULL},
        {"setEcho", NULL, SetEcho, NULL, NULL, NULL, napi_enumerable, NULL},
        {"reset", NULL, Reset, NULL, NULL, NULL, napi_enumerable, NULL},
    };
    if (napi_define_properties(env, exports, sizeof methods / sizeof methods[0], methods) !=
        napi_ok) {
        napi_throw_error(env, NULL, "kelm_control: cannot define its methods");
    }
    return exports;
}

NAPI_MODULE(kelm_control, Init)
