# Install rules, pkg-config file, CMake package and the Debian packages.
#
# Install components, one Debian package each (cpack -G DEB, docs/packaging.md):
#   runtime      libtavo1        libtavo.so.1 and its versioned file
#   development  libtavo-dev     header, libtavo.so, libtavo.a, tavo.pc, the CMake package,
#                                libtavo-sim.a and <libdir>/tavo-sim/libtavo.so.1, libtavo(3)
#   tools        tavo-tools      tavo, tavo-sim, tavo-vwheel, the udev rule, bash completion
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
install(FILES packaging/70-tavo.rules DESTINATION ${TAVO_UDEV_RULES_DIR} COMPONENT tools)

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

# ---- Debian packages: cpack -G DEB --------------------------------------------------
# The components that this build has: the hosts and the Python package may be absent.
set(_tavo_deb_components runtime development)
if(TAVO_BUILD_TOOLS)
  list(APPEND _tavo_deb_components tools)
endif()
if(TARGET indi_tavo_wheel)
  list(APPEND _tavo_deb_components indi)
endif()
if(TARGET tavo_alpaca)
  list(APPEND _tavo_deb_components alpaca)
endif()
if(DEFINED TAVO_PYTHON_DIR)
  list(APPEND _tavo_deb_components python)
endif()

set(TAVO_DEB_REVISION 1 CACHE STRING "The Debian revision of the packages' version")
set(TAVO_DEB_MAINTAINER "TAVO developers <tavo@example.org>"
    CACHE STRING "The Maintainer field of the Debian packages")
set(TAVO_DEB_DISTRIBUTION unstable CACHE STRING "The distribution named in changelog.Debian")
set(_tavo_deb_version "${PROJECT_VERSION}-${TAVO_DEB_REVISION}")

set(_tavo_deb_name_runtime libtavo1)
set(_tavo_deb_name_development libtavo-dev)
set(_tavo_deb_name_tools tavo-tools)
set(_tavo_deb_name_indi indi-tavo)
set(_tavo_deb_name_alpaca tavo-alpaca)
set(_tavo_deb_name_python python3-tavo)

# Every package carries its copyright file and its changelog.Debian.gz in
# /usr/share/doc/<package>/. The changelog's date is the build's (SOURCE_DATE_EPOCH
# when set, for a reproducible build).
string(TIMESTAMP TAVO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(TAVO_DEB_VERSION ${_tavo_deb_version})
set(_tavo_deb_doc ${CMAKE_CURRENT_BINARY_DIR}/deb-doc)
find_program(TAVO_GZIP gzip)
set(_tavo_deb_doc_outputs)
foreach(_component IN LISTS _tavo_deb_components)
  set(TAVO_DEB_PACKAGE ${_tavo_deb_name_${_component}})
  set(_dir ${_tavo_deb_doc}/${TAVO_DEB_PACKAGE})
  configure_file(packaging/debian/changelog.in ${_dir}/changelog.Debian @ONLY)
  if(TAVO_GZIP)
    add_custom_command(OUTPUT ${_dir}/changelog.Debian.gz
      COMMAND ${TAVO_GZIP} -9nc changelog.Debian > changelog.Debian.gz
      DEPENDS ${_dir}/changelog.Debian WORKING_DIRECTORY ${_dir} VERBATIM)
    list(APPEND _tavo_deb_doc_outputs ${_dir}/changelog.Debian.gz)
    install(FILES ${_dir}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TAVO_DEB_PACKAGE} COMPONENT ${_component})
  endif()
  install(FILES packaging/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TAVO_DEB_PACKAGE} COMPONENT ${_component})
endforeach()
add_custom_target(tavo_deb_doc ALL DEPENDS ${_tavo_deb_doc_outputs})

