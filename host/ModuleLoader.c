/* A Node.js addon that stands in for the host: while Node loads it (dlopen), its constructor calls
 * the module library's exported entry, which registers the library's napi_module record. N-API
 * accepts napi_module_register only from code that runs during that load; afterwards Node calls
 * the record's register function for each environment that require()s this addon.
 * TARSEL_LOADER_ENTRY names the entry; the library is a dependency of this addon, so it is loaded
 * (and its own constructors have run) before this constructor runs. */

extern void TARSEL_LOADER_ENTRY(void);

__attribute__((constructor)) static void tarselLoadModule(void) {
    TARSEL_LOADER_ENTRY();
}
