// tavo-alpaca: serves the attached filter wheels as Alpaca FilterWheel devices over
// HTTP, with the management API, setup pages and UDP discovery.
#include <httplib.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "api.hpp"
#include "discovery.hpp"
#include "http_setup.hpp"
#include "log_fold.hpp"
#include "plan.hpp"
#include "platform.hpp"
#include "session_wheel.hpp"
#include "settings.hpp"
#include "tavo.h"
#include "tavo/console.hpp"

namespace {

using namespace tavo::alpaca;

enum Exit : int { ok = 0, failed = 1, usage_error = 2 };

// Repeated lines are folded: a client polling a lost wheel writes one line, not 20 a second.
FoldedLog folded_log([](const std::string &line) {
    std::fprintf(stderr, "tavo-alpaca: %s\n", line.c_str());
    std::fflush(stderr);
});
void log_line(const std::string &line) {
    folded_log.line(line);
}

std::string printable(std::string_view text, std::size_t limit = 200) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    if (text.size() > limit) out += "...";
    return out;
}

// Whether a header is one of the Sec-Fetch-* that only browsers send.
bool fetch_metadata(std::string_view name) {
    constexpr std::string_view prefix = "sec-fetch-";
    if (name.size() <= prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
    return true;
}

struct ListenAddress {
    std::string host;
    int port = 0;
};

// "HOST:PORT" or "[IPv6]:PORT"; port 0 takes any free port.
std::optional<ListenAddress> parse_listen(const std::string &text) {
    ListenAddress out;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) return std::nullopt;
        out.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) return std::nullopt;
        out.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (out.host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    out.port = std::stoi(port);
    if (out.port > 65535) return std::nullopt;
    return out;
}

bool is_loopback(const std::string &host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// What the request layer said about the request this thread just answered, for the log.
thread_local struct {
    bool set = false;
    int error = 0;
    std::string reason;
} last_answer;

struct Options {
    std::string listen;
    std::optional<int> discovery_port;
    std::vector<std::string> wheels;
    std::optional<std::string> state_dir;
    bool verbose = false;
    std::optional<int> motion_timeout_ms;
    std::vector<std::string> allowed_hosts;
};

}  // namespace

