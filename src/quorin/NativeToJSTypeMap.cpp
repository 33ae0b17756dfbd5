// The table of which script value types fit which native parameter types.
#include "Quorin/turbomodule/NativeToJSTypeMap.h"

#include <string>
#include <vector>

#include "Quorin/turbomodule/private/FatalChecks.h"

namespace com::tarsel::quorin::turbomodule {

namespace {

constexpr const char* kFile = "NativeToJSTypeMap";

bool isObjectType(const std::type_info& type) {
    return type == typeid(utils::json::JsonContainer) || type == typeid(JSObject) ||
           type == typeid(proxy::JSObject);
}

bool isArrayType(const std::type_info& type) {
    return type == typeid(std::vector<int>) || type == typeid(std::vector<long>) ||
           type == typeid(std::vector<float>) || type == typeid(std::vector<double>) ||
           type == typeid(std::vector<bool>) || type == typeid(std::vector<std::string>) ||
           type == typeid(std::vector<ArrayBuffer>) || type == typeid(std::vector<JSObject>) ||
           type == typeid(std::vector<proxy::JSObject>) || type == typeid(std::vector<Callback>) ||
           type == typeid(std::vector<Error>) ||
           type == typeid(std::vector<utils::json::JsonContainer>) || type == typeid(JSArray) ||
           type == typeid(proxy::JSArray) || type == typeid(std::vector<BigInt>);
}

bool isNumberType(const std::type_info& type) {
    return type == typeid(int) || type == typeid(long) || type == typeid(unsigned int) ||
           type == typeid(double) || type == typeid(float);
}

}  // namespace

bool isTypeCompatible(napi_env env, const std::type_info& nativeType, napi_value value) {
    napi_valuetype valueType = napi_undefined;
    napi_status status = napi_typeof(env, value, &valueType);
    checkNapiStatus(env, status, {kFile, 26}, "Failed to get type of value");

    if (valueType == napi_function && nativeType == typeid(Callback)) {
        return true;
    }
    if (valueType == napi_object) {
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
    }
    // A JSON container takes every script value, of whatever type.
    if ((valueType == napi_number && isNumberType(nativeType)) ||
        nativeType == typeid(utils::json::JsonContainer)) {
        return true;
    }
    if (valueType == napi_bigint && nativeType == typeid(BigInt)) {
        return true;
    }
    if (valueType == napi_boolean && nativeType == typeid(bool)) {
        return true;
    }
    if (valueType == napi_string && nativeType == typeid(std::string)) {
        return true;
    }
    return valueType == napi_null || valueType == napi_undefined;
}

}  // namespace com::tarsel::quorin::turbomodule
