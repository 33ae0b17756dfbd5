// The library's entry: the one exported function, which the host calls after loading the
// library, and the napi_module record it hands to Node-API. The record's register function
// creates an RNOstrel for each script environment that loads "TarselRNOstrel".

#include <node_api.h>

#include <string>

#include "Quorin/turbomodule/QuorinTurboModule.h"
#include "logging/Log.h"
#include "quorin/src/RNOstrel.h"

namespace {

constexpr char kModuleName[] = "TarselRNOstrel";

// Node-API keeps a pointer to the record, so it lives as long as the library.
napi_module moduleRecord = {
    1,
    0,
    "quorin/src/AutoLinkInit.cpp",
    &com::tarsel::quorin::turbomodule::registerQuorinTurboModule<RNOstrel>,
    kModuleName,
    nullptr,
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Called by the host on the thread that loaded the library. noexcept: an exception here (from
// the log line) ends the process.
extern "C" __attribute__((visibility("default"))) void autoLinkQuorinTurboModulesV1() noexcept {
    napi_module_register(&moduleRecord);
    logging::log(1, std::string("AutoLink entry function called for ") + kModuleName);
}
