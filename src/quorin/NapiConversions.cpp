// Conversions between script values and the bridge's value model.
//
// Reading from script follows the value's nesting recursively, so it is bounded per argument: at
// most kMaxNestingDepth nested objects and arrays (a value that contains itself would otherwise
// recurse without end), at most kMaxExpandedValues values read and kMaxExpandedTextBytes bytes of
// text copied (a sparse array of length 2^32 - 1, or a proxy that answers every read with a new
// value, would otherwise exhaust memory and time). Going past a bound is an argument failure.
//
// Several reads can run script code (getters, proxy traps); when that code throws, the failed read
// becomes an argument failure that lets the script's exception reach the caller.
//
// Writing to script can run script code too: napi_set_named_property on a fresh object performs a
// [[Set]], which runs a setter that a script defined on Object.prototype, and napi_set_element does
// the same for Array.prototype. When such code threw, the conversion stops with ConversionStopped
// instead of ending the process.
//
// In an environment being torn down (a worker terminated in the middle of a call) the runtime
// refuses what needs script; a conversion in either direction then stops with ConversionStopped,
// writing nothing: teardown is nobody's fault.
#include "Quorin/turbomodule/NapiConversions.h"

#include <climits>
#include <string>
#include <utility>

#include "Quorin/turbomodule/private/FatalChecks.h"
#include "logging/Log.h"

