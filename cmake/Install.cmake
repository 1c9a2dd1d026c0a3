# Install rules, pkg-config file and CMake package.
#
# Install components, one Debian package each (debian/*.install, docs/packaging.md):
#   runtime      libtavo1        libtavo.so.1 and its versioned file
#   common       libtavo-common  the udev rule (libtavo1 depends on it)
#   development  libtavo-dev     header, libtavo.so, libtavo.a, tavo.pc, the CMake package,
#                                libtavo-sim.a and <libdir>/tavo-sim/libtavo.so.1, libtavo(3)
#   tools        tavo-tools      tavo, tavo-sim, tavo-vwheel, bash completion
#   indi         indi-tavo       indi_tavo_wheel and its descriptor (hosts/indi)
#   alpaca       tavo-alpaca     tavo-alpaca and its systemd unit (hosts/alpaca)
#   python       python3-tavo    the Python package (python/)
include(CMakePackageConfigHelpers)

option(TAVO_BUILD_STATIC "Also build and install the static library libtavo.a" OFF)
set(TAVO_UDEV_RULES_DIR "lib/udev/rules.d"
    CACHE STRING "Where the udev rule is installed (relative to the prefix, or absolute)")
set(TAVO_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "Where tavo-alpaca's systemd unit is installed (relative to the prefix, or absolute)")
set(TAVO_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
    CACHE STRING "Where the bash completion of tavo is installed (relative to the prefix)")

# A shared library is read, not run: 0644, as Debian wants it.
set(_tavo_library_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(_tavo_targets tavo tavo_sim)
if(TAVO_BUILD_STATIC)
  list(APPEND _tavo_targets tavo_static)
endif()
install(TARGETS ${_tavo_targets} EXPORT tavoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
    PERMISSIONS ${_tavo_library_permissions}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The simulated wheels as a drop-in libtavo.so.1, in a folder of its own (no namelink:
# nothing links to it; programs find it through LD_LIBRARY_PATH).
install(TARGETS tavo_sim_shared
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/tavo-sim NAMELINK_SKIP COMPONENT development
    PERMISSIONS ${_tavo_library_permissions})
install(FILES include/tavo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
if(TAVO_BUILD_TOOLS)
  install(TARGETS tavo_cli tavo_cli_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  if(TARGET tavo_vwheel)
    install(TARGETS tavo_vwheel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
  # One file completes every program; bash-completion loads it by the program's name.
  foreach(_tool tavo tavo-sim tavo-vwheel)
    install(FILES tools/tavo.bash-completion DESTINATION ${TAVO_BASH_COMPLETION_DIR}
      RENAME ${_tool} COMPONENT tools)
  endforeach()
endif()
install(FILES packaging/70-tavo.rules DESTINATION ${TAVO_UDEV_RULES_DIR} COMPONENT common)

# Installed programs find libtavo.so.1 beside them, through a RUNPATH relative to their
# own folder ($ORIGIN/../lib under /usr/local): that works under any prefix, staged or
# moved, with no ldconfig step to forget and no ld.so.conf entry for prefixes outside
# it, and LD_LIBRARY_PATH still wins over it (the simulated library swaps in). Under
# /usr the library lies on the loader's own path, and Debian wants no RUNPATH there.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH _tavo_bin_to_lib "/p/${CMAKE_INSTALL_BINDIR}" "/p/${CMAKE_INSTALL_LIBDIR}")
  foreach(_program tavo_cli tavo_alpaca indi_tavo_wheel)
    if(TARGET ${_program})
      set_target_properties(${_program} PROPERTIES INSTALL_RPATH "$ORIGIN/${_tavo_bin_to_lib}")
    endif()
  endforeach()
endif()

if(TARGET tavo_alpaca)
  # The unit runs the server from this prefix's bindir.
  file(READ packaging/tavo-alpaca.service _tavo_unit)
  string(REGEX REPLACE "\nExecStart=/usr/bin/" "\nExecStart=${CMAKE_INSTALL_FULL_BINDIR}/"
    _tavo_unit "${_tavo_unit}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/tavo-alpaca.service "${_tavo_unit}")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tavo-alpaca.service
    DESTINATION ${TAVO_SYSTEMD_UNIT_DIR} COMPONENT alpaca)
  install(FILES tools/tavo.bash-completion DESTINATION ${TAVO_BASH_COMPLETION_DIR}
    RENAME tavo-alpaca COMPONENT alpaca)
endif()

# pkg-config. The file finds the prefix from where it lies, so that an installation
# staged or moved elsewhere still works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TAVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  set(TAVO_PC_PREFIX "\${pcfiledir}/${_up}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TAVO_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(TAVO_PC_LIBDIR "\${exec_prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TAVO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(TAVO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(packaging/tavo.pc.in tavo.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tavo.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
if(TAVO_BUILD_STATIC)
  configure_file(packaging/tavo-static.pc.in tavo-static.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tavo-static.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endif()

# CMake package: find_package(tavo) gives tavo::tavo and tavo::sim.
set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tavo)
install(EXPORT tavoTargets NAMESPACE tavo:: DESTINATION ${_cmake_dir} COMPONENT development)
configure_package_config_file(packaging/tavoConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tavoConfig.cmake INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tavoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tavoConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/tavoConfigVersion.cmake
  DESTINATION ${_cmake_dir} COMPONENT development)

# The loader's cache brought up to date after a real install as root (cmake/InstallLdconfig.cmake).
install(CODE "set(TAVO_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/InstallLdconfig.cmake\")" COMPONENT runtime)
