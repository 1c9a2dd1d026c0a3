# Windows: fails unless the zip that cpack made (scripts/windows.sh runs it before the
# tests) holds the DLL, its import library and .def, the header, the three programs,
# the README and the terms, and nothing of the build besides.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS ${ZIP})
  message(FATAL_ERROR "${ZIP} is missing: run cpack -G ZIP in the build folder first")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${ZIP} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list ${ZIP}")
endif()
string(REGEX MATCHALL "[^\n]+" entries "${out}")
list(FILTER entries EXCLUDE REGEX "/$")
list(TRANSFORM entries REPLACE "^tavo-[^/]+-win64/" "")
foreach(wanted bin/tavo.dll lib/tavo.lib lib/tavo.def include/tavo.h bin/tavo.exe
        bin/tavo-sim.exe bin/tavo-alpaca.exe README.md COPYRIGHT.txt licences/hidapi.txt
        licences/libboost1.81-dev.txt)
  if(NOT wanted IN_LIST entries)
    message(FATAL_ERROR "${ZIP} lacks ${wanted}; it holds:\n  ${entries}")
  endif()
endforeach()
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "^(bin/[^/]+\\.(dll|exe)|lib/tavo\\.(lib|def)|include/tavo\\.h|README\\.md|COPYRIGHT\\.txt|licences/[^/]+\\.txt)$")
    message(FATAL_ERROR "${ZIP} holds ${entry}, which does not belong in it")
  endif()
endforeach()
message(STATUS "${ZIP}: ${entries}")
