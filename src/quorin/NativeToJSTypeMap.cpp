// The table of which script value types fit which native parameter types.
#include "Quorin/turbomodule/NativeToJSTypeMap.h"

#include <string>
#include <vector>

#include "Quorin/turbomodule/private/FatalChecks.h"

namespace com::tarsel::quorin::turbomodule {

namespace {

constexpr const char* kFile = "NativeToJSTypeMap";

// The type tests compare the most frequent parameter types first: a type_info comparison that
// finds the same object is one pointer test, while one between different types compares their
// names. Every comparison is free of side effects, so their order does not change any answer.
bool isObjectType(const std::type_info& type) {
    return type == typeid(JSObject) || type == typeid(utils::json::JsonContainer) ||
           type == typeid(proxy::JSObject);
}

bool isArrayType(const std::type_info& type) {
    return type == typeid(JSArray) || type == typeid(std::vector<int>) ||
           type == typeid(std::vector<long>) || type == typeid(std::vector<float>) ||
           type == typeid(std::vector<double>) || type == typeid(std::vector<bool>) ||
           type == typeid(std::vector<std::string>) || type == typeid(std::vector<ArrayBuffer>) ||
           type == typeid(std::vector<JSObject>) || type == typeid(std::vector<proxy::JSObject>) ||
           type == typeid(std::vector<Callback>) || type == typeid(std::vector<Error>) ||
           type == typeid(std::vector<utils::json::JsonContainer>) ||
           type == typeid(proxy::JSArray) || type == typeid(std::vector<BigInt>);
}

bool isNumberType(const std::type_info& type) {
    return type == typeid(double) || type == typeid(int) || type == typeid(long) ||
           type == typeid(unsigned int) || type == typeid(float);
}

bool isJsonContainer(const std::type_info& type) {
    return type == typeid(utils::json::JsonContainer);
}

}  // namespace

// By the value's type first: each script type has its own short list of fitting native types. A
// JSON container takes every script value; null and undefined fit every type.
bool isTypeCompatible(napi_env env, const std::type_info& nativeType, napi_value value) {
    napi_valuetype valueType = napi_undefined;
    napi_status status = napi_typeof(env, value, &valueType);
    checkNapiStatus(env, status, {kFile, 26}, "Failed to get type of value");

    switch (valueType) {
        case napi_undefined:
        case napi_null:
            return true;
        case napi_string:
            return nativeType == typeid(std::string) || isJsonContainer(nativeType);
        case napi_boolean:
            return nativeType == typeid(bool) || isJsonContainer(nativeType);
        case napi_number:
            return isNumberType(nativeType) || isJsonContainer(nativeType);
        case napi_bigint:
            return nativeType == typeid(BigInt) || isJsonContainer(nativeType);
        case napi_function:
            return nativeType == typeid(Callback) || isJsonContainer(nativeType);
        case napi_object:
            break;
        default:  // symbol, external
            return isJsonContainer(nativeType);
    }
    if (isObjectType(nativeType)) {
        return true;
    }
    if (nativeType == typeid(ArrayBuffer)) {
        bool isArrayBuffer = false;
        status = napi_is_arraybuffer(env, value, &isArrayBuffer);
        checkNapiStatus(env, status, {kFile, 49}, "Failed to check if value is ArrayBuffer");
        return isArrayBuffer;
    }
    if (isArrayType(nativeType)) {
        bool isArray = false;
        status = napi_is_array(env, value, &isArray);
        checkNapiStatus(env, status, {kFile, 64}, "Failed to check if value is Array");
        return isArray;
    }
    return false;
}

}  // namespace com::tarsel::quorin::turbomodule
