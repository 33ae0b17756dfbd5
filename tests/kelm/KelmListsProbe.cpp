// A small shared library that links the client, so that the linker lists of a shared object can
// be checked as the shipped library's are.
#include "logging/Log.h"

extern "C" __attribute__((visibility("default"))) void kelm_lists_probe_log() {
    logging::log(0, "probe");
}
