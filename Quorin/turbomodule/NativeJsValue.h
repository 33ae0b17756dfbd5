// The bridge's native picture of a script value.
//
// NativeJsValue is a closed variant of fourteen alternatives; JSObject and JSArray are the script
// object and array as values built on it. A value converted from script holds only null, bool,
// double, std::string, JSArray or JSObject; the integer and float alternatives are made by native
// code and become numbers on the way back to script. None of the three types holds a script
// handle, so a value stays valid after the call that produced it and may move to any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace com::tarsel::quorin::turbomodule {

class JSArray;
class JSObject;

// Alternative indexes 0 to 13, in this order; code that switches on index() relies on it.
using NativeJsValue =
    std::variant<std::nullptr_t, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                 int64_t, float, double, std::string, JSArray, JSObject>;

// A script array as a value: every element is kept, holes and undefined elements as null.
class JSArray : public std::vector<NativeJsValue> {};

// A script object as a value. Keys are ordered byte-wise (as unsigned bytes), which is the order in
// which the properties reach script; properties whose value was undefined are left out.
class JSObject : public std::map<std::string, NativeJsValue> {};

}  // namespace com::tarsel::quorin::turbomodule
