// The crash-reporting module: method table, SDK start-up and shutdown, scope data, envelope
// capture, the test crash and the fixed answers.

#include "quorin/src/RNOstrel.h"

#include <ostrel.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "logging/Log.h"
#include "quorin/src/Base64.h"

using com::tarsel::quorin::turbomodule::JSArray;
using com::tarsel::quorin::turbomodule::JSObject;
using com::tarsel::quorin::turbomodule::MethodRegistry;
using com::tarsel::quorin::turbomodule::NativeJsValue;
using com::tarsel::quorin::turbomodule::Promise;

namespace {

constexpr char kDatabasePath[] = "/data/.ostrel-native";
constexpr char kHandlerPath[] = "/pkg/lib/aarch64/crashpad_handler.so";

// A value of the wrong type under an option. Script sees what() as the error's message, and
// that must be "bad_variant_access" whatever text the standard library gives its own exception.
class BadVariantAccess : public std::bad_variant_access {
  public:
    const char* what() const noexcept override { return "bad_variant_access"; }
};

template <typename T>
const T& checkedGet(const NativeJsValue& value) {
    if (const T* held = std::get_if<T>(&value)) {
        return *held;
    }
    throw BadVariantAccess();
}

template <typename T>
std::optional<T> optionAs(const JSObject& options, const char* key) {
    auto it = options.find(key);
    if (it == options.end()) {
        return std::nullopt;
    }
    return checkedGet<T>(it->second);
}

// A count or a duration: script numbers arrive as doubles, native callers may give an int32_t.
// A double must be finite, whole and from 0 to 2^53, the range in which every whole number is
// exact; anything else names the key.
std::optional<int64_t> wholeNumberOption(const JSObject& options, const char* key) {
    auto it = options.find(key);
    if (it == options.end()) {
        return std::nullopt;
    }
    if (const int32_t* native = std::get_if<int32_t>(&it->second)) {
        return static_cast<int64_t>(*native);
    }
    constexpr double kLargest = 9007199254740992.0;
    const double* number = std::get_if<double>(&it->second);
    if (number == nullptr || !std::isfinite(*number) || *number < 0 || *number > kLargest ||
        std::trunc(*number) != *number) {
        throw std::invalid_argument(std::string(key) +
                                    " must be a whole number from 0 to 9007199254740992");
    }
    return static_cast<int64_t>(*number);
}

// The options that go to the SDK, all read and type-checked before any SDK object exists, so a
// mistyped option leaves no options handle behind.
struct SdkOptions {
    std::optional<std::string> dsn;
    std::optional<int64_t> maxBreadcrumbs;
    std::optional<std::string> environment;
    std::optional<std::string> release;
    std::optional<std::string> dist;
    std::optional<bool> enableAutoSessionTracking;
    std::optional<int64_t> shutdownTimeout;

