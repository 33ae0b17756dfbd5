// The non-generic pieces of method dispatch: type names for messages, and native exceptions
// turned into script errors.
#include "Quorin/turbomodule/MethodContainer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "logging/Log.h"

namespace com::tarsel::quorin::turbomodule {

// __cxa_demangle allocates its result with malloc, hence the free deleter. It returns null when it
// fails, and the raw name is used then: "i" normally becomes "int".
std::string demangledTypeName(const std::type_info& type) {
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, nullptr), std::free);
    return demangled ? std::string(demangled.get()) : std::string(type.name());
}

void throwScriptErrorForNativeException(napi_env env, const char* message) noexcept {
    // A throw from the log must not leave this noexcept function, nor keep the script error below
    // from being raised.
    try {
        logging::log(3, "Turbo Module native method threw an exception. Throwing JS error.");
    } catch (...) {
    }
    // N-API refuses a new error while an exception is pending; the earlier exception then stays,
    // and this message is not passed on.
    if (napi_throw_error(env, nullptr, message) != napi_ok) {
        try {
            logging::log(0,
                         "Turbo Module native method threw an exception that couldn't be "
                         "translated to a JS error. This could be because because there was "
                         "already a pending exception.");
        } catch (...) {
        }
    }
}

}  // namespace com::tarsel::quorin::turbomodule
