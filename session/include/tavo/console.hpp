// A program's command line and output in UTF-8 on every system.
#pragma once

#include <string>
#include <vector>

namespace tavo::session {

// On Windows the arguments arrive in UTF-16 and the C runtime would turn "\n" into
// "\r\n": made first thing in main(), this takes the arguments as UTF-8 (argv then
// points into it, so it must live as long as argv is used), and stdout and stderr
// write UTF-8 bytes and plain newlines. Elsewhere it changes nothing.
class Utf8Console {
  public:
    Utf8Console(int &argc, char **&argv);
    Utf8Console(const Utf8Console &) = delete;
    Utf8Console &operator=(const Utf8Console &) = delete;

  private:
    std::vector<std::string> arguments_;
    std::vector<char *> argv_;
};

}  // namespace tavo::session