    explicit SdkOptions(const JSObject& options)
        : dsn(optionAs<std::string>(options, "dsn")),
          maxBreadcrumbs(wholeNumberOption(options, "maxBreadcrumbs")),
          environment(optionAs<std::string>(options, "environment")),
          release(optionAs<std::string>(options, "release")),
          dist(optionAs<std::string>(options, "dist")),
          enableAutoSessionTracking(optionAs<bool>(options, "enableAutoSessionTracking")),
          shutdownTimeout(wholeNumberOption(options, "shutdownTimeout")) {}
};

// Called by the SDK for each of its lines, on the script thread during ostrel_init and later on
// threads of its own. It returns into C code, so nothing may escape it, and it touches nothing
// but its own buffer and log, which any thread may call.
void nativeSdkLogCallback(int /*level*/, const char* format, va_list args,
                          void* /*userdata*/) noexcept {
    static constexpr char kPrefix[] = "[Ostrel-native] ";
    constexpr size_t kPrefixLength = sizeof kPrefix - 1;
    char buffer[512];
    std::memcpy(buffer, kPrefix, kPrefixLength);
    buffer[kPrefixLength] = '\0';
    if (format != nullptr) {
        va_list copy;
        va_copy(copy, args);
        const int written =
            std::vsnprintf(buffer + kPrefixLength, sizeof buffer - kPrefixLength, format, copy);
        va_end(copy);
        // A failed formatting may leave anything behind the prefix: keep the prefix alone.
        if (written < 0) {
            buffer[kPrefixLength] = '\0';
        }
    }
    buffer[sizeof buffer - 1] = '\0';
    try {
        logging::log(0, std::string(buffer));
    } catch (...) {
        // A line that cannot be logged is lost; the SDK must not see an exception.
    }
}

// Converts a script value into an SDK value tree; the parent exists before its children, and
// each child is complete before the parent takes it.
ostrel_value_t ostrelValueFromNativeJsValue(NativeJsValue value) {
    if (auto* object = std::get_if<JSObject>(&value)) {
        const ostrel_value_t result = ostrel_value_new_object();
        for (auto& entry : *object) {
            ostrel_value_set_by_key(result, entry.first.c_str(),
                                    ostrelValueFromNativeJsValue(std::move(entry.second)));
        }
        return result;
    }
    if (auto* array = std::get_if<JSArray>(&value)) {
        const ostrel_value_t result = ostrel_value_new_list();
        for (auto& element : *array) {
            ostrel_value_append(result, ostrelValueFromNativeJsValue(std::move(element)));
        }
        return result;
    }
    if (const auto* text = std::get_if<std::string>(&value)) {
        return ostrel_value_new_string(text->c_str());
    }
    if (const auto* boolean = std::get_if<bool>(&value)) {
        return ostrel_value_new_bool(*boolean ? 1 : 0);
    }
    if (const auto* number = std::get_if<int32_t>(&value)) {
        return ostrel_value_new_int32(*number);
    }
    // Null, every other number type, and a valueless variant.
    return ostrel_value_new_null();
}

struct OstrelFree {
    void operator()(char* text) const noexcept { ostrel_free(text); }
};

struct CaptureOnExit {
    ostrel_envelope_t* handle;
    ~CaptureOnExit() { ostrel_capture_envelope(handle); }
};

// The native SDK is one per process, while each script environment has a module of its own. The
// modules that have started it and not closed it since are counted here, and starting, closing
// and the count change under one lock, so that an environment that ends closes the SDK only when
// no other live module still counts it as started, and no start on one script thread runs into a
// close on another. Never destroyed: modules of environments still ending at exit may need it.
struct SdkHolders {
    std::mutex mutex;
    size_t count = 0;
};

SdkHolders& sdkHolders() {
    static SdkHolders* holders = new SdkHolders();
    return *holders;
}

// Each answer that the platform has no data for: the number 0.
Promise resolveZero() {
    return Promise([](std::shared_ptr<Promise> promise) { promise->resolve(long{0}); });
}

JSObject notSupported() {
    JSObject result;
    result["error"] = std::string("not supported");
    return result;
}

}  // namespace

RNOstrel::RNOstrel()
    : QuorinTurboModule("TarselRNOstrel"), nativeSdkInitialized_(false), debug_(false) {}

RNOstrel::~RNOstrel() {
    if (!nativeSdkInitialized_) {
        return;
    }
    SdkHolders& holders = sdkHolders();
    std::lock_guard<std::mutex> lock(holders.mutex);
    if (--holders.count > 0) {
        return;  // another environment's module still has it started
    }
    if (debug_) {
        try {
            logging::log(0, "[TarselRNOstrel] ostrel_close");
        } catch (...) {
            // Teardown goes on: the SDK must still be closed.
        }
    }
    ostrel_close();
}

void RNOstrel::registerMethods(MethodRegistry& registry) noexcept {
    registry.addMethod("initNativeSdk", 1, &RNOstrel::initNativeSdk);
    registry.addMethod("closeNativeSdk", 0, &RNOstrel::closeNativeSdk);
    registry.addMethod("captureEnvelope", 2, &RNOstrel::captureEnvelope);
    registry.addMethod("crash", 0, &RNOstrel::crash);
    registry.addMethod("setExtra", 2, &RNOstrel::setExtra);
    registry.addMethod("setTag", 2, &RNOstrel::setTag);
    registry.addMethod("enableNativeFramesTracking", 0, &RNOstrel::enableNativeFramesTracking);
    registry.addMethod("addBreadcrumb", 1, &RNOstrel::addBreadcrumb);
    registry.addMethod("clearBreadcrumbs", 0, &RNOstrel::clearBreadcrumbs);
    registry.addMethod("captureScreenshot", 0, &RNOstrel::captureScreenshot);
    registry.addMethod("fetchNativeRelease", 0, &RNOstrel::fetchNativeRelease);
    registry.addMethod("fetchNativeSdkInfo", 0, &RNOstrel::fetchNativeSdkInfo);
    registry.addMethod("fetchNativeDeviceContexts", 0, &RNOstrel::fetchNativeDeviceContexts);
    registry.addMethod("fetchNativeAppStart", 0, &RNOstrel::fetchNativeAppStart);
    registry.addMethod("fetchNativeFrames", 0, &RNOstrel::fetchNativeFrames);
    registry.addMethod("setUser", 2, &RNOstrel::setUser);
    registry.addMethod("setContext", 2, &RNOstrel::setContext);
    registry.addMethod("fetchModules", 0, &RNOstrel::fetchModules);
    registry.addMethod("fetchViewHierarchy", 0, &RNOstrel::fetchViewHierarchy);
    registry.addMethod("startProfiling", 0, &RNOstrel::startProfiling);
    registry.addMethod("stopProfiling", 0, &RNOstrel::stopProfiling);
    registry.addMethod("fetchNativePackageName", 0, &RNOstrel::fetchNativePackageName);
    registry.addMethod("fetchNativeStackFramesBy", 1, &RNOstrel::fetchNativeStackFramesBy);
}

