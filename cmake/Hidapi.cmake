# HIDAPI's hidraw backend, through pkg-config (Debian installs no CMake files for it).
#
# hidapi::headers  - its header only (the library's sources and the test HID layer)
# hidapi::private  - what libtavo.so links: by default the static archive with every
#                    hid_* symbol kept hidden inside libtavo.so, so that another copy
#                    of HIDAPI in the host process can never take over our calls;
#                    with TAVO_HIDAPI_LINK=shared the system's libhidapi-hidraw.so.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)

add_library(hidapi_headers INTERFACE)
target_include_directories(hidapi_headers SYSTEM INTERFACE ${HIDAPI_INCLUDE_DIRS})
add_library(hidapi::headers ALIAS hidapi_headers)

add_library(hidapi_private INTERFACE)
if(TAVO_HIDAPI_LINK STREQUAL "static")
  pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
  find_library(HIDAPI_STATIC_ARCHIVE NAMES libhidapi-hidraw.a
    HINTS ${HIDAPI_LIBRARY_DIRS} REQUIRED NO_CACHE)
  target_link_libraries(hidapi_private INTERFACE
    ${HIDAPI_STATIC_ARCHIVE} PkgConfig::UDEV
    "-Wl,--exclude-libs,libhidapi-hidraw.a")
elseif(TAVO_HIDAPI_LINK STREQUAL "shared")
  target_link_libraries(hidapi_private INTERFACE PkgConfig::HIDAPI)
else()
  message(FATAL_ERROR "TAVO_HIDAPI_LINK must be static or shared, not '${TAVO_HIDAPI_LINK}'")
endif()
add_library(hidapi::private ALIAS hidapi_private)
