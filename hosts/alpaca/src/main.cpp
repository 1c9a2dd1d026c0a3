// tavo-alpaca: serves the attached filter wheels as Alpaca FilterWheel devices over
// HTTP, with the management API, setup pages and UDP discovery.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>

#include "api.hpp"
#include "discovery.hpp"
#include "http_server.hpp"
#include "log_fold.hpp"
#include "plan.hpp"
#include "platform.hpp"
#include "session_wheel.hpp"
#include "settings.hpp"
#include "tavo.h"
#include "tavo/console.hpp"

namespace {

using namespace tavo::alpaca;

// The unscoped enum converts to int, so main returns these directly: 2 for a bad command line, 1
// when the HTTP addresses or the discovery port cannot be opened, 0 after a requested stop.
enum Exit : int { ok = 0, failed = 1, usage_error = 2 };

// Repeated lines are folded: a client polling a lost wheel writes one line, not 20 a second.
FoldedLog folded_log([](const std::string &line) {
    // The program's prefix is added here, so lines given to log_line carry none; the usage errors
    // in main bypass the folding and print it themselves.
    std::fprintf(stderr, "tavo-alpaca: %s\n", line.c_str());
    std::fflush(stderr);
});
// The one sink handed to the settings, devices, wheels, HTTP server and discovery, so a repeat is
// recognised whichever of them wrote it.
void log_line(const std::string &line) {
    folded_log.line(line);
}

std::string printable(std::string_view text, std::size_t limit = 200) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    // The limit counts input bytes and the dots come on top: 200 bytes stay whole, 201 give the
    // first 200 and "...".
    if (text.size() > limit) out += "...";
    return out;
}

using http::ListenAddress;
using http::parse_listen;

