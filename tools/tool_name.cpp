// The name of this build of the tool: tavo on the real HID stack, tavo-sim on the
// simulated wheels (TAVO_TOOL_NAME, set per program by the build), and what differs
// between the two before the first wheel is seen.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#ifdef TAVO_TOOL_SIM
#ifdef _WIN32
#include <stdlib.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif
#endif

namespace tavo::tool {
extern const char *const program;
const char *const program = TAVO_TOOL_NAME;

void prepare_wheels();

#ifdef TAVO_TOOL_SIM
namespace {

// The folder where the simulated wheels stay between runs of the tool: the user's runtime
// folder, else a private one under the temporary folder (made 0700, and used only while
// it is this user's own and closed to others). Empty when there is none to trust.
std::string default_state_folder() {
    namespace fs = std::filesystem;
    std::error_code ec;
#ifdef _WIN32
    // (Windows' temporary folder is the user's own.)
    const fs::path folder = fs::temp_directory_path(ec) / "tavo-sim";
    return ec ? std::string() : folder.string();
#else
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        return (fs::path(runtime) / "tavo-sim").string();
    }
    const fs::path temporary = fs::temp_directory_path(ec);
    if (ec) return {};
    const fs::path folder = temporary / ("tavo-sim-" + std::to_string(getuid()));
    ::mkdir(folder.c_str(), 0700);
    struct stat seen {};
    if (::lstat(folder.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode) || seen.st_uid != getuid() ||
        (seen.st_mode & 077) != 0) {
        std::cerr << program << ": not keeping the simulated wheels in " << folder.string()
                  << " (not a folder of this user's own, closed to others)\n";
        return {};
    }
    return folder.string();
#endif
}

}  // namespace

// tavo-sim keeps its wheels from one run to the next unless TAVO_SIM_STATE says otherwise
// (another folder; empty: none).
void prepare_wheels() {
    if (std::getenv("TAVO_SIM_STATE") != nullptr) return;
    const std::string folder = default_state_folder();
    if (folder.empty()) return;
#ifdef _WIN32
    _putenv_s("TAVO_SIM_STATE", folder.c_str());
#else
    setenv("TAVO_SIM_STATE", folder.c_str(), 0);
#endif
}
#else
void prepare_wheels() {}
#endif
}  // namespace tavo::tool
