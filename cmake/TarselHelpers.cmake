# Helper functions shared by every target of the build: one warnings configuration with the
# sanitizer flags (tarsel_build_options), the Node-API headers (tarsel_node_api), and one way to
# declare a library, a Node.js addon, a test module with its loader, a GoogleTest and a
# JavaScript test.

include_guard(GLOBAL)

add_library(tarsel_build_options INTERFACE)
target_compile_options(tarsel_build_options INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-Wall -Wextra>
  $<$<COMPILE_LANG_AND_ID:C,GNU,Clang>:-Wall -Wextra>
  $<$<BOOL:${TARSEL_WARNINGS_AS_ERRORS}>:-Werror>)
if(TARSEL_SANITIZE)
  target_compile_options(tarsel_build_options INTERFACE
    -fsanitize=${TARSEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(tarsel_build_options INTERFACE -fsanitize=${TARSEL_SANITIZE})
endif()

# Node-API headers: on the device the platform's script runtime provides them; here Node.js does.
find_path(TARSEL_NODE_API_INCLUDE_DIR node_api.h
  PATHS /usr/include/node /usr/local/include/node
  DOC "Folder holding node_api.h")
if(NOT TARSEL_NODE_API_INCLUDE_DIR)
  message(FATAL_ERROR "node_api.h not found: install Node.js with its headers or set TARSEL_NODE_API_INCLUDE_DIR")
endif()
add_library(tarsel_node_api INTERFACE)
target_include_directories(tarsel_node_api SYSTEM INTERFACE ${TARSEL_NODE_API_INCLUDE_DIR})
target_compile_definitions(tarsel_node_api INTERFACE NAPI_VERSION=8)

# Everything the JavaScript tests load (.node addons) goes to one folder they are told about.
set(TARSEL_ADDON_DIR ${CMAKE_BINARY_DIR}/addons)

# tarsel_library(<name> STATIC|SHARED|MODULE SOURCES <file>... [LINK <target>...]
#                [PUBLIC_LINK <target>...] [OUTPUT_NAME <file name>])
# A library with the shared warnings and sanitizer flags. The project's headers are included by
# their path from the root: a static library (the client, the bridge, the decoder) puts the root on
# the include path of everything that links it; a shared library or a module gets it from those.
function(tarsel_library name kind)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SOURCES;LINK;PUBLIC_LINK" ${ARGN})
  add_library(${name} ${kind} ${ARG_SOURCES})
  if(kind STREQUAL "STATIC")
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LINK} PRIVATE tarsel_build_options ${ARG_LINK})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
endfunction()

# tarsel_addon(<target> SOURCES ... [LINK ...]): a Node.js addon (<target>.node) in the addon folder.
function(tarsel_addon name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  tarsel_library(${name} MODULE SOURCES ${ARG_SOURCES} LINK tarsel_node_api ${ARG_LINK})
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".node"
    LIBRARY_OUTPUT_DIRECTORY ${TARSEL_ADDON_DIR})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/TarselModuleLoader.cmake)

# tarsel_test_module(<Name> ENTRY <C symbol> SOURCES <file>... [LINK <target>...]
#                    [WRAP <symbol>...] [DEFINES <definition>...])
# A test-only module: its own shared library lib<Name>.so (target <Name>_module) with its own
# entry and napi_module record, and the loader addon <Name>.node that loads it into Node.js as the
# host would (tarsel_module_loader). Each WRAP symbol is linked as --wrap=<symbol>: the library's
# calls to it go to the __wrap_<symbol> it defines, which may record or fail them.
function(tarsel_test_module name)
  cmake_parse_arguments(ARG "" "ENTRY" "SOURCES;LINK;WRAP;DEFINES" ${ARGN})
  set(target ${name}_module)
  tarsel_library(${target} SHARED SOURCES ${ARG_SOURCES} LINK ${ARG_LINK} OUTPUT_NAME ${name})
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINES})
  list(TRANSFORM ARG_WRAP PREPEND "LINKER:--wrap=")
  target_link_options(${target} PRIVATE ${ARG_WRAP})
  tarsel_module_loader(${name} LIBRARY ${target} ENTRY ${ARG_ENTRY})
endfunction()

# tarsel_gtest(<name> SOURCES ... [LINK ...]): a GoogleTest executable registered with CTest.
function(tarsel_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tarsel_build_options GTest::gtest GTest::gtest_main ${ARG_LINK})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS cpp)
endfunction()

# tarsel_js_test(<file>): a node --test file registered with CTest as js.<stem>.
function(tarsel_js_test file)
  get_filename_component(stem ${file} NAME_WE)
  add_test(NAME js.${stem}
    COMMAND ${TARSEL_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/${file}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(js.${stem} PROPERTIES ENVIRONMENT "${TARSEL_JS_TEST_ENV}" LABELS js)
endfunction()
