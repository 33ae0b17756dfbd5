# What the tests, the demo and the benchmarks run with and the library alone never needs: Node.js,
# and the environment every JavaScript test and the demo get (the addon folder, and in a sanitizer
# build the sanitizer runtime that Node must preload to host an instrumented addon). Included only
# when those are built, so that a machine without Node.js builds the library.
include_guard(GLOBAL)

find_program(TARSEL_NODE node REQUIRED)

set(TARSEL_JS_TEST_ENV "TARSEL_ADDON_DIR=${TARSEL_ADDON_DIR}")
if(TARSEL_SANITIZE MATCHES "address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE _tarsel_asan_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND TARSEL_JS_TEST_ENV
    "LD_PRELOAD=${_tarsel_asan_rt}"
    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"
    "TARSEL_SANITIZED=1")
elseif(TARSEL_SANITIZE MATCHES "thread")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
    OUTPUT_VARIABLE _tarsel_tsan_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND TARSEL_JS_TEST_ENV
    "LD_PRELOAD=${_tarsel_tsan_rt}"
    "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/stress/tsan-suppressions.txt:second_deadlock_stack=1"
    "TARSEL_SANITIZED=1")
endif()
