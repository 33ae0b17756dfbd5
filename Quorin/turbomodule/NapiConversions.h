// Conversions between script values (napi_value) and native values, in both directions.
//
// From script: the argument readers convertFromNapiValue<T>, one per parameter type that a module
// method may take (std::string, bool, double, JSArray, NativeJsValue, JSObject), and the recursive
// conversion nativeJsValueFromNapiValue. Readers throw ArgumentFailure (private/FatalChecks.h) when
// the script's value does not fit; method dispatch catches it. A failed N-API call that the value's
// kind cannot explain ends the process, unless the environment is being torn down, when the
// reading stops with ConversionStopped. One argument may nest at most kMaxNestingDepth levels and
// expand to at most kMaxExpandedValues values and kMaxExpandedTextBytes bytes of text; beyond
// that, and for a value that contains itself, the reading is an argument failure.
//
// To script: one convertToNapiValue overload per native type; the structured ones rest on
// napiValueFromNativeJsValue. A failed N-API call ends the process, except while building a script
// array from a JSArray, which then yields undefined, and except where script can no longer take
// the value (ConversionStopped, private/FatalChecks.h).
//
// Script thread only, with the napi_env of the current call.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "Quorin/turbomodule/NativeJsValue.h"
#include "Quorin/turbomodule/private/FatalChecks.h"

namespace com::tarsel::quorin::turbomodule {

// Bounds on what one argument read from script may become.
inline constexpr size_t kMaxNestingDepth = 128;
inline constexpr size_t kMaxExpandedValues = 1000000;
inline constexpr size_t kMaxExpandedTextBytes = size_t{64} << 20;

// Reads argv[index] of a call's argument array as a T. argc, the number of arguments the script
// passed, is not read: dispatch has checked the count, and argv[index] must exist. There is a
// reader for each type specialised below and for no other: this list is the one that says which
// parameter types a module method may take.
template <typename T>
T convertFromNapiValue(const napi_value* argv, size_t index, size_t argc, napi_env env) = delete;

// The text of a script string, in two calls: its UTF-8 length, then its bytes. onLength(length)
// runs between them, for a string of at least one byte (nested strings charge their length to the
// argument's bound there). Inline: reading a string argument is on every call's path.
template <typename OnLength>
std::string readScriptString(napi_env env, napi_value value, OnLength&& onLength) {
    constexpr const char* kFile = "NapiConversions";
    size_t length = 0;
    checkArgumentStatus(
        env, napi_get_value_string_utf8(env, value, nullptr, 0, &length), {kFile, 53},
        "[convertFromNapiValue<std::string>] Unable to get string length from args");
    if (length == 0) {
        return std::string();
    }
    onLength(length);
    std::string result(length, '\0');
    size_t copied = 0;
    // The buffer size counts the terminating zero that the runtime writes.
    checkReadStatus(env, napi_get_value_string_utf8(env, value, result.data(), length + 1, &copied),
                    {kFile, 67},
                    "[convertFromNapiValue<std::string>] Unable to get string from args");
    return result;
}

template <>
inline std::string convertFromNapiValue<std::string>(const napi_value* argv, size_t index,
                                                     size_t /*argc*/, napi_env env) {
    return readScriptString(env, argv[index], [](size_t) {});
}
template <>
bool convertFromNapiValue<bool>(const napi_value* argv, size_t index, size_t argc, napi_env env);
template <>
double convertFromNapiValue<double>(const napi_value* argv, size_t index, size_t argc,
                                    napi_env env);
template <>
JSArray convertFromNapiValue<JSArray>(const napi_value* argv, size_t index, size_t argc,
                                      napi_env env);
template <>
NativeJsValue convertFromNapiValue<NativeJsValue>(const napi_value* argv, size_t index, size_t argc,
                                                  napi_env env);
template <>
JSObject convertFromNapiValue<JSObject>(const napi_value* argv, size_t index, size_t argc,
                                        napi_env env);

// Whether a parameter of type T has a reader above.
template <typename T, typename = void>
inline constexpr bool kHasArgumentReader = false;
template <typename T>
inline constexpr bool kHasArgumentReader<
    T, std::void_t<decltype(convertFromNapiValue<T>(std::declval<const napi_value*>(), size_t{},
                                                    size_t{}, napi_env{}))>> = true;

// Whether reading a T argument can run no script code: the type test lets only primitives, null
// and undefined through to these readers, and reading those runs nothing.
template <typename T>
inline constexpr bool kReaderRunsNoScript =
    std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, double>;

// The JSArray of a script array: every index up to its length, holes and undefined as null.
JSArray convertFromNapiValueToVector(napi_value value, napi_env env);

// The NativeJsValue of any script value: numbers become double, arrays JSArray, every other object
// (functions included) a JSObject of its enumerable string-keyed properties, undefined ones left
// out.
NativeJsValue nativeJsValueFromNapiValue(napi_env env, napi_value value);

napi_value convertToNapiValue(napi_env env, std::string value);
napi_value convertToNapiValue(napi_env env, bool value);
napi_value convertToNapiValue(napi_env env, int32_t value);
napi_value convertToNapiValue(napi_env env, uint32_t value);
napi_value convertToNapiValue(napi_env env, int64_t value);
napi_value convertToNapiValue(napi_env env, float value);
napi_value convertToNapiValue(napi_env env, double value);
napi_value convertToNapiValue(napi_env env, JSObject value);
napi_value convertToNapiValue(napi_env env, JSArray value);
napi_value convertToNapiValue(napi_env env, NativeJsValue value);
// A string literal would otherwise silently pick the bool overload.
napi_value convertToNapiValue(napi_env env, const char* value) = delete;

// The script value of a NativeJsValue, read in place: objects with their properties defined in
// key order, arrays in index order, a valueless variant as undefined. Throws ConversionStopped,
// like every conversion to script above.
napi_value napiValueFromNativeJsValue(napi_env env, const NativeJsValue& value);

}  // namespace com::tarsel::quorin::turbomodule
