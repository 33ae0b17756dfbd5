# Helper functions shared by every target of the build: one warnings configuration,
# the sanitizer flags, and one way to declare a GoogleTest or a JavaScript test.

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

# Everything the JavaScript tests load (.node addons) lands in one folder they are told about.
set(TARSEL_ADDON_DIR ${CMAKE_BINARY_DIR}/addons)

function(tarsel_target_defaults target)
  target_link_libraries(${target} PRIVATE tarsel_build_options)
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

# tarsel_addon(<target> SOURCES ... [LINK ...]): a Node.js addon (<target>.node) in the addon folder.
function(tarsel_addon name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tarsel_build_options tarsel_node_api ${ARG_LINK})
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".node"
    LIBRARY_OUTPUT_DIRECTORY ${TARSEL_ADDON_DIR})
endfunction()

# tarsel_js_test(<file> [DEPENDS targets...]): a node --test file registered with CTest as js.<stem>.
function(tarsel_js_test file)
  get_filename_component(stem ${file} NAME_WE)
  add_test(NAME js.${stem}
    COMMAND ${TARSEL_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/${file}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(js.${stem} PROPERTIES ENVIRONMENT "${TARSEL_JS_TEST_ENV}" LABELS js)
endfunction()
