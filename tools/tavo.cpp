// tavo: see and drive filter wheels from the shell, through the library's public
// interface only. Built twice from this source: `tavo` on the real HID stack and
// `tavo-sim` on the simulated wheels of libtavo-sim.a.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tavo.h"
#include "tavo/console.hpp"
#include "tavo/session.hpp"
#include "tavo/words.hpp"

namespace tavo::tool {
// The program's own name (tavo or tavo-sim), in its usage and its messages: the one part
// that differs between the two programs (tool_name.cpp).
extern const char *const program;
// Sets up what this program's wheels need before the first is seen (tool_name.cpp).
void prepare_wheels();
}  // namespace tavo::tool

namespace {

using nlohmann::json;

// Exit codes, distinct for each kind of outcome (documented in tavo(1)).
enum Exit : int { ok = 0, operation_failed = 1, usage_error = 2, no_wheel = 3, not_arrived = 4 };

using tavo::tool::program;

volatile std::sig_atomic_t interrupted = 0;
extern "C" void on_interrupt(int) {
    interrupted = 1;
}

namespace session = tavo::session;
using tavo::session::Call;
using tavo::session::from_utf8;
using tavo::session::step_words;
using tavo::session::to_utf8;

std::string serial_text(const wchar_t *serial) {
    return serial ? to_utf8(serial) : "(no serial)";
}

// One line on stderr naming the wheel and the step that failed.
int fail(const std::string &wheel, const std::string &what, int exit_code = operation_failed) {
    std::cerr << program << ": wheel " << wheel << ": " << what << "\n";
    return exit_code;
}

struct Options {
    std::optional<std::string> serial;  // unset: the first wheel listed
    bool json = false;
    std::string slot;  // as typed: checked by the command, which knows the filter count
    bool no_wait = false;
    std::optional<double> timeout_s;  // unset: the session's own time-out
    std::string letter;
    unsigned interval_ms = 250;
    unsigned count = 0;
};

// An open wheel for the length of one command; closing it also releases the HID layer.
class Wheel {
  public:
    Wheel(tavo_device *handle, std::string label) : handle_(handle), label_(std::move(label)) {}
    Wheel(const Wheel &) = delete;
    Wheel &operator=(const Wheel &) = delete;
    ~Wheel() {
        close_tavo(handle_);
        exit_tavo();
    }
    const tavo_device *handle() const { return handle_; }
    const std::string &label() const { return label_; }

