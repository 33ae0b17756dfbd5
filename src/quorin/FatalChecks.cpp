// The line format of the bridge's checks, the fatal end and the argument-failure road.
#include "Quorin/turbomodule/private/FatalChecks.h"

#include <cstdlib>
#include <exception>

#include "logging/Log.h"

namespace com::tarsel::quorin::turbomodule {

namespace {

// Opens a parenthesis that both line builders close after the condition text.
constexpr std::string_view kFailedAssertion = " (failed assertion: ";

// For the site {"NapiConversions", 53} this gives "(NapiConversions:53) - ".
std::string linePrefix(CheckSite site) {
    std::string line = "(";
    line += site.file;
    line += ':';
    line += std::to_string(site.line);
    line += ") - ";
    return line;
}

// log() may throw (a failing level query); a check must go on regardless.
void logQuietly(int level, const std::string& message) noexcept {
    try {
        logging::log(level, message);
    } catch (...) {
    }
}

// What the runtime answers, instead of running anything, to a call that needs script when it
// cannot run script: napi_cannot_run_js for modules built for version 10 and later,
// napi_pending_exception before (which is also the answer while an exception is pending).
bool refusesScript(napi_status status) noexcept {
    return status == napi_pending_exception || status == napi_cannot_run_js;
}

}  // namespace

// A status of napi_string_expected at {"NapiConversions", 53} gives "(NapiConversions:53) -
// napi_status: A string was expected, <message> (failed assertion: false)".
std::string napiCheckLine(napi_env env, napi_status status, CheckSite site,
                          std::string_view message) {
    const napi_extended_error_info* info = nullptr;
    const napi_status infoStatus = napi_get_last_error_info(env, &info);
    std::string line = linePrefix(site);
    line += "napi_status: ";
    // The runtime's record describes its latest failure, which need not be the one being reported,
    // so its text counts only when its code equals status. Otherwise the bare number is written,
    // such as 9 for napi_generic_failure.
    if (infoStatus == napi_ok && info != nullptr && info->error_code == status &&
        info->error_message != nullptr) {
        line += info->error_message;
    } else {
        line += std::to_string(static_cast<int>(status));
    }
    line += ", ";
    line += message;
    line += kFailedAssertion;
    line += "false)";
    return line;
}

std::string assertionCheckLine(CheckSite site, std::string_view conditionText,
                               std::string_view message) {
    std::string line = linePrefix(site);
    line += message;
    line += kFailedAssertion;
    line += conditionText;
    line += ')';
    return line;
}

// abort() unwinds nothing, so no destructor or catch block runs after the line is logged.
void abortWithCheckLine(const std::string& line) noexcept {
    logQuietly(3, line);
    std::abort();
}

// Being noexcept, this ends the process even when building the line throws, for instance for lack
// of memory.
void failNapiStatus(napi_env env, napi_status status, CheckSite site,
                    std::string_view message) noexcept {
    abortWithCheckLine(napiCheckLine(env, status, site, message));
}

void failAssertion(CheckSite site, std::string_view conditionText,
                   std::string_view message) noexcept {
    abortWithCheckLine(assertionCheckLine(site, conditionText, message));
}

void throwAssertionArgumentFailure(CheckSite site, std::string_view conditionText,
                                   std::string_view message) {
    throw ArgumentFailure(assertionCheckLine(site, conditionText, message));
}

bool isExceptionPending(napi_env env) noexcept {
    bool pending = false;
    return napi_is_exception_pending(env, &pending) == napi_ok && pending;
}

bool environmentIsTerminating(napi_env env, napi_status status) noexcept {
    if (refusesScript(status)) {
        return !isExceptionPending(env);
    }
    // A call that runs no script and cannot fail on a fresh empty object: only an environment that
    // refuses script refuses it.
    napi_value probe = nullptr;
    napi_status probed = napi_create_object(env, &probe);
    if (probed == napi_ok) {
        napi_value names = nullptr;
        probed = napi_get_property_names(env, probe, &names);
    }
    return refusesScript(probed) && !isExceptionPending(env);
}

bool failNapiStatusUnlessTerminating(napi_env env, napi_status status, CheckSite site,
                                     std::string_view message) noexcept {
    // The error text first: any later N-API call replaces it.
    std::string line;
    try {
        line = napiCheckLine(env, status, site, message);
    } catch (...) {
        // No memory for the line: the decision below stands all the same.
    }
    if (environmentIsTerminating(env, status)) {
        return false;
    }
    abortWithCheckLine(line);
}

namespace {

// Why a call on env failed, asked after its check line has been built.
enum class FailureCause { ScriptThrew, Teardown, Ours };

FailureCause causeOf(napi_env env, napi_status status) noexcept {
    if (isExceptionPending(env)) {
        return FailureCause::ScriptThrew;
    }
    return environmentIsTerminating(env, status) ? FailureCause::Teardown : FailureCause::Ours;
}

// Builds the line first (any later N-API call replaces the runtime's error text), then: the script
// threw, which scriptThrew turns into the call's outcome (it throws); teardown stops the
// conversion without a line; anything else is fatal.
template <typename ScriptThrew>
[[noreturn]] void failByCause(napi_env env, napi_status status, CheckSite site,
                              std::string_view message, ScriptThrew scriptThrew) {
    std::string line = napiCheckLine(env, status, site, message);
    const FailureCause cause = causeOf(env, status);
    if (cause == FailureCause::ScriptThrew) {
        scriptThrew(std::move(line));
    }
    if (cause == FailureCause::Teardown) {
        throw ConversionStopped{};
    }
    abortWithCheckLine(line);
}

}  // namespace

void failNapiStatusUnlessScriptThrew(napi_env env, napi_status status, CheckSite site,
                                     std::string_view message) {
    failByCause(env, status, site, message,
                [](std::string line) { throw ArgumentFailure(std::move(line)); });
}

void failToScriptStatus(napi_env env, napi_status status, CheckSite site,
                        std::string_view message) {
    failByCause(env, status, site, message, [](const std::string& line) {
        logQuietly(3, line);
        throw ConversionStopped{};
    });
}

void failArgumentStatus(napi_env env, napi_status status, CheckSite site,
                        std::string_view message) {
    std::string line = napiCheckLine(env, status, site, message);
    if (refusesScript(status) && !isExceptionPending(env)) {
        throw ConversionStopped{};
    }
    throw ArgumentFailure(std::move(line));
}

void reportArgumentFailure(napi_env env, const ArgumentFailure& failure) noexcept {
    logQuietly(3, failure.line());
    if (isExceptionPending(env)) {
        return;
    }
    napi_throw_error(env, nullptr, failure.line().c_str());
}

}  // namespace com::tarsel::quorin::turbomodule
