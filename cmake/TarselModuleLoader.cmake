# tarsel_module_loader(<addon name> LIBRARY <shared-library target> ENTRY <C symbol>)
#
# Builds ${TARSEL_ADDON_DIR}/<addon name>.node: a tiny Node.js addon that plays the host. Loading
# it loads the library (a dependency of the addon), and the addon's load-time constructor calls the
# library's exported entry, which hands its napi_module record to napi_module_register. Node then
# calls the record's register function for every environment (the main thread and each worker) that
# require()s the addon. The loader's source is host/ModuleLoader.c; cmake/TarselHelpers.cmake
# includes this file for the whole build.
include_guard(GLOBAL)

function(tarsel_module_loader addon)
  cmake_parse_arguments(ARG "" "LIBRARY;ENTRY" "" ${ARGN})
  if(NOT ARG_LIBRARY OR NOT ARG_ENTRY)
    message(FATAL_ERROR "tarsel_module_loader(${addon}) needs LIBRARY <target> and ENTRY <symbol>")
  endif()
  if(NOT ARG_ENTRY MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "tarsel_module_loader(${addon}): ENTRY must be a C identifier")
  endif()
  set(target ${addon}_loader)
  add_library(${target} MODULE ${PROJECT_SOURCE_DIR}/host/ModuleLoader.c)
  target_compile_definitions(${target} PRIVATE TARSEL_LOADER_ENTRY=${ARG_ENTRY})
  target_link_libraries(${target} PRIVATE tarsel_build_options ${ARG_LIBRARY})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${addon}
    PREFIX "" SUFFIX ".node"
    LIBRARY_OUTPUT_DIRECTORY ${TARSEL_ADDON_DIR})
endfunction()
