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

// Throws a C++ exception only; script sees an error once reportArgumentFailure has handled it.
void throwNapiArgumentFailure(napi_env env, napi_status status, CheckSite site,
                              std::string_view message) {
    throw ArgumentFailure(napiCheckLine(env, status, site, message));
}

void throwAssertionArgumentFailure(CheckSite site, std::string_view conditionText,
                                   std::string_view message) {
    throw ArgumentFailure(assertionCheckLine(site, conditionText, message));
}

void failNapiStatusUnlessScriptThrew(napi_env env, napi_status status, CheckSite site,
                                     std::string_view message) {
    // The error text first: any later N-API call replaces it.
    std::string line = napiCheckLine(env, status, site, message);
    bool pending = false;
    // A failed query counts as no pending exception and so takes the fatal path.
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        // The script's own exception stays pending here, and reportArgumentFailure then leaves it
        // in place.
        throw ArgumentFailure(std::move(line));
    }
    abortWithCheckLine(line);
}

void reportArgumentFailure(napi_env env, const ArgumentFailure& failure) noexcept {
    logQuietly(3, failure.line());
    bool pending = false;
    // An exception that script code raised is the real cause, so it reaches the caller and the
    // check line goes only to the log.
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        return;
    }
    // This only marks the error as pending; native code keeps running, and script sees the error
    // after control returns to it.
    napi_throw_error(env, nullptr, failure.line().c_str());
}

}  // namespace com::tarsel::quorin::turbomodule
