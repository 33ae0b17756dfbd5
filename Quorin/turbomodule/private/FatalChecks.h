// The bridge's checks.
//
// A failed N-API call or a broken invariant of the bridge writes one line at level 3 and ends the
// process with abort(). The line is "(<file>:<line>) - napi_status: <text>, <message> (failed
// assertion: false)" after an N-API call and "(<file>:<line>) - <message> (failed assertion:
// <condition>)" for an invariant. Each site passes its own file base name and line as constants,
// so moving code never changes what is logged:
//
//     checkNapiStatus(env, status, {"Promise", 47}, "[Promise::ctor]
//     napi_create_threadsafe_function failed"); assertOrAbort(data != nullptr, "data != nullptr",
//     {"Promise", 114}, "[Promise::...] data can't be nullptr");
//
// Checks that a script's arguments can set off do not end the process: they throw ArgumentFailure,
// which method dispatch catches; it writes the line at level 3 and throws a script error whose
// message is the line (or leaves a script exception that is already pending to reach the caller).
// Nothing after the failing step runs. A failing log() never stops a check from doing what it says.
#pragma once

#include <node_api.h>

#include <string>
#include <string_view>
#include <utility>

namespace com::tarsel::quorin::turbomodule {

// Where a check stands: the base name of its source file (no directories, no extension) and its
// line there, both fixed at the site.
struct CheckSite {
    const char* file;
    unsigned line;
};

// "(<file>:<line>) - napi_status: <text>, <message> (failed assertion: false)". The status text is
// the runtime's own (napi_get_last_error_info) when it reports the same status, otherwise the
// status number. Must run right after the failed call, before any other N-API call on env.
std::string napiCheckLine(napi_env env, napi_status status, CheckSite site,
                          std::string_view message);

// "(<file>:<line>) - <message> (failed assertion: <condition>)".
std::string assertionCheckLine(CheckSite site, std::string_view conditionText,
                               std::string_view message);

// Writes the line at level 3 (an error from log() is swallowed) and aborts.
[[noreturn]] void abortWithCheckLine(const std::string& line) noexcept;

[[noreturn]] void failNapiStatus(napi_env env, napi_status status, CheckSite site,
                                 std::string_view message) noexcept;
[[noreturn]] void failAssertion(CheckSite site, std::string_view conditionText,
                                std::string_view message) noexcept;

// Fatal check after an N-API call: returns when status is napi_ok, otherwise logs and aborts.
inline void checkNapiStatus(napi_env env, napi_status status, CheckSite site,
                            std::string_view message) noexcept {
    if (status != napi_ok) {
        failNapiStatus(env, status, site, message);
    }
}

// Fatal check of an internal condition; conditionText is the condition as written at the site.
inline void assertOrAbort(bool condition, std::string_view conditionText, CheckSite site,
                          std::string_view message) noexcept {
    if (!condition) {
        failAssertion(site, conditionText, message);
    }
}

// A call's arguments do not fit its method. Carries the finished check line. Deliberately not a
// std::exception, so that no handler for native exceptions can take it for one.
class ArgumentFailure {
  public:
    explicit ArgumentFailure(std::string line) noexcept : line_(std::move(line)) {}
    const std::string& line() const noexcept { return line_; }

  private:
    std::string line_;
};

[[noreturn]] void throwAssertionArgumentFailure(CheckSite site, std::string_view conditionText,
                                                std::string_view message);

// Argument-failure check after an N-API call that fails only because of the value's kind, or
// because the environment is being torn down (then the reading stops without a line).
void failArgumentStatus(napi_env env, napi_status status, CheckSite site, std::string_view message);
inline void checkArgumentStatus(napi_env env, napi_status status, CheckSite site,
                                std::string_view message) {
    if (status != napi_ok) {
        failArgumentStatus(env, status, site, message);
    }
}

// Thrown when a conversion, in either direction, cannot go on because script can no longer take
// part: the environment is being torn down (a worker terminating, the process exiting), or script
// code that a conversion to script ran threw. Method dispatch and promise delivery catch it and
// drop what was being converted; a pending exception then reaches the caller. Like
// ArgumentFailure, deliberately not a std::exception.
class ConversionStopped {};

// Whether env is being torn down, asked after a call on env failed with status. Such an
// environment runs no script: the runtime refuses every call that would run it, answering
// napi_pending_exception or napi_cannot_run_js although no exception is pending. A call failing
// with any other status is taken for a teardown only if a probe that needs script is refused so
// too (one runtime answers napi_generic_failure when a deferred is concluded then). Takes the
// place of the runtime's last error: build a check line first.
bool environmentIsTerminating(napi_env env, napi_status status) noexcept;

// Whether a script exception is pending on env (false when the runtime cannot say).
bool isExceptionPending(napi_env env) noexcept;

// Fatal check, except in an environment being torn down, where nothing is the app's fault or
// ours: then it writes nothing and answers false (the caller drops its work). True for napi_ok.
[[nodiscard]] bool failNapiStatusUnlessTerminating(napi_env env, napi_status status, CheckSite site,
                                                   std::string_view message) noexcept;
[[nodiscard]] inline bool checkNapiStatusUnlessTerminating(napi_env env, napi_status status,
                                                           CheckSite site,
                                                           std::string_view message) noexcept {
    return status == napi_ok || failNapiStatusUnlessTerminating(env, status, site, message);
}

// A fatal check of a read from script, which stops the reading (ConversionStopped) in an
// environment being torn down.
inline void checkReadStatus(napi_env env, napi_status status, CheckSite site,
                            std::string_view message) {
    if (!checkNapiStatusUnlessTerminating(env, status, site, message)) {
        throw ConversionStopped{};
    }
}

// Fatal check after an N-API call that reads a script value and may run script code (a getter, a
// proxy trap). If that code threw, the failure is the script's doing: an argument failure that
// leaves the script's exception pending for the caller. In an environment being torn down the
// reading stops without a line; otherwise the failure is fatal.
void failNapiStatusUnlessScriptThrew(napi_env env, napi_status status, CheckSite site,
                                     std::string_view message);
inline void checkNapiStatusUnlessScriptThrew(napi_env env, napi_status status, CheckSite site,
                                             std::string_view message) {
    if (status != napi_ok) {
        failNapiStatusUnlessScriptThrew(env, status, site, message);
    }
}

// The check after each N-API call of a conversion to script. A setter that a script put on a
// prototype may run and throw: the line is written at level 3 and the conversion stops. In an
// environment being torn down it stops without a line. Every other failure is fatal.
void failToScriptStatus(napi_env env, napi_status status, CheckSite site, std::string_view message);
inline void checkToScriptStatus(napi_env env, napi_status status, CheckSite site,
                                std::string_view message) {
    if (status != napi_ok) {
        failToScriptStatus(env, status, site, message);
    }
}

// Ends a method call after an argument failure: writes the line at level 3, then throws a script
// error with the line as its message and no code, unless a script exception is already pending,
// which then reaches the caller instead. The status of the throw is not examined.
void reportArgumentFailure(napi_env env, const ArgumentFailure& failure) noexcept;

}  // namespace com::tarsel::quorin::turbomodule
