/*
 * On Windows, rebuilds the program's arguments as UTF-8 from the wide command line and switches
 * console output to UTF-8; elsewhere the constructor leaves argc and argv as they are.
 */
#include "tavo/console.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// (after windows.h)
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "tavo/words.hpp"
#endif

namespace tavo::session {

#ifdef _WIN32
Utf8Console::Utf8Console(int &argc, char **&argv) {
    int count = 0;
    if (wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) arguments_.push_back(to_utf8(wide[i]));
        LocalFree(wide);
        // Taken only once arguments_ is complete: a growing vector may move its strings and leave
        // earlier pointers dangling.
        for (auto &a : arguments_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        argc = count;
        argv = argv_.data();
    }
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
}
#else
Utf8Console::Utf8Console(int &, char **&) {}
#endif

}  // namespace tavo::session
