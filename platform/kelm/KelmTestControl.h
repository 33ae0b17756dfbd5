/*
 * Test control of the stand-in component runtime (libkelm.so built from platform/kelm).
 *
 * The stand-in serves the runtime's C interface (process object, named loggers, errors, the error
 * search, array storage) and, beside it, this control interface for tests: the log lines it has
 * received, which levels are enabled, reference counts and call counters, and fault knobs that make
 * any runtime call fail. The shipped library never calls anything declared here.
 *
 * Every function may be called from any thread. Every logger line is also written to standard
 * error as one line, "kelm <tag> L<level>: <text>\n", where control bytes of the text (below 0x20,
 * and 0x7f) are shown as \n, \r, \t or \xHH so that a line stays one line; all other bytes are
 * written as they are. The captured copy (KelmTestGetLogLine) holds the exact bytes.
 */
#ifndef KELM_TEST_CONTROL_H
#define KELM_TEST_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELM_TEST_API __attribute__((visibility("default")))

/* ---- captured log lines ---------------------------------------------------------------------- */

typedef struct KelmTestLogLine {
    const char* tag; /* the logger's name, not terminated */
    size_t tag_size;
    uint8_t level;
    const char* text; /* the exact bytes handed to Write, not terminated */
    size_t text_size;
} KelmTestLogLine;

/* Number of lines captured since the last clear. */
KELM_TEST_API size_t KelmTestLogLineCount(void);
/* Copies line `index` (0 = oldest) into *out; returns 0 if there is no such line. The pointers
 * stay valid until the next KelmTestClearLogLines or KelmTestReset. */
KELM_TEST_API int KelmTestGetLogLine(size_t index, KelmTestLogLine* out);
KELM_TEST_API void KelmTestClearLogLines(void);
/* The attached error that Write was handed with line `index` (null when it was handed none) into
 * *out; returns 0 if there is no such line. Only the pointer is kept: the error may have been
 * released since. */
KELM_TEST_API int KelmTestGetLogLineError(size_t index, const void** out);
/* Writing each line to standard error (on by default). */
KELM_TEST_API void KelmTestSetEcho(int enabled);

/* ---- levels ------------------------------------------------------------------------------------
 */

/* Whether IsEnabled answers true for `level` (every level is enabled by default). */
KELM_TEST_API void KelmTestSetLevelEnabled(unsigned level, int enabled);
/* Bits that IsEnabled sets in its answer word besides bit 0, which alone carries the answer (bit 0
 * of `bits` is ignored). 0 by default: the word is exactly 0 or 1. */
KELM_TEST_API void KelmTestSetEnabledAnswerBits(uint64_t bits);

/* ---- faults ------------------------------------------------------------------------------------
 */

typedef enum KelmTestFault {
    KELM_FAULT_NO_PROCESS_OBJECT = 0,   /* KelmGetProcessObject answers null */
    KELM_FAULT_NO_LOGGER_INTERFACE,     /* QueryInterface for the logger answers {null, null} */
    KELM_FAULT_QUERY_INTERFACE_ERROR,   /* QueryInterface reports an error */
    KELM_FAULT_NULL_NAMED_LOGGER,       /* GetNamedLogger answers {null, null} */
    KELM_FAULT_GET_NAMED_LOGGER_ERROR,  /* GetNamedLogger reports an error */
    KELM_FAULT_IS_ENABLED_ERROR,        /* IsEnabled reports an error */
    KELM_FAULT_WRITE_ERROR,             /* Write reports an error (the line is not captured) */
    KELM_FAULT_CREATE_ERROR_ERROR,      /* CreateError reports an error instead of creating one */
    KELM_FAULT_GET_ERROR_ID_ERROR,      /* GetErrorId reports an error */
    KELM_FAULT_GET_ERROR_MESSAGE_ERROR, /* GetErrorMessage reports an error */
    KELM_FAULT_CHANGE_CAPACITY_ERROR,   /* KelmArrayChangeCapacity reports an error */
    KELM_FAULT_ERROR_SEARCH_ERROR,      /* KelmErrorSearch reports an error of its own */
    KELM_FAULT_COUNT
} KelmTestFault;