namespace com::tarsel::quorin::turbomodule {

namespace {

constexpr const char* kFile = "NapiConversions";

// What one argument has expanded to so far, and the objects and arrays being read (outermost
// first) to tell a cycle from mere depth once the depth bound is hit.
struct ReadState {
    size_t values = 0;
    size_t textBytes = 0;
    size_t depth = 0;
    napi_value path[kMaxNestingDepth];
};

// Fails unless count more values fit the bound.
void requireValueRoom(const ReadState& state, size_t count) {
    if (count > kMaxExpandedValues - state.values) {
        throwAssertionArgumentFailure(
            {kFile, 705}, "valueCount <= kMaxExpandedValues",
            "[nativeJsValueFromNapiValue] Unable to convert args: they expand to more than " +
                std::to_string(kMaxExpandedValues) + " values.");
    }
}

void chargeValue(ReadState& state) {
    requireValueRoom(state, 1);
    ++state.values;
}

void chargeText(ReadState& state, size_t bytes) {
    if (bytes > kMaxExpandedTextBytes - state.textBytes) {
        throwAssertionArgumentFailure(
            {kFile, 707}, "textBytes <= kMaxExpandedTextBytes",
            "[nativeJsValueFromNapiValue] Unable to convert args: they hold more than " +
                std::to_string(kMaxExpandedTextBytes) + " bytes of text.");
    }
    state.textBytes += bytes;
}

bool isOnPath(napi_env env, const ReadState& state, napi_value value) {
    for (size_t i = 0; i < state.depth; ++i) {
        bool same = false;
        if (napi_strict_equals(env, state.path[i], value, &same) == napi_ok && same) {
            return true;
        }
    }
    return false;
}

void enterContainer(napi_env env, ReadState& state, napi_value value) {
    if (state.depth == kMaxNestingDepth) {
        const bool cyclic = isOnPath(env, state, value);
        throwAssertionArgumentFailure(
            {kFile, cyclic ? 703u : 701u}, "depth <= kMaxNestingDepth",
            cyclic ? "[nativeJsValueFromNapiValue] Unable to convert args: the value contains "
                     "itself."
                   : "[nativeJsValueFromNapiValue] Unable to convert args: the value nests "
                     "deeper than " +
                         std::to_string(kMaxNestingDepth) + " levels.");
    }
    state.path[state.depth++] = value;
}

std::string readString(napi_env env, napi_value value, ReadState& state) {
    return readScriptString(env, value, [&state](size_t length) { chargeText(state, length); });
}

bool readBool(napi_env env, napi_value value) {
    bool result = false;
    napi_status status = napi_get_value_bool(env, value, &result);
    checkArgumentStatus(env, status, {kFile, 99},
                        "[convertFromNapiValue] Unable to convert from napi value to bool");
    return result;
}

double readDouble(napi_env env, napi_value value) {
    double result = 0;
    napi_status status = napi_get_value_double(env, value, &result);
    checkArgumentStatus(env, status, {kFile, 263},
                        "[convertFromNapiValue] Unable to convert from napi value to double");
    return result;
}

NativeJsValue readValue(napi_env env, napi_value value, napi_valuetype valueType, ReadState& state);

NativeJsValue readValue(napi_env env, napi_value value, ReadState& state) {
    napi_valuetype valueType = napi_undefined;
    napi_status status = napi_typeof(env, value, &valueType);
    checkReadStatus(env, status, {kFile, 710},
                    "[nativeJsValueFromNapiValue] Unable to determine args value type.");
    return readValue(env, value, valueType, state);
}

// The elements of an array whose container level has been entered.
JSArray readArrayElements(napi_env env, napi_value array, ReadState& state) {
    uint32_t length = 0;
    napi_status status = napi_get_array_length(env, array, &length);
    checkArgumentStatus(env, status, {kFile, 477},
                        "[convertFromNapiValueToVector] Unable to get napi array length.");
    // Every index costs a value, holes included, so an oversized array fails before any read.
    requireValueRoom(state, length);
    JSArray result;
    result.reserve(length);
    for (uint32_t i = 0; i < length; ++i) {
        napi_value element = nullptr;
        status = napi_get_element(env, array, i, &element);
        checkNapiStatusUnlessScriptThrew(env, status, {kFile, 488},
                                         "[convertFromNapiValueToVector] Unable to get element.");
        result.push_back(readValue(env, element, state));
    }
    return result;
}

JSObject readObjectProperties(napi_env env, napi_value object, napi_valuetype valueType,
                              ReadState& state) {
    JSObject result;
    napi_value names = nullptr;
    napi_status status = napi_get_property_names(env, object, &names);
    if (status != napi_ok) {
        constexpr std::string_view message =
            "[nativeJsValueFromNapiValue] Unable to get property names from args.";
        if (valueType == napi_symbol || valueType == napi_external) {
            failArgumentStatus(env, status, {kFile, 740}, message);
        }
        failNapiStatusUnlessScriptThrew(env, status, {kFile, 740}, message);
    }
    uint32_t count = 0;
    status = napi_get_array_length(env, names, &count);
    checkNapiStatusUnlessScriptThrew(
        env, status, {kFile, 744},
        "[nativeJsValueFromNapiValue] Unable to get property names array length from args.");
    requireValueRoom(state, count);
    for (uint32_t i = 0; i < count; ++i) {
        napi_value key = nullptr;
        status = napi_get_element(env, names, i, &key);
        checkNapiStatusUnlessScriptThrew(env, status, {kFile, 753},
                                         "[nativeJsValueFromNapiValue] Unable to get element "
                                         "from property names array from args.");
        napi_value property = nullptr;
        status = napi_get_property(env, object, key, &property);
        checkNapiStatusUnlessScriptThrew(env, status, {kFile, 761},
                                         "[nativeJsValueFromNapiValue] Unable to get property "
                                         "from property names array from args.");
        napi_valuetype propertyType = napi_undefined;
        status = napi_typeof(env, property, &propertyType);
        checkNapiStatusUnlessScriptThrew(
            env, status, {kFile, 766},
            "[nativeJsValueFromNapiValue] Unable to determine prop value type.");
        if (propertyType == napi_undefined) {
            continue;
        }
        NativeJsValue converted = readValue(env, property, propertyType, state);
        std::string name = readString(env, key, state);
        // Names often come in ascending order (the runtime lists them in creation order, and
        // integer-like names first, ascending); a name above the last one then goes in at the end
        // without a search. Any other name takes the map's usual search; either way an equal name
        // replaces the earlier value.
        if (result.empty() || result.rbegin()->first < name) {
            result.emplace_hint(result.end(), std::move(name), std::move(converted));
        } else {
            result.insert_or_assign(std::move(name), std::move(converted));
        }
    }
    return result;
}

NativeJsValue readValue(napi_env env, napi_value value, napi_valuetype valueType,
                        ReadState& state) {
    chargeValue(state);
    switch (valueType) {
        case napi_undefined:
        case napi_null:
            return nullptr;
        case napi_boolean:
            return readBool(env, value);
        case napi_number:
            return readDouble(env, value);
        case napi_string:
            return readString(env, value, state);
        case napi_bigint:
            throwAssertionArgumentFailure(
                {kFile, 726}, "valueType != napi_bigint",
                "[nativeJsValueFromNapiValue] BigInt is not supported within JSArray or JSObject.");
        default:
            break;
    }
    bool isArray = false;
    napi_status status = napi_is_array(env, value, &isArray);
    checkReadStatus(env, status, {kFile, 730},
                    "[nativeJsValueFromNapiValue] Unable to determine if args is an array.");
    enterContainer(env, state, value);
    NativeJsValue result;
    if (isArray) {
        result = readArrayElements(env, value, state);
    } else {
        result = readObjectProperties(env, value, valueType, state);
    }
    --state.depth;
    return result;
}

napi_value undefinedValue(napi_env env) {
    napi_value result = nullptr;
    napi_get_undefined(env, &result);
    return result;
}

// Array building writes no line and gives undefined for a failed call, but cannot go on when
// script can no longer take the value: every later call would fail the same way.
napi_value arrayNotBuilt(napi_env env, napi_status status) {
    if (isExceptionPending(env) || environmentIsTerminating(env, status)) {
        throw ConversionStopped{};
    }
    return undefinedValue(env);
}

// A scalar's script value, made by the one N-API call for its type and checked at its site.
template <auto create, typename T>
napi_value scalarToScript(napi_env env, T value, CheckSite site, std::string_view message) {
    napi_value result = nullptr;
    checkToScriptStatus(env, create(env, value, &result), site, message);
    return result;
}

napi_value makeString(napi_env env, const std::string& value) {
    napi_value result = nullptr;
    napi_status status = napi_create_string_utf8(env, value.c_str(), value.size(), &result);
    checkToScriptStatus(env, status, {kFile, 76},
                        "[convertToNapiValue] Unable to convert from string to napi value");
    return result;
}

napi_value makeArray(napi_env env, const JSArray& array);

napi_value makeValue(napi_env env, const NativeJsValue& value) {
    napi_value null = nullptr;
    napi_status status = napi_get_null(env, &null);
    checkToScriptStatus(env, status, {kFile, 844},
                        "[napiValueFromNativeJsValue] Unable to create null napi value.");
    switch (value.index()) {
        case 0:
            return null;
        case 1:
            return convertToNapiValue(env, *std::get_if<1>(&value));
        case 2:
            return convertToNapiValue(env, static_cast<int32_t>(*std::get_if<2>(&value)));
        case 3:
            return convertToNapiValue(env, static_cast<int32_t>(*std::get_if<3>(&value)));
        case 4:
            return convertToNapiValue(env, static_cast<int32_t>(*std::get_if<4>(&value)));
        case 5:
            return convertToNapiValue(env, static_cast<int32_t>(*std::get_if<5>(&value)));
        case 6:
            return convertToNapiValue(env, *std::get_if<6>(&value));
        case 7:
            return convertToNapiValue(env, *std::get_if<7>(&value));
        case 8:
            return convertToNapiValue(env, *std::get_if<8>(&value));
        case 9:
            return convertToNapiValue(env, *std::get_if<9>(&value));
        case 10:
            return convertToNapiValue(env, *std::get_if<10>(&value));
        case 11:
            return makeString(env, *std::get_if<11>(&value));
        case 12:
            return makeArray(env, *std::get_if<12>(&value));
        case 13: {
            napi_value object = nullptr;
            status = napi_create_object(env, &object);
            checkToScriptStatus(env, status, {kFile, 894},
                                "[napiValueFromJsonContainer] Unable to create napi object.");
            for (const auto& [key, entry] : *std::get_if<13>(&value)) {
                napi_value converted = makeValue(env, entry);
                // A [[Set]]: runs any setter of that name on Object.prototype.
                status = napi_set_named_property(env, object, key.c_str(), converted);
                checkToScriptStatus(
                    env, status, {kFile, 902},
                    "[napiValueFromJsonContainer] Unable to set property in created napi object.");
            }
            return object;
        }
        default: {
            napi_value result = nullptr;
            status = napi_get_undefined(env, &result);
            checkToScriptStatus(env, status, {kFile, 913},
                                "[napiValueFromJsonContainer] Unable to get undefined napi value.");
            return result;
        }
    }
}

// A failure while building the array gives undefined, without a log line. Element indexes go to
// N-API as 32 bits; an array beyond the signed 32-bit count is refused the same way.
napi_value makeArray(napi_env env, const JSArray& array) {
    if (array.size() > static_cast<size_t>(INT32_MAX)) {
        return undefinedValue(env);
    }
    napi_value result = nullptr;
    napi_status status = napi_create_array_with_length(env, array.size(), &result);
    if (status != napi_ok) {
        return arrayNotBuilt(env, status);
    }
    for (size_t i = 0; i < array.size(); ++i) {
        napi_value element = makeValue(env, array[i]);
        // A [[Set]]: runs any setter of that index on Array.prototype.
        status = napi_set_element(env, result, static_cast<uint32_t>(i), element);
        if (status != napi_ok) {
            return arrayNotBuilt(env, status);
        }
    }
    return result;
}

}  // namespace

template <>
bool convertFromNapiValue<bool>(const napi_value* argv, size_t index, size_t /*argc*/,
                                napi_env env) {
    return readBool(env, argv[index]);
}

template <>
double convertFromNapiValue<double>(const napi_value* argv, size_t index, size_t /*argc*/,
                                    napi_env env) {
    return readDouble(env, argv[index]);
}

template <>
JSArray convertFromNapiValue<JSArray>(const napi_value* argv, size_t index, size_t /*argc*/,
                                      napi_env env) {
    return convertFromNapiValueToVector(argv[index], env);
}

template <>
NativeJsValue convertFromNapiValue<NativeJsValue>(const napi_value* argv, size_t index,
                                                  size_t /*argc*/, napi_env env) {
    return nativeJsValueFromNapiValue(env, argv[index]);
}

template <>
JSObject convertFromNapiValue<JSObject>(const napi_value* argv, size_t index, size_t /*argc*/,
                                        napi_env env) {
    NativeJsValue value = nativeJsValueFromNapiValue(env, argv[index]);
    if (JSObject* object = std::get_if<JSObject>(&value)) {
        return std::move(*object);
    }
    throwAssertionArgumentFailure({kFile, 790}, "std::holds_alternative<JSObject>(value)",
                                  "[convertFromNapiValue<JSObject>] Unable to convert args to "
                                  "JSObject: null, undefined or an array was given.");
}

JSArray convertFromNapiValueToVector(napi_value value, napi_env env) {
    ReadState state;
    chargeValue(state);
    enterContainer(env, state, value);
    return readArrayElements(env, value, state);
}

NativeJsValue nativeJsValueFromNapiValue(napi_env env, napi_value value) {
    ReadState state;
    return readValue(env, value, state);
}

napi_value convertToNapiValue(napi_env env, std::string value) {
    return makeString(env, value);
}

napi_value convertToNapiValue(napi_env env, bool value) {
    return scalarToScript<napi_get_boolean>(
        env, value, {kFile, 107}, "[convertToNapiValue] Unable to convert from bool to napi value");
}

napi_value convertToNapiValue(napi_env env, int32_t value) {
    return scalarToScript<napi_create_int32>(
        env, value, {kFile, 138},
        "[convertToNapiValue] Unable to convert from int32_t to napi value");
}

napi_value convertToNapiValue(napi_env env, uint32_t value) {
    return scalarToScript<napi_create_uint32>(
        env, value, {kFile, 159},
        "[convertToNapiValue] Unable to convert from uint32_t to napi value");
}

napi_value convertToNapiValue(napi_env env, int64_t value) {
    return scalarToScript<napi_create_int64>(
        env, value, {kFile, 180},
        "[convertToNapiValue] Unable to convert from int64_t to napi value");
}

napi_value convertToNapiValue(napi_env env, float value) {
    return scalarToScript<napi_create_double>(
        env, static_cast<double>(value), {kFile, 250},
        "[convertToNapiValue] Unable to convert from float to napi value");
}

napi_value convertToNapiValue(napi_env env, double value) {
    return scalarToScript<napi_create_double>(
        env, value, {kFile, 271},
        "[convertToNapiValue] Unable to convert from double to napi value");
}

// Takes the object by value, as callers expect, and converts it where it stands: the same road as
// a nested object, null fetch first.
napi_value convertToNapiValue(napi_env env, JSObject value) {
    NativeJsValue wrapped(std::move(value));
    return makeValue(env, wrapped);
}

napi_value convertToNapiValue(napi_env env, JSArray value) {
    return makeArray(env, value);
}

napi_value convertToNapiValue(napi_env env, NativeJsValue value) {
    return makeValue(env, value);
}

napi_value napiValueFromNativeJsValue(napi_env env, const NativeJsValue& value) {
    return makeValue(env, value);
}

}  // namespace com::tarsel::quorin::turbomodule
