#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// (after windows.h)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>

#include "platform.hpp"
#include "tavo/words.hpp"

namespace tavo::alpaca::platform {
namespace {

std::string last_error_text() {
    return std::system_category().message(static_cast<int>(GetLastError()));
}

// A console control handler is a plain function: what it signals lives here, made once
// by the one StopRequest.
struct ConsoleEvents {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);      // set by the handler
    HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set when the server is down
    std::atomic<DWORD> event{0};
};

ConsoleEvents &console_events() {
    static ConsoleEvents events;
    return events;
}

BOOL WINAPI on_console_event(DWORD event) {
    auto &events = console_events();
    events.event = event;
    SetEvent(events.stop);
    // For Ctrl+C and Ctrl+Break the process goes on; for the console closing, logoff and
    // shutdown Windows ends it as soon as this returns: wait for the clean stop first.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        WaitForSingleObject(events.finished, 4000);
    return TRUE;
}

std::string event_name(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return "Ctrl+C";
        case CTRL_BREAK_EVENT:
            return "Ctrl+Break";
        case CTRL_CLOSE_EVENT:
            return "the console closing";
        case CTRL_LOGOFF_EVENT:
            return "logoff";
        default:
            return "shutdown";
    }
}

}  // namespace

std::tm utc_time(std::time_t when) {
    std::tm tm{};
    gmtime_s(&tm, &when);
    return tm;
}

std::filesystem::path default_settings_folder() {
    const wchar_t *local = _wgetenv(L"LOCALAPPDATA");
    return std::filesystem::path(local != nullptr && *local != 0 ? local : L".") / L"tavo";
}

std::string path_text(const std::filesystem::path &path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::optional<std::string> replace_file(const std::filesystem::path &file, std::string_view text) {
    auto temp = file;
    temp += L".tmp";
    // A temporary file left by a save that stopped half-way goes first.
    if (_wunlink(temp.c_str()) != 0 && errno != ENOENT)
        return "cannot remove the stale " + path_text(temp) + ": " + std::strerror(errno);
    const int fd = _wopen(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
    if (fd < 0) return "cannot write " + path_text(temp) + ": " + std::strerror(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        const auto chunk =
            static_cast<unsigned>(std::min<std::size_t>(text.size() - done, 1 << 20));
        const int n = _write(fd, text.data() + done, chunk);
        if (n <= 0) {
            const std::string why = std::strerror(errno);
            _close(fd);
            _wunlink(temp.c_str());
            return "cannot write " + path_text(temp) + ": " + why;
        }
        done += static_cast<std::size_t>(n);
    }
    // Closed whatever the flush did; the first error is the one told.
    const int committed = _commit(fd) == 0 ? 0 : errno;
    const int closed = _close(fd) == 0 ? 0 : errno;
    if (committed != 0 || closed != 0) {
        const std::string why = std::strerror(committed != 0 ? committed : closed);
        _wunlink(temp.c_str());
        return "cannot write " + path_text(temp) + ": " + why;
    }
    // The rename is written through to the disk before it returns.
    if (!MoveFileExW(temp.c_str(), file.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const std::string why = last_error_text();
        _wunlink(temp.c_str());
        return "cannot replace " + path_text(file) + ": " + why;
    }
    return std::nullopt;
}

std::optional<std::string> folder_unwritable(const std::filesystem::path &folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return ec.message();
    const auto probe = folder / (L".write-test-" + std::to_wstring(GetCurrentProcessId()));
    const int fd = _wopen(probe.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
    if (fd < 0) return std::strerror(errno);
    _close(fd);
    _wunlink(probe.c_str());
    return std::nullopt;
}

std::string host_name() {
    wchar_t name[256] = {};
    DWORD size = static_cast<DWORD>(std::size(name));
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return session::to_utf8(name);
}

StopRequest::StopRequest() {
    console_events();
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopRequest::~StopRequest() {
    SetEvent(console_events().finished);
}

std::optional<std::string> StopRequest::wait(std::chrono::milliseconds most) {
    auto &events = console_events();
    if (WaitForSingleObject(events.stop, static_cast<DWORD>(most.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    return event_name(events.event);
}

}  // namespace tavo::alpaca::platform