Promise RNOstrel::initNativeSdk(JSObject options) {
    if (auto debug = optionAs<bool>(options, "debug")) {
        debug_ = *debug;
    }
    // The executor runs synchronously inside the bridge's conversion of this result, while the
    // module is alive: the plain pointer cannot dangle.
    return Promise([this, options = std::move(options)](std::shared_ptr<Promise> promise) {
        if (debug_) {
            logging::log(0, "[TarselRNOstrel] initNativeSdk");
        }
        const SdkOptions sdkOptions(options);

        // Built once, on the first start; it lives until process exit.
        static const std::string handlerPath(kHandlerPath);

        ostrel_options_t* handle = ostrel_options_new();
        ostrel_options_set_database_path(handle, kDatabasePath);
        ostrel_options_set_handler_path(handle, handlerPath.c_str());
        if (debug_) {
            ostrel_options_set_debug(handle, 1);
            ostrel_options_set_logger(handle, nativeSdkLogCallback, nullptr);
        }
        if (sdkOptions.dsn) {
            ostrel_options_set_dsn(handle, sdkOptions.dsn->c_str());
        }
        if (sdkOptions.maxBreadcrumbs) {
            ostrel_options_set_max_breadcrumbs(handle, *sdkOptions.maxBreadcrumbs);
        }
        if (sdkOptions.environment) {
            ostrel_options_set_environment(handle, sdkOptions.environment->c_str());
        }
        if (sdkOptions.release) {
            ostrel_options_set_release(handle, sdkOptions.release->c_str());
        }
        if (sdkOptions.dist) {
            ostrel_options_set_dist(handle, sdkOptions.dist->c_str());
        }
        if (sdkOptions.enableAutoSessionTracking) {
            ostrel_options_set_auto_session_tracking(handle,
                                                     *sdkOptions.enableAutoSessionTracking ? 1 : 0);
        }
        if (sdkOptions.shutdownTimeout) {
            ostrel_options_set_shutdown_timeout(handle, *sdkOptions.shutdownTimeout);
        }
        ostrel_options_set_require_user_consent(handle, 0);
        ostrel_options_set_symbolize_stacktraces(handle, 1);
        ostrel_options_set_traces_sample_rate(handle, 1.0);
        ostrel_options_set_max_spans(handle, 5);

        // The SDK takes the options, whatever the outcome.
        int result;
        {
            SdkHolders& holders = sdkHolders();
            std::lock_guard<std::mutex> lock(holders.mutex);
            result = ostrel_init(handle);
            // Marked before any line is logged: should logging throw, the running SDK is still
            // closed at teardown.
            if (result == 0 && !nativeSdkInitialized_) {
                nativeSdkInitialized_ = true;
                ++holders.count;
            }
        }
        if (result != 0) {
            logging::log(3, "[TarselRNOstrel] initNativeSdk failed - ostrel_init failed");
            promise->reject("ostrel_init failed");
            return;
        }
        if (debug_) {
            logging::log(0, "[TarselRNOstrel] initNativeSdk done");
        }
        promise->resolve(true);
    });
}

Promise RNOstrel::closeNativeSdk() {
    if (debug_) {
        logging::log(0, "[TarselRNOstrel] closeNativeSdk");
    }
    return Promise([this](std::shared_ptr<Promise> promise) {
        {
            // The caller's act: the SDK closes even if other environments' modules started it.
            // Closing an SDK that does not run is harmless, so the flag is not consulted.
            SdkHolders& holders = sdkHolders();
            std::lock_guard<std::mutex> lock(holders.mutex);
            ostrel_close();
            if (nativeSdkInitialized_) {
                nativeSdkInitialized_ = false;
                --holders.count;
            }
        }
        promise->resolve(true);
    });
}

