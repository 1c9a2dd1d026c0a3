# Every C example in docs/ (each ```c block), built against the library and run on the
# simulated one with its default wheel, where it must move the wheel and print "at 3": on
# Linux through LD_LIBRARY_PATH, on Windows (MinGW, under Wine) with the simulated
# tavo.dll found first through WINEPATH. A guide's example that no longer compiles or no
# longer moves the wheel fails its test, docs.example_<guide>_<n>.
file(GLOB _tavo_guides ${PROJECT_SOURCE_DIR}/docs/*.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tavo_guides})
foreach(_guide IN LISTS _tavo_guides)
  file(READ ${_guide} _text)
  get_filename_component(_name ${_guide} NAME_WE)
  set(_n 0)
  while(TRUE)
    string(FIND "${_text}" "\n```c\n" _start)
    if(_start EQUAL -1)
      break()
    endif()
    math(EXPR _start "${_start} + 6")
    string(SUBSTRING "${_text}" ${_start} -1 _text)
    string(FIND "${_text}" "\n```" _end)
    string(SUBSTRING "${_text}" 0 ${_end} _code)
    string(SUBSTRING "${_text}" ${_end} -1 _text)
    math(EXPR _n "${_n} + 1")
    set(_example ${_name}_${_n})
    set(_file ${CMAKE_CURRENT_BINARY_DIR}/doc_examples/${_example}.c)
    # (Written only when it changed, so that an unchanged example is not rebuilt.)
    set(_old "")
    if(EXISTS ${_file})
      file(READ ${_file} _old)
    endif()
    if(NOT _old STREQUAL "${_code}\n")
      file(WRITE ${_file} "${_code}\n")
    endif()
    add_executable(tavo_doc_${_example} ${_file})
    target_link_libraries(tavo_doc_${_example} PRIVATE tavo)
    target_compile_options(tavo_doc_${_example} PRIVATE -std=c99 -pedantic -Wall -Wextra -Werror)
    add_test(NAME docs.example_${_example} COMMAND tavo_doc_${_example})
    if(WIN32)
      set_tests_properties(docs.example_${_example} PROPERTIES LABELS windows
        ENVIRONMENT "WINEPATH=$<TARGET_FILE_DIR:tavo_sim_shared>")
    else()
      set_tests_properties(docs.example_${_example} PROPERTIES LABELS sim
        ENVIRONMENT "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:tavo_sim_shared>")
    endif()
    set_tests_properties(docs.example_${_example} PROPERTIES
      ENVIRONMENT_MODIFICATION "TAVO_SIM=unset:;TAVO_SIM_STATE=unset:"
      PASS_REGULAR_EXPRESSION "^at 3\n$" TIMEOUT 60)
  endwhile()
endforeach()
