// tavo-vwheel: virtual filter wheels on the real HID stack. Each wheel is a HID
// device made through /dev/uhid and answered by the simulated wheel's behaviour
// model, so that any unmodified host, linked to the real libtavo.so and HIDAPI,
// finds it as a hidraw device and drives it.
//
//   tavo-vwheel [--wheel SETTINGS]... [--control PATH]
//     SETTINGS: one wheel in TAVO_SIM's syntax
//     PATH: the control socket (list, unplug SERIAL, plug SERIAL; vwheel_control.hpp)
//   tavo-vwheel --control PATH --send LINE
//     sends one control line to a running tavo-vwheel and prints its reply
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tavo.h"
#include "tavosim/environment.hpp"
#include "tavosim/wheel.hpp"
#include "vwheel_control.hpp"

namespace {

volatile sig_atomic_t stopping = 0;
extern "C" void on_signal(int) {
    stopping = 1;
}

// Vendor-defined reports with the wheel's numbers and sizes (data bytes after the
// report number): input 10 and 11 of 7, feature 20, 21 and 22 of 13, output 2 of 1.
std::vector<std::uint8_t> report_descriptor() {
    std::vector<std::uint8_t> d = {
        0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
        0x09, 0x01,        // Usage (1)
        0xA1, 0x01,        // Collection (Application)
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF, 0x00,  //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8)
    };
    auto report = [&d](std::uint8_t id, std::uint8_t count, std::uint8_t main_item) {
        // Report ID, Report Count, Usage (1), then Input/Output/Feature (Data,Var,Abs)
        d.insert(d.end(), {0x85, id, 0x95, count, 0x09, 0x01, main_item, 0x02});
    };
    report(10, 7, 0x81);
    report(11, 7, 0x81);
    report(20, 13, 0xB1);
    report(21, 13, 0xB1);
    report(22, 13, 0xB1);
    report(2, 1, 0x91);
    d.push_back(0xC0);  // End Collection
    return d;
}

std::string narrow(const std::wstring &s) {
    std::string out;
    for (wchar_t c : s) out += static_cast<char>(c);  // serials are printable ASCII
    return out;
}

bool send(int fd, const uhid_event &ev) {
    return write(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
}

// A wheel and, while it is plugged in, the thread that answers its uhid events. Each
// wheel answers on its own thread: hidraw takes one lock for all its devices while a
// request is waiting for its answer, so a wheel being destroyed must not keep another
// wheel's request from being answered (the kernel would wait out its 5 s time-out).
struct VirtualWheel {
    tavosim::Wheel wheel;
    std::string serial;
    int fd = -1;
    std::atomic<bool> started = false;
    int stop_fd = -1;  // an eventfd: written to end `server`
    std::thread server;
    // Reports the kernel asked of this wheel (got, set and output), when the last report
    // was set (a command: a move starts there) and when the last transfer came, in
    // microseconds of the steady clock (CLOCK_MONOTONIC), as the control socket's list
    // shows them.
    std::atomic<unsigned long> transfers = 0;
    std::atomic<long long> last_set_us = 0, last_us = 0;

    VirtualWheel(tavosim::Wheel w, std::string s) : wheel(std::move(w)), serial(std::move(s)) {}
};

bool create(VirtualWheel &w) {
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    auto &c = ev.u.create2;
    std::snprintf(reinterpret_cast<char *>(c.name), sizeof c.name, "TAVO virtual wheel %s",
                  w.serial.c_str());
    std::snprintf(reinterpret_cast<char *>(c.phys), sizeof c.phys, "tavo-vwheel");
    std::snprintf(reinterpret_cast<char *>(c.uniq), sizeof c.uniq, "%s", w.serial.c_str());
    const auto rd = report_descriptor();
    std::copy(rd.begin(), rd.end(), c.rd_data);
    c.rd_size = static_cast<__u16>(rd.size());
    c.bus = BUS_USB;
    c.vendor = w.wheel.config().vendor_id;
    c.product = w.wheel.config().product_id;
    c.version = 0x0100;
    c.country = 0;
    return send(w.fd, ev);
}

void counted(VirtualWheel &w, bool command) {
    const long long now = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    ++w.transfers;
    w.last_us = now;
    if (command) w.last_set_us = now;
}

// One event from the kernel, answered by the wheel's model.
void serve(VirtualWheel &w) {
    uhid_event ev{};
    const ssize_t n = read(w.fd, &ev, sizeof ev);
    if (n <= 0) return;
    switch (ev.type) {
        case UHID_START:
            w.started = true;
            break;
        case UHID_GET_REPORT: {
            counted(w, false);
            uhid_event reply{};
            reply.type = UHID_GET_REPORT_REPLY;
            reply.u.get_report_reply.id = ev.u.get_report.id;
            const bool input = ev.u.get_report.rtype == UHID_INPUT_REPORT;
            const bool feature = ev.u.get_report.rtype == UHID_FEATURE_REPORT;
            // The reply starts with the report number itself: nothing puts it back.
            std::uint8_t data[14] = {ev.u.get_report.rnum};
            const std::size_t length = input ? 8 : 14;
            int count = -1;
            if (input) count = w.wheel.get_input_report(std::span(data, length));
            if (feature) count = w.wheel.get_feature_report(std::span(data, length));
            if (count > 0) {
                reply.u.get_report_reply.size = static_cast<__u16>(count);
                std::copy_n(data, count, reply.u.get_report_reply.data);
            } else {
                reply.u.get_report_reply.err = EIO;
            }
            send(w.fd, reply);
            break;
        }
        case UHID_SET_REPORT: {
            counted(w, true);
            uhid_event reply{};
            reply.type = UHID_SET_REPORT_REPLY;
            reply.u.set_report_reply.id = ev.u.set_report.id;
            const std::size_t size = std::min<std::size_t>(ev.u.set_report.size, UHID_DATA_MAX);
            const bool ok = ev.u.set_report.rtype == UHID_FEATURE_REPORT &&
                            w.wheel.send_feature_report(std::span(ev.u.set_report.data, size)) > 0;
            reply.u.set_report_reply.err = ok ? 0 : EIO;
            send(w.fd, reply);
            break;
        }
        case UHID_OUTPUT: {
            counted(w, false);
            const std::size_t size = std::min<std::size_t>(ev.u.output.size, UHID_DATA_MAX);
            w.wheel.write_output(std::span<const std::uint8_t>(ev.u.output.data, size));
            break;
        }
        default:
            break;
    }
}

// The hidraw node of the wheel with `serial`, once the kernel has made it.
std::string hidraw_of(const std::string &serial) {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/sys/class/hidraw", ec)) {
        std::ifstream uevent(e.path() / "device" / "uevent");
        std::string line;
        while (std::getline(uevent, line)) {
            if (line == "HID_UNIQ=" + serial) return "/dev/" + e.path().filename().string();
        }
    }
    return {};
}

// Answers the wheel's events until its stop_fd is written to.
void answer_events(VirtualWheel &w) {
    std::array<pollfd, 2> fds{{{w.fd, POLLIN, 0}, {w.stop_fd, POLLIN, 0}}};
    while (true) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) serve(w);
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    }
}