set(CPACK_PACKAGE_NAME tavo)
set(CPACK_PACKAGE_VENDOR "TAVO developers")
set(CPACK_PACKAGE_CONTACT "${TAVO_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# At packaging time: each package's own synopsis, and Debian's ldconfig trigger in
# place of CPack's ldconfig calls (packaging/debian/cpack-*.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/debian/cpack-project.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/cpack-post-build.cmake)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${_tavo_deb_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TAVO_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies on shared libraries from dpkg-shlibdeps, for every package. libtavo.so.1
# of this very build is found in the build tree (-l); dpkg-shlibdeps has no package for
# it yet, so the packages that use it state libtavo1 themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
get_target_property(_tavo_lib_dir tavo BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_tavo_lib_dir})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(_tavo_same "(= ${_tavo_deb_version})")
# The former single package "tavo" held the files of these three.
foreach(_component RUNTIME DEVELOPMENT TOOLS)
  set(CPACK_DEBIAN_${_component}_PACKAGE_BREAKS "tavo (<< ${_tavo_deb_version})")
  set(CPACK_DEBIAN_${_component}_PACKAGE_REPLACES "tavo (<< ${_tavo_deb_version})")
endforeach()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtavo1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/runtime/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "library for motorised filter wheels over USB HID
libtavo discovers, opens, queries and commands motorised filter wheels
attached over USB HID, through a plain C interface of twelve functions.
It builds the wheel's HID reports, hands them to HIDAPI (linked into the
library privately), and checks and decodes what comes back.

This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtavo-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# tavo.pc requires hidapi-hidraw privately, and libtavo.a's users link it themselves.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libtavo1 ${_tavo_same}, libhidapi-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "library for motorised filter wheels over USB HID - development files
libtavo discovers, opens, queries and commands motorised filter wheels
attached over USB HID, through a plain C interface of twelve functions.

This package holds the header, the static library, the pkg-config file,
the CMake package and the manual page libtavo(3). It also holds the library
over simulated wheels: libtavo-sim.a to link with, and a drop-in
libtavo.so.1 in a folder of its own, so that any program linked to
libtavo runs unchanged on wheels described by the environment.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tavo-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libtavo1 ${_tavo_same}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/tools/postinst)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "command-line tools for motorised filter wheels over USB HID
tavo lists, queries and drives motorised filter wheels attached over USB
HID from the shell, as text or JSON. tavo-sim is the same tool on simulated
wheels, and tavo-vwheel makes virtual wheels on the real HID stack through
/dev/uhid.

The package's udev rule lets the user at the seat, and members of the
group plugdev, open the wheels' hidraw nodes.")

set(CPACK_DEBIAN_INDI_PACKAGE_NAME indi-tavo)
set(CPACK_DEBIAN_INDI_PACKAGE_SECTION science)
set(CPACK_DEBIAN_INDI_PACKAGE_DEPENDS "libtavo1 ${_tavo_same}")
set(CPACK_DEBIAN_INDI_PACKAGE_RECOMMENDS "indi-bin, tavo-tools")
set(CPACK_DEBIAN_INDI_DESCRIPTION
  "INDI driver for motorised filter wheels over USB HID
indi_tavo_wheel is an INDI filter-wheel driver for one wheel driven through
libtavo. Any INDI client drives the wheel through indiserver: filter slot,
filter names, homing and clearing the wheel's error.")

set(CPACK_DEBIAN_ALPACA_PACKAGE_NAME tavo-alpaca)
set(CPACK_DEBIAN_ALPACA_PACKAGE_SECTION science)
set(CPACK_DEBIAN_ALPACA_PACKAGE_DEPENDS "libtavo1 ${_tavo_same}")
set(CPACK_DEBIAN_ALPACA_PACKAGE_RECOMMENDS "tavo-tools")
set(CPACK_DEBIAN_ALPACA_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/alpaca/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/alpaca/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/alpaca/postrm)
set(CPACK_DEBIAN_ALPACA_DESCRIPTION
  "Alpaca server for motorised filter wheels over USB HID
tavo-alpaca serves the attached wheels as Alpaca FilterWheel devices over
HTTP, with the management API and, beyond loopback, Alpaca discovery.

The package's systemd unit runs it without root; it is not enabled on
installation (systemctl enable --now tavo-alpaca).")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-tavo)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, libtavo1 (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/python/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/python/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
  "Python interface to motorised filter wheels over USB HID
The module tavo drives motorised filter wheels attached over USB HID from
Python 3, through libtavo and ctypes.")

include(CPack)
