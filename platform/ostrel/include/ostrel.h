/*
 * ostrel.h: the C interface of the native crash-reporting SDK (libostrel.so), as this build's
 * stand-in provides it. Only the functions the module calls are declared.
 *
 * Ownership: a function handed an options object, a value or an envelope takes it, whatever it
 * returns; the caller releases only the text of ostrel_envelope_serialize, with ostrel_free.
 * Texts passed in are copied: they may be destroyed right after the call.
 */
#ifndef OSTREL_H
#define OSTREL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define OSTREL_API __attribute__((visibility("default")))
#else
#define OSTREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ostrel_options_s ostrel_options_t;
typedef struct ostrel_envelope_s ostrel_envelope_t;

/* A value (object, list, string, bool, int32 or null): an opaque 64-bit handle. */
typedef uint64_t ostrel_value_t;

/* Receives each line the SDK logs; it may be called on any thread, also on the SDK's own. */
typedef void (*ostrel_logger_function_t)(int level, const char* format, va_list args,
                                         void* userdata);

/* Options: built by the caller, taken by ostrel_init. */
OSTREL_API ostrel_options_t* ostrel_options_new(void);
OSTREL_API void ostrel_options_set_database_path(ostrel_options_t* options, const char* path);
OSTREL_API void ostrel_options_set_handler_path(ostrel_options_t* options, const char* path);
OSTREL_API void ostrel_options_set_dsn(ostrel_options_t* options, const char* dsn);
OSTREL_API void ostrel_options_set_environment(ostrel_options_t* options, const char* environment);
OSTREL_API void ostrel_options_set_release(ostrel_options_t* options, const char* release);
OSTREL_API void ostrel_options_set_dist(ostrel_options_t* options, const char* dist);
OSTREL_API void ostrel_options_set_debug(ostrel_options_t* options, int debug);
OSTREL_API void ostrel_options_set_auto_session_tracking(ostrel_options_t* options, int enabled);
OSTREL_API void ostrel_options_set_require_user_consent(ostrel_options_t* options, int required);
OSTREL_API void ostrel_options_set_symbolize_stacktraces(ostrel_options_t* options, int enabled);
OSTREL_API void ostrel_options_set_max_breadcrumbs(ostrel_options_t* options, int64_t count);
OSTREL_API void ostrel_options_set_shutdown_timeout(ostrel_options_t* options, int64_t millis);
OSTREL_API void ostrel_options_set_max_spans(ostrel_options_t* options, int64_t count);
OSTREL_API void ostrel_options_set_traces_sample_rate(ostrel_options_t* options, double rate);
OSTREL_API void ostrel_options_set_logger(ostrel_options_t* options,
                                          ostrel_logger_function_t logger, void* userdata);

/* Starts the SDK with the options (taken in every case). 0: the SDK runs; anything else: it
 * failed and does not run. */
OSTREL_API int ostrel_init(ostrel_options_t* options);
/* Stops the SDK; harmless when it does not run. 0 when it stopped a running SDK. */
OSTREL_API int ostrel_close(void);

/* The scope: each function takes the value it is handed. */
OSTREL_API void ostrel_set_extra(const char* key, ostrel_value_t value);
OSTREL_API void ostrel_set_context(const char* key, ostrel_value_t value);
OSTREL_API void ostrel_set_tag(const char* key, const char* value);
OSTREL_API void ostrel_set_user(ostrel_value_t user);

/* Values. */
OSTREL_API ostrel_value_t ostrel_value_new_object(void);
OSTREL_API ostrel_value_t ostrel_value_new_list(void);
OSTREL_API ostrel_value_t ostrel_value_new_null(void);
OSTREL_API ostrel_value_t ostrel_value_new_string(const char* text);
OSTREL_API ostrel_value_t ostrel_value_new_bool(int value);
OSTREL_API ostrel_value_t ostrel_value_new_int32(int32_t value);
/* Puts value under key (replacing an earlier one) and takes it; 0 unless object is no object. */
OSTREL_API int ostrel_value_set_by_key(ostrel_value_t object, const char* key,
                                       ostrel_value_t value);
/* Appends value and takes it; 0 unless list is no list. */
OSTREL_API int ostrel_value_append(ostrel_value_t list, ostrel_value_t value);

/* Envelopes. ostrel_envelope_deserialize reads exactly length bytes and gives NULL when they
 * hold no envelope (no bytes at all). ostrel_envelope_serialize gives heap text ending in NUL
 * (its length in *length when length is not NULL), or NULL for no envelope; release it with
 * ostrel_free. */
OSTREL_API ostrel_envelope_t* ostrel_envelope_deserialize(const char* bytes, size_t length);
OSTREL_API char* ostrel_envelope_serialize(const ostrel_envelope_t* envelope, size_t* length);
OSTREL_API void ostrel_free(void* pointer);
/* Takes the envelope for sending. */
OSTREL_API void ostrel_capture_envelope(ostrel_envelope_t* envelope);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_H */
