# Fails unless the dynamic symbol table of LIB defines exactly the twelve functions.
set(expected
  clear_error_tavo close_tavo enumerate_wheels exit_tavo get_tavo_description
  get_tavo_status home_tavo move_tavo open_tavo read_filter_names_tavo
  read_wheel_names_tavo wheels_free_enumeration)
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(found)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND found ${name})
endforeach()
list(SORT found)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exports of ${LIB}:\n  ${found}\nexpected:\n  ${expected}")
endif()
message(STATUS "exports: ${found}")