  private:
    tavo_device *handle_;
    std::string label_;
};

int no_wheel_found(const Options &options) {
    std::cerr << program << ": no wheel found"
              << (options.serial ? " with serial number " + *options.serial : std::string())
              << "\n";
    return no_wheel;
}

// Finds the wheel that --serial names (or the first one listed) and opens it.
std::optional<Wheel> open_wheel(const Options &options, int &exit_code) {
    wheel_info *list = enumerate_wheels();
    const wheel_info *chosen = nullptr;
    // (main() has refused a serial number that is not UTF-8.)
    const std::optional<std::wstring> wanted =
        options.serial ? from_utf8(*options.serial) : std::nullopt;
    for (const wheel_info *w = list; w != nullptr && chosen == nullptr; w = w->next) {
        if (!wanted || (w->serial_number != nullptr && *wanted == w->serial_number)) chosen = w;
    }
    if (chosen == nullptr) {
        wheels_free_enumeration(list);
        exit_tavo();
        exit_code = no_wheel_found(options);
        return std::nullopt;
    }
    const std::string label = serial_text(chosen->serial_number);
    tavo_device *handle = open_tavo(chosen->vendor_id, chosen->product_id, chosen->serial_number);
    wheels_free_enumeration(list);
    if (handle == nullptr) {
        exit_tavo();
        exit_code = fail(label, "could not be opened (is it in use, or does it need a udev rule?)");
        return std::nullopt;
    }
    return std::optional<Wheel>(std::in_place, handle, label);
}

void print(const Options &options, const json &j, const std::string &text) {
    if (options.json) {
        std::cout << j.dump() << "\n";
    } else {
        std::cout << text;
    }
    std::cout.flush();
}

// The wheel's version as one number: 100 x major + 10 x minor + revision.
int version_number(const tavo_description &d) {
    return 100 * d.version_major + 10 * d.version_minor + d.version_revision;
}

std::string description_failure(int code) {
    return step_words(Call::description, code);
}

int command_list(const Options &options) {
    wheel_info *list = enumerate_wheels();
    json j = json::array();
    std::string text;
    char ids[32];
    for (const wheel_info *w = list; w != nullptr; w = w->next) {
        j.push_back({{"serial", w->serial_number ? json(to_utf8(w->serial_number)) : json(nullptr)},
                     {"vendor_id", w->vendor_id},
                     {"product_id", w->product_id}});
        std::snprintf(ids, sizeof ids, "%04x:%04x", w->vendor_id, w->product_id);
        text += serial_text(w->serial_number) + "  " + ids + "\n";
    }
    wheels_free_enumeration(list);
    exit_tavo();
    if (j.empty() && !options.json) {
        return no_wheel_found(options);
    }
    print(options, j, text);
    return j.empty() ? no_wheel : ok;
}

int command_info(const Options &options, const Wheel &wheel) {
    tavo_description d;
    const int code = get_tavo_description(wheel.handle(), &d);
    if (code != 0) return fail(wheel.label(), "info: " + description_failure(code));
    const int number = version_number(d);
    const std::string version = std::to_string(d.version_major) + "." +
                                std::to_string(d.version_minor) + "." +
                                std::to_string(d.version_revision);
    json j = {{"serial", wheel.label()},
              {"version",
               {{"major", d.version_major},
                {"minor", d.version_minor},
                {"revision", d.version_revision}}},
              {"version_number", number},
              {"filter_count", d.filter_count},
              {"byte5", d.byte5_char},
              {"byte6", d.byte6_value}};
    char bytes[64];
    std::snprintf(bytes, sizeof bytes, "byte 5    0x%02x\nbyte 6    0x%02x\n", d.byte5_char,
                  d.byte6_value);
    print(options, j,
          "serial    " + wheel.label() + "\nversion   " + version + " (version number " +
              std::to_string(number) + ")\nfilters   " + std::to_string(d.filter_count) + "\n" +
              bytes);
    return ok;
}

json status_json(const tavo_status &s) {
    return {{"position", s.position},
            {"flag_1", s.flag_1 != 0},
            {"flag_2", s.flag_2 != 0},
            {"flag_3", s.flag_3 != 0},
            {"byte5", s.byte5_value}};
}

std::string status_text(const tavo_status &s) {
    return "position " + std::to_string(s.position) + "  flags " + std::to_string(s.flag_1) + " " +
           std::to_string(s.flag_2) + " " + std::to_string(s.flag_3) + "  byte 5 " +
           std::to_string(s.byte5_value) + "\n";
}

int status_failure(const Wheel &wheel, int code) {
    return fail(wheel.label(), "status: " + step_words(Call::status, code));
}

int command_status(const Options &options, const Wheel &wheel) {
    tavo_status s;
    const int code = get_tavo_status(wheel.handle(), &s);
    if (code != 0) return status_failure(wheel, code);
    print(options, status_json(s), status_text(s));
    return ok;
}

int command_watch(const Options &options, const Wheel &wheel) {
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    const auto start = std::chrono::steady_clock::now();
    std::optional<json> last;
    unsigned polls = 0;
    while (interrupted == 0) {
        tavo_status s;
        const int code = get_tavo_status(wheel.handle(), &s);
        if (code != 0) return status_failure(wheel, code);
        json j = status_json(s);
        if (!last || *last != j) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
            j["ms"] = ms;
            print(options, j, std::to_string(ms) + " ms  " + status_text(s));
            j.erase("ms");
            last = j;
        }
        // --count counts polls, so that a wheel that stands still ends the watch too.
        if (++polls == options.count) break;
        for (unsigned waited = 0; waited < options.interval_ms && interrupted == 0; waited += 10) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min(10u, options.interval_ms - waited)));
        }
    }
    return ok;
}