// The thread starts with SIGINT and SIGTERM blocked: they are the main thread's, to end
// its poll().
bool start_answering(VirtualWheel &w) {
    w.stop_fd = eventfd(0, EFD_CLOEXEC);
    if (w.stop_fd < 0) return false;
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    w.server = std::thread(answer_events, std::ref(w));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return true;
}

void stop_answering(VirtualWheel &w) {
    if (!w.server.joinable()) return;
    const std::uint64_t one = 1;
    (void)!write(w.stop_fd, &one, sizeof one);
    w.server.join();
    close(w.stop_fd);
    w.stop_fd = -1;
}

// Destroys the wheel's HID device. The other wheels go on answering meanwhile, on their
// own threads; this one's requests fail as the device goes.
void pull_out(VirtualWheel &w) {
    stop_answering(w);
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    send(w.fd, ev);
    close(w.fd);
    w.fd = -1;
    w.started = false;
}

bool plug_in(VirtualWheel &w, const std::string &device) {
    w.fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (w.fd < 0) return false;
    w.started = false;
    if (create(w) && start_answering(w)) return true;
    const int failure = errno;
    close(w.fd);
    w.fd = -1;
    errno = failure;
    return false;
}

// The control socket, only for its owner: made under a umask that leaves it 0600.
int listen_on(const std::string &path, std::string &error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "the control socket path is empty or too long";
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    const mode_t old = umask(0177);
    const int bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    umask(old);
    if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
        error = std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

void reply(int fd, const std::string &line) {
    const std::string text = line + "\n";
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// One control line: its reply; the wheels change only on a valid command.
std::string obey(std::string_view line, std::deque<VirtualWheel> &wheels,
                 const std::string &device) {
    const auto command = vwheel::parse_command(line);
    if (command.kind == vwheel::Command::invalid) return "error: " + command.error;
    if (command.kind == vwheel::Command::list) {
        std::string out = "ok";
        for (std::size_t i = 0; i < wheels.size(); ++i) {
            const auto &w = wheels[i];
            out += (i ? ", " : " ") + w.serial + (w.fd < 0 ? " unplugged" : " plugged");
            const std::string node = w.fd < 0 ? "" : hidraw_of(w.serial);
            if (!node.empty()) out += " " + node;
            out += " " + std::to_string(w.transfers.load()) + " transfers last command at " +
                   std::to_string(w.last_set_us.load()) + " us last transfer at " +
                   std::to_string(w.last_us.load()) + " us";
        }
        return out;
    }
    auto it = std::find_if(wheels.begin(), wheels.end(),
                           [&](const VirtualWheel &w) { return w.serial == command.serial; });
    if (it == wheels.end()) return "error: no wheel with serial number " + command.serial;
    const bool plugged = it->fd >= 0;
    if (command.kind == vwheel::Command::unplug) {
        if (!plugged) return "error: " + it->serial + " is already unplugged";
        pull_out(*it);
        return "ok " + it->serial + " unplugged";
    }
    if (plugged) return "error: " + it->serial + " is already plugged in";
    if (!plug_in(*it, device)) {
        return "error: " + it->serial + ": creating the device failed: " + std::strerror(errno);
    }
    return "ok " + it->serial + " plugged";
}

// --send: one line to a running tavo-vwheel; exit 0 when it answered "ok".
int send_line(const std::string &path, const std::string &line) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "tavo-vwheel: the control socket path is too long\n");
        return 2;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "tavo-vwheel: control socket %s: %s\n", path.c_str(),
                     std::strerror(errno));
        if (fd >= 0) close(fd);
        return 1;
    }
    constexpr int answer_within_s = 10;  // a tavo-vwheel that does not answer is given up on
    timeval limit{answer_within_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string text = line + "\n";
    std::string answer;
    bool whole = false;
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        char c;
        while (answer.size() < 4096 && read(fd, &c, 1) == 1) {
            if ((whole = c == '\n')) break;
            answer += c;
        }
    }
    close(fd);
    if (!whole) {
        std::fprintf(stderr, "tavo-vwheel: no answer to '%s' from %s within %d s\n", line.c_str(),
                     path.c_str(), answer_within_s);
        return 1;
    }
    std::printf("%s\n", answer.c_str());
    return answer.rfind("ok", 0) == 0 ? 0 : 1;
}

