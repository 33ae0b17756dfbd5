// kelm_log_probe.node: a test addon whose one method, log(level, text), calls the library's log
// function, so that JavaScript tests can check kelm_control.node against a real client that lives
// in another library of the same process. `text` is a string (written as UTF-8) or a Buffer
// (written byte for byte). A std::exception from log becomes a JavaScript error.
#include <node_api.h>

#include <exception>
#include <string>

#include "logging/Log.h"

namespace {

napi_value Log(napi_env env, napi_callback_info info) {
    size_t argc = 2;
    napi_value argv[2];
    if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc < 2) {
        napi_throw_type_error(env, nullptr, "log(level, text)");
        return nullptr;
    }
    int32_t level = 0;
    if (napi_get_value_int32(env, argv[0], &level) != napi_ok) {
        napi_throw_type_error(env, nullptr, "log: the level must be a number");
        return nullptr;
    }
    std::string text;
    bool is_buffer = false;
    napi_is_buffer(env, argv[1], &is_buffer);
    if (is_buffer) {
        void* data = nullptr;
        size_t size = 0;
        napi_get_buffer_info(env, argv[1], &data, &size);
        text.assign(static_cast<const char*>(data), size);
    } else {
        size_t size = 0;
        if (napi_get_value_string_utf8(env, argv[1], nullptr, 0, &size) != napi_ok) {
            napi_throw_type_error(env, nullptr, "log: the text must be a string or a Buffer");
            return nullptr;
        }
        text.resize(size + 1);
        napi_get_value_string_utf8(env, argv[1], text.data(), size + 1, &size);
        text.resize(size);
    }
    try {
        logging::log(level, text);
    } catch (const std::exception& e) {
        napi_throw_error(env, nullptr, e.what());
    }
    return nullptr;
}

napi_value Init(napi_env env, napi_value exports) {
    napi_value fn;
    if (napi_create_function(env, "log", NAPI_AUTO_LENGTH, Log, nullptr, &fn) == napi_ok) {
        napi_set_named_property(env, exports, "log", fn);
    }
    return exports;
}

}  // namespace

NAPI_MODULE(kelm_log_probe, Init)