// A usage error: one line, with the hint to the help.
int usage(const std::string &what) {
    std::cerr << program << ": " << what << "; see " << program << " --help\n";
    return usage_error;
}

std::string serial_or_none(const session::WheelFacts &facts) {
    return facts.has_serial ? facts.serial : std::string("(no serial)");
}

// A slot as typed: decimal digits only (the session checks it against the wheel).
std::optional<int> parse_slot(const std::string &text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    int slot = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        slot = slot * 10 + (c - '0');
    }
    return slot;
}

// The wheel's result byte means what the wheel says it means; code 3 is how a wheel in
// error refuses, which `clear` undoes.
std::string refusal_words(int code) {
    return "the wheel refused with code " + std::to_string(code) +
           (code == 3
                ? std::string(" (an earlier error not cleared?): run \"") + program + " clear\""
                : std::string());
}

// The exit code for a session's failure.
int exit_code_of(const session::Result &result) {
    switch (result.failure) {
        case session::Failure::none:
            return ok;
        case session::Failure::not_found:
            return no_wheel;
        case session::Failure::timeout:
            return not_arrived;
        default:
            return operation_failed;
    }
}

// One line for a session's failure; a refusal by the wheel in the tool's own words (with
// the fix), after `refused`, the wheel and the step ("wheel W1: moving to slot 3").
int session_failure(const session::Result &result, const std::string &refused = {}) {
    std::cerr << program << ": "
              << (result.failure == session::Failure::wheel
                      ? refused + ": " + refusal_words(result.code)
                      : result.message)
              << "\n";
    return exit_code_of(result);
}

// Ticks the session until its motion has finished, at most `bound` from now.
session::Snapshot wait_for_motion(session::Session &wheel, session::Milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        const auto next = wheel.tick();
        session::Snapshot now = wheel.snapshot();
        if (!now.moving() || std::chrono::steady_clock::now() >= deadline) return now;
        std::this_thread::sleep_until(std::min(next, deadline));
    }
}

// home, and move N: the session opens the wheel, sends the command and (unless
// --no-wait) follows the motion by its rule: the target on two polls in a row, within
// the time-out. The output names where the wheel stands: "at 3 (FilterA3)".
int command_motion(const Options &options, session::MotionKind kind) {
    session::Settings settings;
    if (options.serial) settings.serial = *options.serial;
    if (options.timeout_s) {
        settings.motion_timeout = session::Milliseconds(std::llround(*options.timeout_s * 1000));
    }
    int target = 1;
    if (kind == session::MotionKind::move) {
        const auto slot = parse_slot(options.slot);
        if (!slot) return usage(std::string("move: \"") + options.slot + "\" is not a slot number");
        target = *slot;
    }
    const std::string what = session::motion_words(kind, target);
    session::Session wheel(settings);
    if (const auto opened = wheel.connect();
        wheel.snapshot().connection != session::Connection::connected) {
        if (opened.failure == session::Failure::not_found) return no_wheel_found(options);
        return session_failure(opened);
    }
    const std::string label = "wheel " + serial_or_none(*wheel.snapshot().wheel);
    const session::Result started =
        kind == session::MotionKind::move ? wheel.move(target) : wheel.home();
    if (!started) return session_failure(started, label + ": " + what);
    if (options.no_wait) {
        print(options, {{"position", target}, {"result", 0}, {"arrived", false}},
              what + ": accepted\n");
        return ok;
    }
    // The session fails the motion at its time-out; the bound here only keeps the loop
    // finite should its clock and ours disagree.
    const auto timeout = wheel.snapshot().motion_timeout;
    const session::Snapshot end = wait_for_motion(wheel, timeout + session::Milliseconds(5000));
    if (end.moving()) {
        std::cerr << program << ": " << label << ": " << what
                  << ": not complete after the time-out\n";
        return not_arrived;
    }
    if (!end.last_motion) return session_failure(end.last_motion);
    const std::string filter = end.wheel->filter_label(target);
    print(options, {{"position", target}, {"filter", filter}, {"result", 0}, {"arrived", true}},
          "at " + std::to_string(target) + " (" + filter + ")\n");
    return ok;
}