struct ControlClient {
    int fd;
    std::string buffer;
};

// Reads what a control client sent and answers each whole line; false: close it.
bool serve_client(ControlClient &c, std::deque<VirtualWheel> &wheels, const std::string &device) {
    char chunk[256];
    const ssize_t n = read(c.fd, chunk, sizeof chunk);
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
    c.buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = c.buffer.find('\n')) != std::string::npos) {
        const std::string line = c.buffer.substr(0, end);
        c.buffer.erase(0, end + 1);
        if (line.size() > vwheel::max_line) break;  // refused below, whole
        reply(c.fd, obey(line, wheels, device));
    }
    if (c.buffer.size() > vwheel::max_line || end != std::string::npos) {
        reply(c.fd, "error: a line longer than " + std::to_string(vwheel::max_line) +
                        " bytes; closing the connection");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Virtual filter wheels on the real HID stack, through /dev/uhid.", "tavo-vwheel"};
    std::vector<std::string> wheel_settings;
    app.add_option("--wheel", wheel_settings,
                   "one wheel, in TAVO_SIM's syntax (e.g. serial=W1,filters=7; without serial=, "
                   "wheel n is SIM-000n); repeat for more")
        ->take_all();
    std::string device = "/dev/uhid";
    app.add_option("--uhid", device, "the uhid device")->capture_default_str();
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string control = std::string(runtime && *runtime ? runtime : "/tmp") + "/tavo-vwheel-" +
                          std::to_string(getpid()) + ".sock";
    app.add_option("--control", control,
                   "the control socket (default: in $XDG_RUNTIME_DIR or /tmp)");
    std::string line;
    auto *send_option =
        app.add_option("--send", line,
                       "send LINE (list, unplug SERIAL, plug SERIAL) to the tavo-vwheel whose "
                       "--control socket is given, print its reply, and exit");
    app.set_version_flag("--version", "tavo-vwheel " + std::to_string(TAVO_VERSION_MAJOR) + "." +
                                          std::to_string(TAVO_VERSION_MINOR) + "." +
                                          std::to_string(TAVO_VERSION_PATCH));
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {  // --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // A usage error: one line naming what was wrong, exit status 2, as the other programs.
        std::fprintf(stderr, "tavo-vwheel: %s; see tavo-vwheel --help\n", e.what());
        return 2;
    }
    if (send_option->count() > 0) return send_line(control, line);

    std::string joined;
    for (std::size_t i = 0; i < wheel_settings.size(); ++i)
        joined += (i ? ";" : "") + wheel_settings[i];
    if (wheel_settings.empty()) joined = "filters=5";
    std::string error;
    auto configs = tavosim::parse_wheels(joined, error);
    if (!configs) {
        std::fprintf(stderr, "tavo-vwheel: --wheel: %s\n", error.c_str());
        return 2;
    }

    std::deque<VirtualWheel> wheels;  // (a deque: a wheel never moves, its thread holds it)
    for (const auto &c : *configs) {
        if (!c.serial_number) {
            std::fprintf(
                stderr,
                "tavo-vwheel: a virtual wheel needs a serial number (no-serial is refused)\n");
            return 2;
        }
        wheels.emplace_back(tavosim::Wheel(c), narrow(*c.serial_number));
    }
    std::string control_error;
    const int listener = listen_on(control, control_error);
    if (listener < 0) {
        std::fprintf(stderr, "tavo-vwheel: control socket %s: %s\n", control.c_str(),
                     control_error.c_str());
        return 1;
    }
    auto pull_out_all = [&wheels] {
        for (auto &w : wheels) {
            if (w.fd >= 0) pull_out(w);
        }
    };
    for (auto &w : wheels) {
        w.fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (w.fd < 0) {
            std::fprintf(stderr,
                         "tavo-vwheel: cannot open %s for writing: %s (is the uhid module "
                         "loaded, and may this user write to it?)\n",
                         device.c_str(), std::strerror(errno));
        } else if (create(w) && start_answering(w)) {
            continue;
        } else {
            std::fprintf(stderr, "tavo-vwheel: creating wheel %s failed: %s\n", w.serial.c_str(),
                         std::strerror(errno));
        }
        pull_out_all();
        unlink(control.c_str());
        return 1;
    }
    std::printf("tavo-vwheel: control socket %s\n", control.c_str());
    std::fflush(stdout);

    // No SA_RESTART: a signal must end the blocked poll() so that the wheels are
    // destroyed on the way out.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::vector<ControlClient> clients;
    bool announced = false;
    const auto begun = std::chrono::steady_clock::now();
    while (stopping == 0) {
        // The control socket and its clients (each wheel answers on its own thread).
        std::vector<pollfd> fds;
        fds.push_back({listener, POLLIN, 0});
        for (const auto &c : clients) fds.push_back({c.fd, POLLIN, 0});
        const int ready = poll(fds.data(), fds.size(), announced ? -1 : 20);
        if (ready < 0 && errno != EINTR) break;
        for (std::size_t k = clients.size(); k-- > 0 && ready > 0;) {
            if ((fds[1 + k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            if (!serve_client(clients[k], wheels, device)) {
                close(clients[k].fd);
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0 && clients.size() >= 8) {
                reply(fd, "error: too many control connections");
                close(fd);
            } else if (fd >= 0) {
                clients.push_back({fd, {}});
            }
        }
        if (!announced) {
            // Creation is asynchronous: announce once every wheel has its hidraw node.
            std::vector<std::string> nodes;
            for (const auto &w : wheels) nodes.push_back(w.started ? hidraw_of(w.serial) : "");
            if (std::none_of(nodes.begin(), nodes.end(), [](auto &s) { return s.empty(); })) {
                for (std::size_t i = 0; i < wheels.size(); ++i) {
                    std::printf("tavo-vwheel: wheel %s on %s\n", wheels[i].serial.c_str(),
                                nodes[i].c_str());
                }
                std::printf("tavo-vwheel: %zu wheel(s) ready\n", wheels.size());
                std::fflush(stdout);
                announced = true;
            } else if (std::chrono::steady_clock::now() - begun > std::chrono::seconds(10)) {
                std::fprintf(stderr,
                             "tavo-vwheel: no hidraw node appeared (is hid-generic loaded?)\n");
                break;
            }
        }
    }
    for (auto &c : clients) close(c.fd);
    close(listener);
    unlink(control.c_str());
    pull_out_all();
    std::printf("tavo-vwheel: %zu wheel(s) destroyed\n", wheels.size());
    return announced ? 0 : 1;
}