// What the command line sets. An empty optional or list means "not given", which lets the settings
// file or a built-in default decide.
struct Options {
    std::vector<std::string> listen;
    int keep_alive_s = static_cast<int>(http::default_keep_alive.count());
    int threads = http::default_threads;
    // Three cases: empty leaves it to the settings, 0 turns discovery off even if the settings
    // want it, anything else is the port.
    std::optional<int> discovery_port;
    // Left empty, every wheel is served and main keeps looking for new ones; with a serial given,
    // the wheels are listed only once, at the start.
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
                   "ADDRESS:PORT to serve HTTP on (repeatable; [::]:PORT is IPv6 and IPv4 "
                   "alike; default 127.0.0.1:11111, or the settings')");
    app.add_option("--keep-alive", options.keep_alive_s,
                   "seconds after which a connection with no request under way is closed (10)")
        ->check(CLI::Range(1, 3600));
    app.add_option("--threads", options.threads,
                   "threads serving every connection (2; more only for many busy clients)")
        ->check(CLI::Range(1, http::max_threads));
    app.add_option("--discovery-port", options.discovery_port,
                   "answer Alpaca discovery on this UDP port (0: never; default 32227, also "
                   "on loopback)")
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
                   "milliseconds after which a move not arrived has failed, until a motion "
                   "has completed and a time-out is learned (30000)")
        ->check(CLI::Range(100, 600000));
    // CLI11 reports --help and --version as exceptions derived from ParseError, so their handlers
    // must stay ahead of the general one, or asking for help would end as a usage error.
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
    // Not fatal: the wheels are served all the same, and the text is kept to go into ServerInfo as
    // well as the log.
    if (const auto why = platform::folder_unwritable(file.parent_path())) {
        settings_warning = "settings: cannot write " + platform::path_text(file.parent_path()) +
                           ": " + *why + "; device numbers and settings will not be kept";
        log_line(settings_warning);
    }

    std::vector<ListenAddress> listen;
    // One malformed --listen ends the start with a usage error, whereas a malformed address in the
    // settings file only falls back to the default below.
    for (const auto &text : options.listen) {
        const auto address = parse_listen(text);
        if (!address) {
            std::fprintf(stderr,
                         "tavo-alpaca: --listen %s: expected ADDRESS:PORT, for "
                         "instance 127.0.0.1:11111 or [::1]:11111\n",
                         text.c_str());
            return usage_error;
        }
        listen.push_back(*address);
    }
    // Addresses from the command line replace the one in the settings, they do not add to it.
    if (listen.empty()) {
        const auto address = parse_listen(settings.listen);
        if (!address)
            log_line("settings: listen address '" + printable(settings.listen) +
                     "' is not ADDRESS:PORT; using 127.0.0.1:11111");
        listen.push_back(address.value_or(ListenAddress{"127.0.0.1", 11111}));
    }

    // The request to stop is taken by the main thread alone: made before any thread starts.
    platform::StopRequest stop_request;

    std::mutex settings_mutex;  // the page's settings endpoint changes them too
    SessionDevices devices(settings, settings_mutex, file, log_line);
    // add_devices runs again every few seconds and may get the same notes from the plan;
    // remembering them here logs each text once per run.
    std::set<std::string> notes_given;
    const auto add_devices = [&](const std::vector<tavo::session::ListedWheel> &listed) {
        // Held for the whole pass, so the plan, the settings it is based on and the saved file
        // agree. The mutex is not recursive: nothing called from here on may lock it again on this
        // thread.
        std::lock_guard settings_lock(settings_mutex);
        std::vector<ListedSerial> serials;
        for (const auto &w : listed) serials.push_back({w.serial, w.has_serial});
        // Every device in the plan is created and added below, so the plan has to know which
        // serials are served already.
        const auto served = devices.serials();
        const auto plan = plan_devices(
            serials, options.wheels, std::set<std::string>(served.begin(), served.end()), settings);
        for (const auto &note : plan.notes)
            if (notes_given.insert(note).second) log_line(note);
        for (const auto &planned : plan.devices) {
            // at() throws for an unknown serial: this relies on plan_devices leaving an entry in
            // settings.wheels for each device it plans.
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
        // A missing file is written even when the plan changed nothing, which covers the first run
        // and a file deleted while the server runs. A failed save is only logged and the wheels
        // stay served.
        if (plan.settings_changed || !std::filesystem::exists(file)) {
            if (const auto error = save_settings(file, settings)) log_line("settings: " + *error);
        }
    };
    add_devices(tavo::session::list_wheels());

    ServerInfo info;
    info.version = version;
    info.location = settings.location;
    // The machine's own names, by which a browser on the network may reach the page.
    if (const auto hostname = platform::host_name(); !hostname.empty()) {
        // This assignment replaces the list, so the other names are appended after it. A host
        // "obs" gives "obs" and "obs.local", then its canonical name if that differs.
        info.host_names = {hostname, hostname + ".local"};
        if (const auto full = net::canonical_name(hostname); !full.empty() && full != hostname)
            info.host_names.push_back(full);
    }
    for (const auto &name : options.allowed_hosts) info.host_names.push_back(name);
    info.settings_warning = settings_warning;
    Api api(devices, info);

    // Every request goes to the request layer; the failures (and, verbose, all) are logged.
    const auto handler = [&](const Request &request, std::string_view target,
                             const std::string &peer) {
        // Runs on the server's threads, not the main one, and uses main's locals by reference;
        // server is declared after them and so is destroyed, and stopped, before them.
        Response response = api.handle(request);
        // Alpaca reports a device's error in the body of a reply with status 200, so the status
        // alone would miss those failures.
        if (response.status >= 400 || response.error_number != 0 || options.verbose) {
            // The transaction ID is dropped before the text is cut to its limit, so repeats of one
            // request give identical lines and can be folded.
            std::string line = peer + " " + printable(request.method, 16) + " " +
                               printable(logged_target(target)) + " -> " +
                               std::to_string(response.status);
            if (response.error_number != 0) {
                char number[16];
                // The cast prints the bit pattern: 1031 becomes "0x407", and a negative number
                // shows as its two's complement.
                std::snprintf(number, sizeof number, "0x%X",
                              static_cast<unsigned>(response.error_number));
                line += " error " + std::string(number);
            }
            if (!response.reason.empty()) line += ": " + printable(response.reason);
            log_line(line);
        }
        return response;
    };
    http::Server server(handler, log_line,
                        {std::chrono::seconds(options.keep_alive_s), options.threads});
    // The devices were added before this point, so an early return takes them down in the same
    // order as the normal end.
    if (const auto error = server.listen(listen)) {
        log_line(*error);
        devices.clear();
        exit_tavo();
        return failed;
    }
    // These hold the ports really bound, so with port 0 asked for, discovery and the logged URLs
    // still give the right one.
    const auto &endpoints = server.endpoints();

    Discovery discovery;
    // From here on 0 stands for "no discovery", whether chosen by option or by settings.
    int discovery_port = 0;
    if (options.discovery_port)
        discovery_port = *options.discovery_port;
    else if (settings.discovery)  // (on loopback too: a program on this machine finds it)
        discovery_port = 32227;
    if (discovery_port != 0) {
        // Answered only where HTTP is reached: its families and addresses, each with its
        // port. ("::" takes IPv4 too unless an IPv4 address is listed as well.)
        bool any_v4 = false;
        // The addresses are numeric, so a colon tells IPv6 from IPv4.
        for (const auto &endpoint : endpoints)
            any_v4 = any_v4 || endpoint.address.find(':') == std::string::npos;
        std::vector<HttpEndpoint> reached;
        for (const auto &endpoint : endpoints)
            reached.push_back({endpoint.address, endpoint.port, any_v4});
        if (const auto error = discovery.open(discovery_port, reached, log_line)) {
            log_line("cannot answer discovery: " + *error);
            devices.clear();
            exit_tavo();
            return failed;
        }
        discovery.start();
    }

    // Discovery may already be answering, but the listeners have been bound since listen(), so a
    // client that connects early waits in the backlog instead of being refused.
    server.start();
    std::string urls;
    for (const auto &endpoint : endpoints) {
        const bool v6 = endpoint.address.find(':') != std::string::npos;
        urls += (urls.empty() ? "http://" : ", http://") +
                (v6 ? "[" + endpoint.address + "]" : endpoint.address) + ":" +
                std::to_string(endpoint.port);
    }
    log_line("serving " + std::to_string(devices.list().size()) + " filter wheel(s) on " + urls +
             (discovery_port ? ", discovery on UDP port " + std::to_string(discovery_port)
                             : ", no discovery"));

    // Wait for SIGINT or SIGTERM (Ctrl+C, Ctrl+Break or the console closing on
    // Windows); meanwhile pick up wheels plugged in later.
    auto next_look = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        // The wait is also the loop's pause: without a stop request it returns nothing after a
        // second, which sets the pace of the work below.
        if (const auto why = stop_request.wait(std::chrono::seconds(1))) {
            log_line("stopping on " + *why);
            break;
        }
        // Without this, the count of repeats would stay unwritten for as long as no different line
        // came.
        folded_log.flush();
        if (options.wheels.empty() && std::chrono::steady_clock::now() >= next_look) {
            add_devices(tavo::session::list_wheels());
            // Counted from the end of the listing, so a slow one still leaves five seconds before
            // the next.
            next_look = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        }
    }
    // The order matters: stop() joins the threads, so no request is still using the devices when
    // they are cleared, and exit_tavo() comes last, once the wheels have been let go.
    server.stop();
    // Reached with discovery turned off too, so stop() has to accept a Discovery that was never
    // opened.
    discovery.stop();
    devices.clear();
    exit_tavo();
    return ok;
}
