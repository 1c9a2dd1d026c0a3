# Cross-building for 64-bit Windows with Debian's MinGW-w64, POSIX thread model
# (g++-mingw-w64-x86-64-posix), so that std::thread and std::mutex work:
#   cmake -S . -B build/windows/build -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Tests run under Wine (wine64) through CMAKE_CROSSCOMPILING_EMULATOR; TAVO_WINE_PREFIX
# names the Wine prefix they use.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_tavo_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_tavo_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_tavo_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_tavo_mingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${_tavo_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)  # header-only libraries of the host: CLI11, JSON, utfcpp (Boost: its own folder)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The C and C++ runtimes and winpthread linked in statically: the DLL and the programs
# need no MinGW DLL beside them, only what every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine for the tests, with a prefix of its own and without its debug chatter.
find_program(TAVO_WINE NAMES wine64 wine)
if(TAVO_WINE)
  set(TAVO_WINE_PREFIX "" CACHE PATH "The Wine prefix that the tests run in")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEDEBUG=-all)
  if(TAVO_WINE_PREFIX)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR WINEPREFIX=${TAVO_WINE_PREFIX})
  endif()
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR ${TAVO_WINE})
endif()
