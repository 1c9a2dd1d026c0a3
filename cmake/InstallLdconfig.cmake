# Run at install time, after libtavo.so.1 is in place: brings the loader's cache up to
# date, so that programs built against the library (pkg-config, find_package) and Python
# find it at once. Only for a real install: under DESTDIR (a package being made) the
# package's own trigger does it. TAVO_INSTALL_LIBDIR: the library folder under the prefix.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
set(_libdir "${TAVO_INSTALL_LIBDIR}")
if(NOT IS_ABSOLUTE "${_libdir}")
  set(_libdir "${CMAKE_INSTALL_PREFIX}/${_libdir}")
endif()
cmake_path(NORMAL_PATH _libdir)
string(REGEX REPLACE "/$" "" _libdir "${_libdir}")
find_program(_tavo_ldconfig ldconfig PATHS /sbin /usr/sbin NO_CACHE)
if(NOT _tavo_ldconfig)
  return()
endif()
# The folders the loader's cache covers: ldconfig's configuration, read without writing.
execute_process(COMMAND "${_tavo_ldconfig}" -v -N -X
  OUTPUT_VARIABLE _listing ERROR_QUIET RESULT_VARIABLE _read)
string(REGEX MATCHALL "(^|\n)/[^:\n]+:" _folders "${_listing}")
set(_covered OFF)
foreach(_folder IN LISTS _folders)
  string(REGEX REPLACE "^\n|:$" "" _folder "${_folder}")
  if(_folder STREQUAL _libdir)
    set(_covered ON)
  endif()
endforeach()
execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _covered)
  message(STATUS "libtavo.so.1: ${_libdir} is not a folder of the loader's cache. The installed "
    "programs find the library by their RUNPATH; for your own programs and Python, list the "
    "folder in a file under /etc/ld.so.conf.d/ and run 'sudo ldconfig' (or set LD_LIBRARY_PATH)")
elseif(NOT _uid STREQUAL "0")
  message(STATUS "libtavo.so.1: run 'sudo ldconfig' so that programs find it in ${_libdir}")
else()
  execute_process(COMMAND "${_tavo_ldconfig}" RESULT_VARIABLE _ran)
  if(_ran EQUAL 0)
    message(STATUS "libtavo.so.1: ldconfig run, the loader finds it in ${_libdir}")
  else()
    message(WARNING "libtavo.so.1: ldconfig failed (${_ran}); run 'sudo ldconfig' by hand")
  endif()
endif()
