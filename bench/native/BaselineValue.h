// The value tree of the hand-written baselines (raw Node-API and node-addon-api): what a careful
// author would write without the bridge. Keys are ordered like the bridge's JSObject, so both sides
// hand the SDK the same calls in the same order and script sees the same objects.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "ostrel.h"

namespace bench {

struct Value;
using Object = std::map<std::string, Value>;
using Array = std::vector<Value>;

struct Value {
    std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v;
};

// Deepest nesting of objects and arrays that a baseline reads, as the bridge bounds it.
inline constexpr size_t kMaxDepth = 128;

// The SDK value of a tree, with the calls the module makes for the same script value: a parent
// before its children, each child complete before it is put in; numbers and null become null.
ostrel_value_t toOstrel(const Value& value);

// {"name": "ostrel-native", "version": "0.7.1"}: what fetchNativeSdkInfo resolves with.
Object sdkInfo();
// {"error": "not supported"}: what startProfiling returns.
Object notSupported();

}  // namespace bench
