/*
 * The POSIX side of the platform functions: settings folder, atomic file replacement, host name
 * and the request to stop. Files are written to a temporary name, flushed and renamed, so a reader
 * of the real name finds the old text or the new one, not a part. Stopping works without a signal
 * handler: the StopRequest constructor blocks the signals and wait() collects them, so it has to
 * run before other threads start.
 */
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform.hpp"

namespace tavo::alpaca::platform {
namespace {

// One set for both the constructor and wait(), because sigtimedwait needs the signals it waits for
// to be blocked.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

std::tm utc_time(std::time_t when) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    return tm;
}

std::filesystem::path default_settings_folder() {
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute path counts; a relative or empty value falls through to HOME.
    if (xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg) / "tavo";
    const char *home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr && *home != 0 ? home : ".") / ".config" / "tavo";
}

std::string path_text(const std::filesystem::path &path) {
    return path.string();
}

namespace {

std::string errno_text() {
    return std::strerror(errno);
}

// Writes all of the text, or says why not.
std::optional<std::string> write_all(int fd, std::string_view text) {
    // write may take fewer bytes than asked, so the loop goes on from the first byte not yet
    // written.
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_text();
        // Treated as an error, since trying again could loop for ever.
        if (n == 0) return std::string("nothing written");
        done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> replace_file(const std::filesystem::path &file, std::string_view text) {
    const auto folder = file.parent_path();
    const auto temp = file.string() + ".tmp";
    // A temporary file left by a save that stopped half-way goes first; a symbolic link
    // there is removed, never followed.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
        return "cannot remove the stale " + temp + ": " + errno_text();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot write " + temp + ": " + errno_text();
    auto why = write_all(fd, text);
    // Flushed before the rename, so that a crash cannot leave the real name on a file whose text
    // never reached the disk.
    if (!why && ::fsync(fd) != 0) why = errno_text();
    if (::close(fd) != 0 && !why) why = errno_text();
    if (why) {
        ::unlink(temp.c_str());
        return "cannot write " + temp + ": " + *why;
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        // Read before the unlink, which may change errno.
        why = errno_text();
        ::unlink(temp.c_str());
        return "cannot replace " + file.string() + ": " + *why;
    }
    // The rename lasts through a crash once the folder is flushed too. The new file is already in
    // place, so a failure here is not reported. A bare file name has an empty parent path, which
    // stands for the current folder.
    const int dir =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

std::optional<std::string> folder_unwritable(const std::filesystem::path &folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return ec.message();
    const auto probe = (folder / (".write-test-" + std::to_string(::getpid()))).string();
    const int fd =
        ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno_text();
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

std::string host_name() {
    // One byte less is offered to gethostname, so the text ends in a zero even when the name is
    // cut.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

StopRequest::StopRequest() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-reply is an error, not an end
}

StopRequest::~StopRequest() = default;

std::optional<std::string> StopRequest::wait(std::chrono::milliseconds most) {
    const sigset_t set = stop_signals();
    const auto ms = most.count();
    // 1500 ms becomes 1 s and 500000000 ns.
    timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    switch (sigtimedwait(&set, nullptr, &wait)) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return std::nullopt;
    }
}

}  // namespace tavo::alpaca::platform
