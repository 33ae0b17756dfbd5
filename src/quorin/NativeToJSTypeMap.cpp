// isTypeCompatible for a native type known only by its identity: the table's own answer for the
// type it names, found among every type that the table lists.
#include "Quorin/turbomodule/NativeToJSTypeMap.h"

#include <string>
#include <vector>

namespace com::tarsel::quorin::turbomodule {

namespace {

template <typename... A, typename... B, typename... Rest>
constexpr auto concat(TypeList<A...>, TypeList<B...>, Rest... rest) {
    if constexpr (sizeof...(Rest) == 0) {
        return TypeList<A..., B...>{};
    } else {
        return concat(TypeList<A..., B...>{}, rest...);
    }
}

// Every type that ScriptTypesOf gives some answer besides null and undefined, the most frequent
// parameter types first: a type_info comparison that finds the same object is one pointer test,
// while one between different types compares their names.
using TableTypes = decltype(concat(
    TypeList<std::string>{}, ObjectTypes{}, NumberTypes{},
    TypeList<bool, utils::json::JsonContainer, BigInt, Callback, ArrayBuffer>{}, ArrayTypes{}));

// Stands for every type that the table does not name.
struct Unlisted {};

template <typename... T>
bool answerFor(napi_env env, const std::type_info& nativeType, napi_value value, TypeList<T...>) {
    bool answer = false;
    const bool listed =
        ((nativeType == typeid(T) && (answer = isTypeCompatible<T>(env, value), true)) || ...);
    return listed ? answer : isTypeCompatible<Unlisted>(env, value);
}

}  // namespace

bool isTypeCompatible(napi_env env, const std::type_info& nativeType, napi_value value) {
    return answerFor(env, nativeType, value, TableTypes{});
}

}  // namespace com::tarsel::quorin::turbomodule
