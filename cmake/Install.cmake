# Install rules, pkg-config file, CMake package and the Debian package.
include(CMakePackageConfigHelpers)

option(TAVO_BUILD_STATIC "Also build and install the static library libtavo.a" OFF)
set(TAVO_UDEV_RULES_DIR "lib/udev/rules.d"
    CACHE STRING "Where the udev rule is installed (relative to the prefix, or absolute)")

set(_tavo_targets tavo tavo_sim)
if(TAVO_BUILD_STATIC)
  list(APPEND _tavo_targets tavo_static)
endif()
install(TARGETS ${_tavo_targets} EXPORT tavoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The simulated wheels as a drop-in libtavo.so.1, in a folder of its own (no namelink:
# nothing links to it; programs find it through LD_LIBRARY_PATH).
install(TARGETS tavo_sim_shared
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/tavo-sim NAMELINK_SKIP COMPONENT development)
install(FILES include/tavo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
if(TAVO_BUILD_TOOLS)
  install(TARGETS tavo_cli tavo_cli_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()
install(FILES packaging/70-tavo.rules DESTINATION ${TAVO_UDEV_RULES_DIR} COMPONENT runtime)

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

# Debian package: cpack -G DEB
set(CPACK_PACKAGE_NAME tavo)
set(CPACK_PACKAGE_VENDOR "TAVO developers")
set(CPACK_PACKAGE_CONTACT "TAVO developers <tavo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libhidapi-hidraw0 (>= 0.10), libudev1, libc6 (>= 2.34)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