/* times: 0 = off, -1 = every call, n > 0 = the next n calls. */
KELM_TEST_API void KelmTestSetFault(KelmTestFault fault, int32_t times);
/* The id and message of the error that a failing call reports (both terminated strings). Defaults:
 * "com.tarsel.kelm.OutOfMemoryError" for the capacity change, "com.tarsel.kelm.ForeignRuntimeError"
 * for every other call; the message names the call, e.g. "stand-in fault: Write". */
KELM_TEST_API void KelmTestSetFaultError(KelmTestFault fault, const char* id, const char* message);

/* -1 (default): KelmErrorSearch really searches the lists it is handed. n >= 0: it answers n. */
KELM_TEST_API void KelmTestSetSearchAnswer(int64_t answer);

/* ---- forcing overlaps -------------------------------------------------------------------------
 */

typedef enum KelmTestRendezvous {
    KELM_RENDEZVOUS_GET_NAMED_LOGGER = 0,
    KELM_RENDEZVOUS_GET_ERROR_ID,
    KELM_RENDEZVOUS_COUNT
} KelmTestRendezvous;

/* The next `callers` calls of that slot wait for each other: none returns before all `callers`
 * have arrived (or 10 seconds have passed, so that a broken test cannot hang). 0 turns it off.
 * Lets a test make two first lookups, or two first what() builds, overlap for certain. */
KELM_TEST_API void KelmTestSetRendezvous(KelmTestRendezvous point, unsigned callers);

typedef enum KelmTestGate { KELM_GATE_PROCESS_FETCH = 0, KELM_GATE_COUNT } KelmTestGate;

/* While a gate is closed, every call of its point (KELM_GATE_PROCESS_FETCH: KelmGetProcessObject)
 * waits inside the runtime until the gate is opened again, or 10 seconds have passed, so that a
 * broken test cannot hang; an open gate (the default) holds nothing. Closing it starts its peak
 * count afresh. Lets a test keep one first call inside the runtime while it proves that the other
 * callers wait outside. */
KELM_TEST_API void KelmTestCloseGate(KelmTestGate gate);
KELM_TEST_API void KelmTestOpenGate(KelmTestGate gate);
/* Waits until at least `callers` calls are held at the gate at once, or `timeout_ms` pass; returns
 * 1 when they are. */
KELM_TEST_API int KelmTestAwaitCallersAtGate(KelmTestGate gate, unsigned callers,
                                             unsigned timeout_ms);
/* The most calls that the gate held at once since it was last closed. */
KELM_TEST_API unsigned KelmTestGatePeak(KelmTestGate gate);

/* ---- array storage -----------------------------------------------------------------------------
 */

/* 0 (default): a capacity change gives max(request, 2 * old capacity). 1: exactly the request. */
KELM_TEST_API void KelmTestSetExactGrowth(int exact);
/* 1: a capacity change handed a hole opens it itself (moving the tail, terminator included) and
 * sets `opened`. 0 (default): it never does. */
KELM_TEST_API void KelmTestSetOpenHoles(int open);

typedef struct KelmTestCapacityRequest {
    uint32_t schema;
    int null_element_function; /* 1 when the element function was null */
    uint64_t user_word;
    uint64_t capacity;
    int has_hole;
    uint64_t hole_position;
    uint64_t hole_count;
    int hole_opened_on_entry;
    int flags;
} KelmTestCapacityRequest;

/* The arguments of the most recent KelmArrayChangeCapacity call; 0 if there was none. */
KELM_TEST_API int KelmTestGetLastCapacityRequest(KelmTestCapacityRequest* out);

