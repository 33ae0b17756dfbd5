// Which script values fit which native parameter types.
//
// isTypeCompatible answers from the value's N-API type and the parameter's type identity alone
// (plus napi_is_arraybuffer / napi_is_array for the ArrayBuffer and array types). null and
// undefined fit every type; what becomes of them is the conversion's business. The class types
// below exist only as identities of that table: nothing creates, reads or converts them.
#pragma once

#include <node_api.h>

#include <typeinfo>

#include "Quorin/turbomodule/JsonContainer.h"
#include "Quorin/turbomodule/NativeJsValue.h"

namespace com::tarsel::quorin::turbomodule {

class Callback {};
class ArrayBuffer {};
class BigInt {};
class Error {};

namespace proxy {
class JSObject {};
class JSArray {};
}  // namespace proxy

// True when value may be passed for a parameter of type nativeType. A failed N-API call ends the
// process. Script thread only.
bool isTypeCompatible(napi_env env, const std::type_info& nativeType, napi_value value);

}  // namespace com::tarsel::quorin::turbomodule