int main(int argc, char **argv) {
    const tavo::session::Utf8Console console(argc, argv);
    const std::string version = std::to_string(TAVO_VERSION_MAJOR) + "." +
                                std::to_string(TAVO_VERSION_MINOR) + "." +
                                std::to_string(TAVO_VERSION_PATCH);
    Options options;
    CLI::App app{"Serve motorised filter wheels as Alpaca FilterWheel devices over HTTP.",
                 "tavo-alpaca"};
    app.set_version_flag("--version", "tavo-alpaca " + version);
    app.add_option("--listen", options.listen,
                   "ADDRESS:PORT to serve HTTP on (default 127.0.0.1:11111, or the settings')");
    app.add_option("--discovery-port", options.discovery_port,
                   "answer Alpaca discovery on this UDP port (0: never; default 32227 when "
                   "listening beyond loopback)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--wheel", options.wheels,
                   "serve the wheel with this serial number (repeatable; default: every wheel)");
    app.add_option("--state", options.state_dir,
                   "folder of the settings file (default $XDG_CONFIG_HOME/tavo or ~/.config/tavo; "
                   "on Windows %LOCALAPPDATA%\\tavo)");
    app.add_option("--allow-host", options.allowed_hosts,
                   "a further name browsers may reach the page by (repeatable; besides addresses, "
                   "the machine's names, single-label names and .local .lan .home .home.arpa "
                   ".internal .localdomain)");
    app.add_flag("--verbose", options.verbose, "log every request and every status change");
    app.add_option("--motion-timeout", options.motion_timeout_ms,
                   "milliseconds after which a move that has not arrived has failed (30000)")
        ->check(CLI::Range(100, 600000));
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "tavo-alpaca: %s\nRun with --help for usage.\n", e.what());
        return usage_error;
    }
    for (const auto &serial : options.wheels) {
        if (serial.empty()) {
            std::fprintf(stderr, "tavo-alpaca: --wheel needs a serial number\n");
            return usage_error;
        }
    }

    const auto file = settings_file(options.state_dir);
    ServerSettings settings = load_settings(file, log_line);
    std::string settings_warning;
    if (const auto why = platform::folder_unwritable(file.parent_path())) {
        settings_warning = "settings: cannot write " + platform::path_text(file.parent_path()) +
                           ": " + *why + "; device numbers and settings will not be kept";
        log_line(settings_warning);
    }

    std::optional<ListenAddress> listen;
    if (!options.listen.empty()) {
        listen = parse_listen(options.listen);
        if (!listen) {
            std::fprintf(stderr,
                         "tavo-alpaca: --listen %s: expected ADDRESS:PORT, for "
                         "instance 127.0.0.1:11111 or [::1]:11111\n",
                         options.listen.c_str());
            return usage_error;
        }
    } else {
        listen = parse_listen(settings.listen);
        if (!listen) {
            log_line("settings: listen address '" + printable(settings.listen) +
                     "' is not ADDRESS:PORT; using 127.0.0.1:11111");
            listen = ListenAddress{"127.0.0.1", 11111};
        }
    }

    // The request to stop is taken by the main thread alone: made before any thread starts.
    platform::StopRequest stop_request;

    std::mutex settings_mutex;  // the page's settings endpoint changes them too
    SessionDevices devices(settings, settings_mutex, file, log_line);
    std::set<std::string> notes_given;
    const auto add_devices = [&](const std::vector<tavo::session::ListedWheel> &listed) {
        std::lock_guard settings_lock(settings_mutex);
        std::vector<ListedSerial> serials;
        for (const auto &w : listed) serials.push_back({w.serial, w.has_serial});
        const auto served = devices.serials();
        const auto plan = plan_devices(
            serials, options.wheels, std::set<std::string>(served.begin(), served.end()), settings);
        for (const auto &note : plan.notes)
            if (notes_given.insert(note).second) log_line(note);
        for (const auto &planned : plan.devices) {
            const auto &ws = settings.wheels.at(planned.serial);
            tavo::session::Settings session_settings;
            session_settings.serial = planned.serial;
            session_settings.letter = ws.letter;
            if (options.motion_timeout_ms)
                session_settings.motion_timeout =
                    std::chrono::milliseconds(*options.motion_timeout_ms);
            auto wheel = std::make_shared<SessionWheel>(
                planned.number, planned.serial, planned.has_serial, session_settings,
                ws.focus_offsets, log_line, options.verbose);
            devices.add({planned.number, wheel->name(), ws.unique_id, wheel}, planned.serial);
            log_line("filterwheel " + std::to_string(planned.number) + ": " + wheel->name());
        }
        if (plan.settings_changed || !std::filesystem::exists(file)) {
            if (const auto error = save_settings(file, settings)) log_line("settings: " + *error);
        }
    };
    add_devices(tavo::session::list_wheels());

    ServerInfo info;
    info.version = version;
    info.location = settings.location;
    // The machine's own names, by which a browser on the network may reach the page.
    if (const auto hostname = platform::host_name(); !hostname.empty())
        info.host_names = {hostname, hostname + ".local"};
    for (const auto &name : options.allowed_hosts) info.host_names.push_back(name);
    info.settings_warning = settings_warning;
    Api api(devices, info);

    httplib::Server server;
    set_up_http(server);
    // Every path and verb goes to the request layer (the body is read by then).
    const auto handler = [&](const httplib::Request &req, httplib::Response &res) {
        Request request;
        request.method = req.method;
        request.path = req.path;
        if (const auto mark = req.target.find('?'); mark != std::string::npos)
            request.query = req.target.substr(mark + 1);
        request.body = req.body;
        if (req.has_header("Origin")) request.origin = req.get_header_value("Origin");
        request.host = req.get_header_value("Host");
        request.fetch_site = req.get_header_value("Sec-Fetch-Site");
        for (const auto &[name, value] : req.headers)
            request.fetch_metadata |= fetch_metadata(name);
        const Response response = api.handle(request);
        res.status = response.status;
        for (const auto &[name, value] : response.headers) res.set_header(name, value);
        res.set_content(response.body, response.content_type);
        last_answer.set = true;
        last_answer.error = response.error_number;
        last_answer.reason = response.reason;
    };
    server.Get(".*", handler);
    server.Put(".*", handler);
    server.Post(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);
    server.Options(".*", handler);
    server.set_logger([&](const httplib::Request &req, const httplib::Response &res) {
        const bool bad = res.status >= 400 || (last_answer.set && last_answer.error != 0);
        if (bad || options.verbose) {
            std::string line = req.remote_addr + " " + printable(req.method, 16) + " " +
                               printable(logged_target(req.target)) + " -> " +
                               std::to_string(res.status);
            if (last_answer.set && last_answer.error != 0) {
                char number[16];
                std::snprintf(number, sizeof number, "0x%X",
                              static_cast<unsigned>(last_answer.error));
                line += " error " + std::string(number);
            }
            if (last_answer.set && !last_answer.reason.empty())
                line += ": " + printable(last_answer.reason);
            log_line(line);
        }
        last_answer.set = false;
    });

    int port = listen->port;
    if (port == 0) {
        port = server.bind_to_any_port(listen->host);
        if (port < 0) port = 0;
    } else if (!server.bind_to_port(listen->host, port)) {
        port = 0;
    }
    if (port == 0) {
        log_line("cannot listen on " + listen->host + ":" + std::to_string(listen->port));
        devices.clear();
        exit_tavo();
        return failed;
    }

    Discovery discovery;
    int discovery_port = 0;
    if (options.discovery_port)
        discovery_port = *options.discovery_port;
    else if (settings.discovery && !is_loopback(listen->host))
        discovery_port = 32227;
    if (discovery_port != 0) {
        if (const auto error = discovery.open(discovery_port, port, listen->host, log_line)) {
            log_line("cannot answer discovery: " + *error);
            devices.clear();
            exit_tavo();
            return failed;
        }
        discovery.start();
    }

    std::atomic<bool> http_ended{false};
    std::thread http([&] {
        server.listen_after_bind();
        http_ended = true;
    });
    // stop() does nothing to a server that has not started: wait until it runs.
    while (!server.is_running() && !http_ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool v6 = listen->host.find(':') != std::string::npos;
    log_line("serving " + std::to_string(devices.list().size()) + " filter wheel(s) on http://" +
             (v6 ? "[" + listen->host + "]" : listen->host) + ":" + std::to_string(port) +
             (discovery_port ? ", discovery on UDP port " + std::to_string(discovery_port)
                             : ", no discovery"));

    // Wait for SIGINT or SIGTERM (Ctrl+C, Ctrl+Break or the console closing on
    // Windows); meanwhile pick up wheels plugged in later.
    auto next_look = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        if (const auto why = stop_request.wait(std::chrono::seconds(1))) {
            log_line("stopping on " + *why);
            break;
        }
        folded_log.flush();
        if (http_ended) {
            log_line("the HTTP server stopped");
            break;
        }
        if (options.wheels.empty() && std::chrono::steady_clock::now() >= next_look) {
            add_devices(tavo::session::list_wheels());
            next_look = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        }
    }
    server.stop();
    http.join();
    discovery.stop();
    devices.clear();
    exit_tavo();
    return ok;
}