Promise RNOstrel::captureEnvelope(std::string envelope, JSObject /*options*/) {
    if (debug_) {
        logging::log(0, "[TarselRNOstrel] capturing envelope");
    }
    // The dump is gated by the switch as it is now, not as a later start may set it.
    return Promise([envelope = std::move(envelope),
                    debug = debug_](std::shared_ptr<Promise> promise) {
        const std::string bytes = base64Decode(envelope);
        {
            // The SDK takes the envelope at the end of this block, also when a dump line throws:
            // capturing is the only way to hand an envelope back.
            CaptureOnExit capture{ostrel_envelope_deserialize(bytes.data(), bytes.size())};
            if (debug) {
                logging::log(0, "[TarselRNOstrel] received envelope:");
                logging::log(0, bytes);
                size_t length = 0;
                std::unique_ptr<char, OstrelFree> text(
                    ostrel_envelope_serialize(capture.handle, &length));
                logging::log(0, "[TarselRNOstrel] re-serialized envelope:");
                // The SDK may give no text; it is never read then.
                logging::log(0, text != nullptr ? std::string(text.get()) : std::string("(null)"));
            }
        }
        if (debug) {
            logging::log(0, "[TarselRNOstrel] captured envelope");
        }
        promise->resolve(true);
    });
}

// The address is read at run time, so the optimiser can neither drop the write nor turn it into
// a trap of its own, and the sanitizers' null check must not report it first.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("null")))
#endif
void RNOstrel::crash() {
    static volatile std::uintptr_t crashAddress = 0;
    volatile unsigned char* target = reinterpret_cast<volatile unsigned char*>(crashAddress);
    *target = static_cast<unsigned char>(*target + 1);
    // Not reached: the write faults.
    std::abort();
}

void RNOstrel::setExtra(std::string key, std::string value) {
    ostrel_set_extra(key.c_str(), ostrel_value_new_string(value.c_str()));
}

void RNOstrel::setTag(std::string key, std::string value) {
    ostrel_set_tag(key.c_str(), value.c_str());
}

void RNOstrel::enableNativeFramesTracking() {}

void RNOstrel::addBreadcrumb(JSObject /*breadcrumb*/) {}

void RNOstrel::clearBreadcrumbs() {}

Promise RNOstrel::captureScreenshot() {
    return resolveZero();
}

Promise RNOstrel::fetchNativeRelease() {
    return Promise([](std::shared_ptr<Promise> promise) {
        JSObject release;
        release["build"] = int32_t{0};
        release["id"] = int32_t{0};
        release["version"] = int32_t{0};
        promise->resolve(std::move(release));
    });
}

Promise RNOstrel::fetchNativeSdkInfo() {
    return Promise([](std::shared_ptr<Promise> promise) {
        JSObject info;
        info["name"] = std::string("ostrel-native");
        info["version"] = std::string("0.7.1");
        promise->resolve(std::move(info));
    });
}

Promise RNOstrel::fetchNativeDeviceContexts() {
    return resolveZero();
}

Promise RNOstrel::fetchNativeAppStart() {
    return resolveZero();
}

Promise RNOstrel::fetchNativeFrames() {
    return resolveZero();
}

void RNOstrel::setUser(JSObject first, JSObject second) {
    const ostrel_value_t user = ostrel_value_new_object();
    // For a key in both objects the second value is set last, so it is the one that stays.
    for (JSObject* source : {&first, &second}) {
        for (auto& entry : *source) {
            ostrel_value_set_by_key(user, entry.first.c_str(),
                                    ostrelValueFromNativeJsValue(std::move(entry.second)));
        }
    }
    ostrel_set_user(user);
}

void RNOstrel::setContext(std::string key, JSObject context) {
    ostrel_set_context(key.c_str(),
                       ostrelValueFromNativeJsValue(NativeJsValue(std::move(context))));
}

Promise RNOstrel::fetchModules() {
    return resolveZero();
}

Promise RNOstrel::fetchViewHierarchy() {
    return resolveZero();
}

JSObject RNOstrel::startProfiling() {
    return notSupported();
}

JSObject RNOstrel::stopProfiling() {
    return notSupported();
}

Promise RNOstrel::fetchNativePackageName() {
    return resolveZero();
}

Promise RNOstrel::fetchNativeStackFramesBy(JSObject /*frames*/) {
    return resolveZero();
}
