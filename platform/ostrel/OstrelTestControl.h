/*
 * OstrelTestControl.h: what tests see of the stand-in crash-reporting SDK and the knobs they turn.
 * Exported by the stand-in libostrel.so beside the SDK's own interface; never shipped.
 *
 * Texts returned here are heap copies: release them with ostrel_test_free_text. Every function
 * may be called on any thread.
 *
 * The journal holds one line per SDK call, in call order, for example
 *   ostrel_options_new() -> options#1
 *   ostrel_options_set_dsn(options#1, "https://key@host/1")
 *   ostrel_value_set_by_key(value#1, "name", value#2 "Ann")
 *   ostrel_set_user(value#1 {"name":"Ann"})
 *   ostrel_envelope_deserialize("{}\n", 3) -> envelope#1
 * Texts are written as JSON strings (bytes from 0x80 up as they are), whole; values as their
 * tree in JSON (objects keep the order in which keys were first set), handles by their number
 * (numbering starts again at 1 after ostrel_test_reset); a handle the SDK does not know is
 * written as value#?0x<hex>, options#? or envelope#?.
 *
 * A tree whose JSON would pass 4096 bytes is written elided, as its kind and size:
 *   value#<n> <<kind> values=<count> bytes=<length>>
 * for example
 *   ostrel_value_append(value#2 <list values=1201 bytes=6001>, value#1203 true)
 * where <kind> is string, list or object, <count> the values in the tree (itself, its children and
 * theirs, each one value) and <length> the bytes of the JSON the tree would be written as. So a
 * line costs what its call was handed, however big the tree it adds to has grown.
 *
 * With OSTREL_TEST_ECHO=1 in the environment, each journal line is also written to standard error
 * as "ostrel: <line>", for processes that cannot read the journal themselves (teardown, crash).
 */
#ifndef OSTREL_TEST_CONTROL_H
#define OSTREL_TEST_CONTROL_H

#include <stddef.h>

#include "ostrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Objects that are alive now. */
typedef struct OstrelTestCounts {
    size_t options;    /* options objects not yet taken by ostrel_init */
    size_t values;     /* value handles not yet taken by a scope setter or a parent */
    size_t valueNodes; /* value nodes alive anywhere: free handles, their children, the scope */
    size_t envelopes;  /* envelopes not yet captured */
    size_t texts;      /* texts of ostrel_envelope_serialize not yet released */
} OstrelTestCounts;

/* Forgets everything: journal, scope, captured envelopes, the running SDK and its logger, every
 * live object, the knobs. Handle numbering starts again at 1. */
OSTREL_API void ostrel_test_reset(void);

/* Makes each later ostrel_init return result (0, the default, lets it succeed). */
OSTREL_API void ostrel_test_set_init_result(int result);

/* Makes each later ostrel_envelope_serialize return NULL (1) or work again (0). */
OSTREL_API void ostrel_test_set_serialize_fails(int fails);

OSTREL_API OstrelTestCounts ostrel_test_counts(void);

/* 1 while an ostrel_init succeeded and no ostrel_close followed. */
OSTREL_API int ostrel_test_running(void);

/* The journal, one line per call, each ending in '\n'. */
OSTREL_API char* ostrel_test_journal(void);

/* The number of lines in the journal, and lines first to first + count - 1 of them (as many as
 * there are), for a journal too long to be read whole. */
OSTREL_API size_t ostrel_test_journal_length(void);
OSTREL_API char* ostrel_test_journal_lines(size_t first, size_t count);

/* The scope as JSON: {"user":…,"tags":{…},"extras":{…},"contexts":{…}}, "user" only once set. */
OSTREL_API char* ostrel_test_scope_json(void);

/* The options the running SDK was started with, as JSON, the keys named as the setters are
 * ("dsn", "max_breadcrumbs", "logger": true when one is installed, …); "null" when it does not
 * run. */
OSTREL_API char* ostrel_test_options_json(void);

/* Captured envelopes, in capture order: the count, and a copy of one's exact bytes. */
OSTREL_API size_t ostrel_test_envelope_count(void);
OSTREL_API char* ostrel_test_envelope_bytes(size_t index, size_t* length);

/* Makes the running SDK log one line through its installed logger, on the calling thread (the
 * varargs are the format's) or on a thread of the SDK's own (format "%s" with message), which is
 * joined before the function returns. 0 when a logger was called; -1 when no running SDK has
 * one. */
OSTREL_API int ostrel_test_emit_log(int level, const char* format, ...);
OSTREL_API int ostrel_test_emit_log_on_thread(int level, const char* message);

OSTREL_API void ostrel_test_free_text(char* text);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_TEST_CONTROL_H */
