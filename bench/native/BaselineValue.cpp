/*
 * Converts the baselines' value tree into SDK values by recursion and builds the two fixed objects
 * that the raw methods return or resolve with.
 */
#include "BaselineValue.h"

namespace bench {

ostrel_value_t toOstrel(const Value& value) {
    if (const auto* object = std::get_if<Object>(&value.v)) {
        const ostrel_value_t result = ostrel_value_new_object();
        // The map iterates in key order, so {b: true, a: false} sets "a" first whatever order
        // script used.
        for (const auto& [key, entry] : *object) {
            ostrel_value_set_by_key(result, key.c_str(), toOstrel(entry));
        }
        return result;
    }
    if (const auto* array = std::get_if<Array>(&value.v)) {
        const ostrel_value_t result = ostrel_value_new_list();
        for (const auto& element : *array) {
            ostrel_value_append(result, toOstrel(element));
        }
        return result;
    }
    if (const auto* text = std::get_if<std::string>(&value.v)) {
        return ostrel_value_new_string(text->c_str());
    }
    if (const auto* boolean = std::get_if<bool>(&value.v)) {
        return ostrel_value_new_bool(*boolean ? 1 : 0);
    }
    // Both nullptr and double end up here, so 3.5 arrives as null.
    return ostrel_value_new_null();
}

Object sdkInfo() {
    Object info;
    info["name"] = Value{std::string("ostrel-native")};
    info["version"] = Value{std::string("0.7.1")};
    return info;
}

Object notSupported() {
    Object result;
    result["error"] = Value{std::string("not supported")};
    return result;
}

}  // namespace bench