int command_clear(const Options &options, const Wheel &wheel) {
    if (const int code = clear_error_tavo(wheel.handle()); code != 0) {
        return fail(wheel.label(), "clear: " + step_words(Call::clear_error, code));
    }
    print(options, {{"result", 0}}, "clear: done\n");
    return ok;
}

// The slots that hold names: up to the last non-empty one. Unfilled slots are all
// zero and come last; an empty name between two others is kept.
std::size_t named_slots(const name_slot *table, std::size_t slots) {
    while (slots > 0 && table[slots - 1].name[0] == 0) --slots;
    return slots;
}

json names_json(const name_slot *table, std::size_t slots) {
    json names = json::array();
    for (std::size_t k = 0; k < named_slots(table, slots); ++k) {
        names.push_back(std::string(table[k].name));
    }
    return names;
}

int command_names(const Options &options, const Wheel &wheel) {
    name_slot table[TAVO_WHEEL_NAME_SLOTS];
    const int code = read_wheel_names_tavo(wheel.handle(), table);
    if (code != 0) return fail(wheel.label(), "names: " + step_words(Call::wheel_names, code));
    json j = json::object();
    std::string text;
    for (std::size_t k = 0; k < named_slots(table, TAVO_WHEEL_NAME_SLOTS); ++k) {
        const std::string letter(1, static_cast<char>('A' + k));
        j[letter] = std::string(table[k].name);
        text += letter + "  " + table[k].name + "\n";
    }
    print(options, j, text);
    return ok;
}

int command_filters(const Options &options, const Wheel &wheel) {
    const char letter = options.letter[0];
    const std::string step = "filters " + options.letter;
    name_slot table[TAVO_FILTER_NAME_SLOTS];
    const int code = read_filter_names_tavo(wheel.handle(), letter, table);
    if (code == -2) {
        tavo_description d;
        const int read = get_tavo_description(wheel.handle(), &d);
        if (read != 0) return fail(wheel.label(), step + ": " + description_failure(read));
        if (letter < 'A' || letter > 'K') {
            return fail(wheel.label(),
                        step + ": letter " + options.letter + " is not a wheel letter (A to K)");
        }
        return fail(wheel.label(),
                    step + ": letters I to K need a version number above 100, this wheel has " +
                        std::to_string(version_number(d)));
    }
    if (code != 0) return fail(wheel.label(), step + ": " + step_words(Call::filter_names, code));
    const json names = names_json(table, TAVO_FILTER_NAME_SLOTS);
    std::string text;
    for (std::size_t k = 0; k < names.size(); ++k) {
        text += std::to_string(k + 1) + "  " + names[k].get<std::string>() + "\n";
    }
    print(options, {{"letter", options.letter}, {"names", names}}, text);
    return ok;
}

