# cmake -DREADELF=<readelf> -DLIBRARY=<libTarselRNOstrel.so> -P check_exports.cmake
#
# The shipped library exports exactly one symbol, the host's entry autoLinkQuorinTurboModulesV1,
# and leaves Node-API to the process that loads it: no napi_ symbol may be defined inside.
execute_process(COMMAND ${READELF} --dyn-syms --wide ${LIBRARY}
  OUTPUT_VARIABLE _symbols RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" _lines "${_symbols}")
set(_exported "")
set(_napi_undefined 0)
foreach(_line IN LISTS _lines)
  # Num: Value Size Type Bind Vis Ndx Name
  if(_line MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ +[A-Z_]+ +([A-Z]+) +([A-Z]+) +([A-Z0-9]+) +([^ @]+)")
    set(_bind ${CMAKE_MATCH_1})
    set(_ndx ${CMAKE_MATCH_3})
    set(_name ${CMAKE_MATCH_4})
    if(_ndx STREQUAL "UND")
      if(_name MATCHES "^napi_")
        math(EXPR _napi_undefined "${_napi_undefined} + 1")
      endif()
    elseif(_bind STREQUAL "GLOBAL" OR _bind STREQUAL "WEAK" OR _bind STREQUAL "UNIQUE")
      list(APPEND _exported ${_name})
    endif()
  endif()
endforeach()

if(NOT _exported STREQUAL "autoLinkQuorinTurboModulesV1")
  message(FATAL_ERROR "${LIBRARY} must export only autoLinkQuorinTurboModulesV1, exports: ${_exported}")
endif()
if(_napi_undefined EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} should leave its Node-API calls to the loading process")
endif()
message(STATUS "${LIBRARY}: exports only autoLinkQuorinTurboModulesV1; ${_napi_undefined} Node-API symbols left to the host")
