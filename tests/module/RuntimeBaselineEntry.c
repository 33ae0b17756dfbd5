/* A module registered the way the bridge registers one (napi_module_register from the library's
 * entry, through the loader addon) whose register function adds nothing. What its exports object
 * holds is what the runtime itself puts there: tests compare a bridge module's exports with it
 * instead of assuming an empty object (one runtime gives such an object a property of its own). */
#include <node_api.h>

static napi_value registerBaseline(napi_env env, napi_value exports) {
    (void)env;
    return exports;
}

static napi_module record = {
    1, 0, __FILE__, registerBaseline, "QuorinRuntimeBaseline", NULL, {NULL, NULL, NULL, NULL},
};

__attribute__((visibility("default"))) void quorinRuntimeBaselineAutoLink(void) {
    napi_module_register(&record);
}
