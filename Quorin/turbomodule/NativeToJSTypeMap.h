// Which script values fit which native parameter types.
//
// The table is ScriptTypesOf<T>: for each native type, the script types (besides null and
// undefined, which fit every type) that a parameter of that type takes; for the ArrayBuffer and
// array types the answer for an object also depends on napi_is_arraybuffer / napi_is_array. Method
// dispatch asks isTypeCompatible<T>, resolved per parameter when its container is generated;
// isTypeCompatible(env, type_info, value) gives the same answers for a type known only by its
// identity. The class types below exist only as identities of that table: nothing creates, reads
// or converts them.
#pragma once

#include <node_api.h>

#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "Quorin/turbomodule/JsonContainer.h"
#include "Quorin/turbomodule/NativeJsValue.h"
#include "Quorin/turbomodule/private/FatalChecks.h"

namespace com::tarsel::quorin::turbomodule {

class Callback {};
class ArrayBuffer {};
class BigInt {};
class Error {};

namespace proxy {
class JSObject {};
class JSArray {};
}  // namespace proxy

// The native types of the table, by the script types they take (besides null and undefined).
template <typename... T>
struct TypeList {};
template <typename T, typename List>
inline constexpr bool kIsIn = false;
template <typename T, typename... Listed>
inline constexpr bool kIsIn<T, TypeList<Listed...>> = (std::is_same_v<T, Listed> || ...);

using NumberTypes = TypeList<double, int, long, unsigned int, float>;
using ObjectTypes = TypeList<JSObject, proxy::JSObject>;
using ArrayTypes =
    TypeList<JSArray, std::vector<int>, std::vector<long>, std::vector<float>, std::vector<double>,
             std::vector<bool>, std::vector<std::string>, std::vector<ArrayBuffer>,
             std::vector<JSObject>, std::vector<proxy::JSObject>, std::vector<Callback>,
             std::vector<Error>, std::vector<utils::json::JsonContainer>, proxy::JSArray,
             std::vector<BigInt>>;

// The script types that a parameter of type T takes. A JSON container takes every script value.
template <typename T>
struct ScriptTypesOf {
    static constexpr bool kAny = std::is_same_v<T, utils::json::JsonContainer>;
    static constexpr bool kString = kAny || std::is_same_v<T, std::string>;
    static constexpr bool kBoolean = kAny || std::is_same_v<T, bool>;
    static constexpr bool kNumber = kAny || kIsIn<T, NumberTypes>;
    static constexpr bool kBigInt = kAny || std::is_same_v<T, BigInt>;
    static constexpr bool kFunction = kAny || std::is_same_v<T, Callback>;
    // Objects of every kind: arrays, functions and the rest.
    static constexpr bool kObject = kAny || kIsIn<T, ObjectTypes>;
    // Objects for which napi_is_arraybuffer or napi_is_array holds.
    static constexpr bool kArrayBuffer = std::is_same_v<T, ArrayBuffer>;
    static constexpr bool kArray = kIsIn<T, ArrayTypes>;
    // Symbols and externals.
    static constexpr bool kOther = kAny;
};

// True when value may be passed for a parameter of type T. A failed N-API call ends the process.
// Script thread only.
template <typename T>
bool isTypeCompatible(napi_env env, napi_value value) {
    using Fits = ScriptTypesOf<T>;
    constexpr const char* kFile = "NativeToJSTypeMap";
    napi_valuetype valueType = napi_undefined;
    checkNapiStatus(env, napi_typeof(env, value, &valueType), {kFile, 26},
                    "Failed to get type of value");
    switch (valueType) {
        case napi_undefined:
        case napi_null:
            return true;
        case napi_string:
            return Fits::kString;
        case napi_boolean:
            return Fits::kBoolean;
        case napi_number:
            return Fits::kNumber;
        case napi_bigint:
            return Fits::kBigInt;
        case napi_function:
            return Fits::kFunction;
        case napi_object:
            break;
        default:  // symbol, external
            return Fits::kOther;
    }
    if constexpr (Fits::kObject) {
        return true;
    } else if constexpr (Fits::kArrayBuffer) {
        bool isArrayBuffer = false;
        checkNapiStatus(env, napi_is_arraybuffer(env, value, &isArrayBuffer), {kFile, 49},
                        "Failed to check if value is ArrayBuffer");
        return isArrayBuffer;
    } else if constexpr (Fits::kArray) {
        bool isArray = false;
        checkNapiStatus(env, napi_is_array(env, value, &isArray), {kFile, 64},
                        "Failed to check if value is Array");
        return isArray;
    } else {
        return false;
    }
}

// The same answer for a native type known by its identity; a type that the table does not name
// takes null and undefined only.
bool isTypeCompatible(napi_env env, const std::type_info& nativeType, napi_value value);

}  // namespace com::tarsel::quorin::turbomodule
