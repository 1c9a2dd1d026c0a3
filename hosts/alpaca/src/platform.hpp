// What the server does differently on POSIX systems and on Windows, behind one face:
// time, the settings folder and its atomic writes, the machine's name, and the request
// to stop (SIGINT and SIGTERM; Ctrl+C, Ctrl+Break and the console closing).
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::alpaca::platform {

// The calendar time in UTC.
std::tm utc_time(std::time_t when);

// Where the settings file lives by default: $XDG_CONFIG_HOME/tavo, else
// ~/.config/tavo; on Windows %LOCALAPPDATA%\tavo.
std::filesystem::path default_settings_folder();

// A path as UTF-8, for messages, and a path from UTF-8 (as the command line gives it).
std::string path_text(const std::filesystem::path &path);
inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Replaces the file with the text atomically: a temporary file beside it (a stale one
// removed first; made new, never through a link, readable by the owner only), written in
// full, flushed to the disk, renamed over the file, and the folder flushed where the
// system allows. Returns an error message, or nothing on success.
std::optional<std::string> replace_file(const std::filesystem::path &file, std::string_view text);

// Why files cannot be made in the folder (made first when missing), or nothing.
std::optional<std::string> folder_unwritable(const std::filesystem::path &folder);

// The machine's host name, or "" when it has none.
std::string host_name();

// The request to stop, taken by the thread that waits on it. Made before any other
// thread starts (on POSIX systems it blocks the signals for every later thread).
class StopRequest {
  public:
    StopRequest();
    ~StopRequest();
    StopRequest(const StopRequest &) = delete;
    StopRequest &operator=(const StopRequest &) = delete;
    // Waits up to the time given; returns what asked to stop ("SIGTERM", "Ctrl+C", ...),
    // or nothing when the time ran out.
    std::optional<std::string> wait(std::chrono::milliseconds most);
};

}  // namespace tavo::alpaca::platform