// The first word that is neither an option nor an option's value, when it names no
// command: CLI11 itself only says that a command is required.
std::optional<std::string> unknown_command(const CLI::App &app, int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view word(argv[i]);
        if (word == "--serial") {
            ++i;
        } else if (!word.empty() && word[0] != '-') {
            if (app.get_subcommands([&](const CLI::App *c) { return c->get_name() == word; })
                    .empty()) {
                return std::string(word);
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The first word that looks like an option but is none of the program's or its commands'
// (a negative number is a value, and "--" ends the options).
std::optional<std::string> unknown_option(const CLI::App &app, int argc, char **argv) {
    const auto known = [&](const std::string &name) {
        if (app.get_option_no_throw(name) != nullptr) return true;
        return !app.get_subcommands(
                       [&](const CLI::App *c) { return c->get_option_no_throw(name) != nullptr; })
                    .empty();
    };
    for (int i = 1; i < argc; ++i) {
        const std::string word(argv[i]);
        if (word == "--") return std::nullopt;
        if (word.size() < 2 || word[0] != '-' || (word[1] >= '0' && word[1] <= '9')) continue;
        const std::string name = word.substr(0, word.find('='));
        if (!known(name)) return name;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char **argv) {
    tavo::tool::prepare_wheels();
    const tavo::session::Utf8Console console(argc, argv);
    CLI::App app{"See and drive motorised filter wheels over USB HID.", program};
    app.set_version_flag("--version", std::string(program) + " " +
                                          std::to_string(TAVO_VERSION_MAJOR) + "." +
                                          std::to_string(TAVO_VERSION_MINOR) + "." +
                                          std::to_string(TAVO_VERSION_PATCH));
    app.require_subcommand(1);
    app.fallthrough();  // --serial and --json may also follow the command
    Options options;
    app.add_option("--serial", options.serial,
                   "serial number of the wheel (default: the first one listed)");
    app.add_flag("--json", options.json, "print machine-readable JSON");

    auto *list = app.add_subcommand("list", "list the attached wheels");
    auto *info = app.add_subcommand("info", "show the wheel's description");
    auto *status = app.add_subcommand("status", "show the wheel's status");
    auto *home = app.add_subcommand("home", "home the wheel and wait until it is at slot 1");
    auto *move = app.add_subcommand("move", "move the wheel to a slot and wait until it is there");
    move->add_option("slot", options.slot, "slot number, 1 to the filter count")->required();
    for (auto *motion : {home, move}) {
        motion->add_flag("--no-wait", options.no_wait,
                         "return once the wheel has accepted the command");
        motion
            ->add_option("--timeout", options.timeout_s,
                         "seconds to wait for the wheel (default: the session's, 30)")
            ->check(CLI::Range(0.1, 3600.0));
    }
    auto *clear = app.add_subcommand("clear", "clear the wheel's error");
    auto *names = app.add_subcommand("names", "show the wheel names");
    auto *filters = app.add_subcommand("filters", "show the filter names of one wheel letter");
    filters->add_option("letter", options.letter, "wheel letter, A to K")
        ->required()
        ->check([](const std::string &s) {
            return s.size() == 1 ? std::string() : "a letter is one character";
        });
    auto *watch = app.add_subcommand("watch", "print the status each time it changes");
    watch->add_option("--interval", options.interval_ms, "milliseconds between polls")
        ->capture_default_str()
        ->check(CLI::Range(1, 60000));
    watch->add_option("--count", options.count,
                      "stop after this many polls (default: until interrupted)");

    // An empty serial number is what a script passes from an unset variable: refuse it
    // rather than take whichever wheel is listed first. Only leaving --serial out does.
    // (CLI11 would take the argument after "--serial=" as its value.)
    const auto empty_serial = [] {
        return usage(
            "--serial: the serial number is empty; leave --serial out to take the first "
            "wheel");
    };
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--serial=") return empty_serial();
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        if (const auto unknown = unknown_option(app, argc, argv)) {
            return usage("unknown option \"" + *unknown + "\"");
        }
        if (const auto unknown = unknown_command(app, argc, argv)) {
            return usage("unknown command \"" + *unknown + "\"");
        }
        return usage(e.what());
    }
    if (options.serial && options.serial->empty()) return empty_serial();

    if (list->parsed()) return command_list(options);
    if (options.serial && !from_utf8(*options.serial)) {
        return fail(*options.serial, "the serial number is not valid UTF-8", usage_error);
    }
    if (home->parsed()) return command_motion(options, session::MotionKind::home);
    if (move->parsed()) return command_motion(options, session::MotionKind::move);
    int exit_code = ok;
    auto wheel = open_wheel(options, exit_code);
    if (!wheel) return exit_code;
    if (info->parsed()) return command_info(options, *wheel);
    if (status->parsed()) return command_status(options, *wheel);
    if (clear->parsed()) return command_clear(options, *wheel);
    if (names->parsed()) return command_names(options, *wheel);
    if (filters->parsed()) return command_filters(options, *wheel);
    if (watch->parsed()) return command_watch(options, *wheel);
    return usage_error;
}