/* ---- errors made by tests ----------------------------------------------------------------------
 */

/* A new error object holding one reference for the caller. `ancestors` (terminated, may be NULL):
 * ids separated by commas that the error counts as its ancestors, nearest first; the error search
 * tries the error's own id first, then each ancestor. */
KELM_TEST_API void* KelmTestNewError(const char* id, size_t id_size, const char* message,
                                     size_t message_size, const char* ancestors);

/* ---- counters and reference counts -------------------------------------------------------------
 */

typedef struct KelmTestStats {
    /* calls since the last KelmTestResetCounters / KelmTestReset */
    uint64_t process_fetches; /* KelmGetProcessObject */
    uint64_t query_interface_calls;
    uint64_t get_named_logger_calls;
    uint64_t is_enabled_calls;
    uint64_t write_calls;
    uint64_t create_error_calls;
    uint64_t get_error_id_calls;
    uint64_t get_error_message_calls;
    uint64_t error_search_calls;
    uint64_t change_capacity_calls;
    uint64_t finish_destroy_calls;
    uint64_t add_ref_calls; /* on any object, the process object included */
    uint64_t release_calls;
    uint64_t process_add_ref_calls;
    uint64_t process_release_calls;
    /* state now */
    int64_t live_errors;            /* error objects not yet released to zero */
    int64_t live_loggers;           /* named loggers handed out and not yet released to zero */
    int64_t live_arrays;            /* LARGE array storages not yet freed */
    int64_t outstanding_references; /* counted references held on errors and named loggers */
} KelmTestStats;

KELM_TEST_API void KelmTestGetStats(KelmTestStats* out);
KELM_TEST_API void KelmTestResetCounters(void);

typedef enum KelmTestObjectKind {
    KELM_OBJECT_PROCESS = 0,
    KELM_OBJECT_LOGGER = 1,
    KELM_OBJECT_ERROR = 2
} KelmTestObjectKind;

typedef struct KelmTestObjectInfo {
    KelmTestObjectKind kind;
    int64_t references; /* 0 once released for the last time */
    uint64_t add_ref_calls;
    uint64_t release_calls;
    int alive;
} KelmTestObjectInfo;

/* Information on an object the stand-in made (still valid after its last release, until
 * KelmTestReset); 0 if `object` is not one of its objects. */
KELM_TEST_API int KelmTestGetObjectInfo(const void* object, KelmTestObjectInfo* out);

/* ---- journal of references and error searches ------------------------------------------------
 */

typedef enum KelmTestEventKind {
    KELM_EVENT_ADD_REF = 0,
    KELM_EVENT_RELEASE,
    KELM_EVENT_ERROR_SEARCH
} KelmTestEventKind;

typedef struct KelmTestEvent {
    KelmTestEventKind kind;
    const void* object; /* the object counted, or the error searched for */
    int64_t references; /* its count after the event; for a search, while it runs */
} KelmTestEvent;

/* 1: record, in the order they happen, every AddRef and Release on a counted object (errors and
 * named loggers) and every KelmErrorSearch; turning it on forgets what was recorded. 0 (default):
 * record nothing. Shows what a caller still held when it asked the runtime something. */
KELM_TEST_API void KelmTestSetJournal(int on);
KELM_TEST_API size_t KelmTestJournalSize(void);
/* Copies event `index` (0 = oldest) into *out; returns 0 if there is no such event. */
KELM_TEST_API int KelmTestGetJournalEvent(size_t index, KelmTestEvent* out);

/* Back to the initial state: faults off, every level enabled, geometric growth, holes not opened,
 * real error search, echo on, lines cleared, counters zeroed, released objects forgotten; also no
 * extra answer bits, every gate open, the journal off and empty. Objects that are still alive stay
 * alive. */
KELM_TEST_API void KelmTestReset(void);

#ifdef __cplusplus
}
#endif

#endif /* KELM_TEST_CONTROL_H */
