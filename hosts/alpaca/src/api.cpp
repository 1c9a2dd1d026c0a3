#include "api.hpp"

#include <algorithm>

#include <chrono>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <variant>

#include "platform.hpp"
#include "tavo.h"

namespace tavo::alpaca {
namespace {

using nlohmann::json;
using Form = std::vector<std::pair<std::string, std::string>>;

constexpr int interface_version = 3;

Response text(int status, std::string reason) {
    Response r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = reason + "\n";
    r.reason = std::move(reason);
    return r;
}

// Bytes of outside input quoted in a reason: printable ASCII only, and not too long.
std::string shown(std::string_view text) {
    std::string out = "'";
    for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    if (text.size() > 40) out += "...";
    return out + "'";
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::uint32_t> parse_uint32(std::string_view s) {
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// An integer in decimal with an optional sign; values beyond int32 are clamped to
// just outside it, so that they stay well-formed but out of every range.
std::optional<std::int64_t> parse_int(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (!all_digits(s)) return std::nullopt;
    constexpr std::int64_t beyond = std::int64_t{1} << 32;
    std::int64_t value = 0;
    for (char c : s) value = std::min(beyond, value * 10 + (c - '0'));
    return negative ? -value : value;
}

std::optional<bool> parse_bool(std::string_view s) {
    if (iequals(s, "true")) return true;
    if (iequals(s, "false")) return false;
    return std::nullopt;
}

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    if (path.empty() || path[0] != '/') return parts;
    path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        parts.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// A browser sends Origin with a request from a page; it must be this very server's
// page: http, and the host and port the request was sent to.
bool same_origin(std::string_view origin, std::string_view host) {
    constexpr std::string_view scheme = "http://";
    if (host.empty() || origin.size() <= scheme.size() ||
        !iequals(origin.substr(0, scheme.size()), scheme))
        return false;
    return iequals(origin.substr(scheme.size()), host);
}

// The name part of a Host header: "[::1]:11111" -> "[::1]", "wheels:80" -> "wheels".
std::string_view host_name(std::string_view host) {
    const std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos)
        host = host.substr(0, colon);
    return host;
}

bool is_ip_literal(std::string_view name) {
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') return true;  // IPv6
    return !name.empty() &&
           name.find_first_not_of("0123456789.") == std::string_view::npos;  // IPv4
}

// Whether a browser's page that reached the server by `host` is this server's own: an
// address, localhost, or one of the machine's names.
bool known_host(std::string_view host, const std::vector<std::string> &names) {
    const std::string_view name = host_name(host);
    if (is_ip_literal(name) || iequals(name, "localhost")) return true;
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string &known) { return iequals(name, known); });
}

// Why a state-changing request must be refused as coming from another site's page, or
// nothing.
std::optional<std::string> foreign_page(const Request &request,
                                        const std::vector<std::string> &names) {
    if (iequals(request.fetch_site, "cross-site"))
        return "refused: a state-changing request from another site's page "
               "(Sec-Fetch-Site: cross-site)";
    if (request.origin && !same_origin(*request.origin, request.host))
        return "refused: a state-changing request from the web page at " + shown(*request.origin) +
               ", not from this server";
    if (request.origin && !known_host(request.host, names))
        return "refused: a state-changing request from a page that reached this server by the "
               "name " +
               shown(host_name(request.host)) +
               ", which is not one of its own (use its address or host name)";
    return std::nullopt;
}

std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string utc_timestamp(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    const std::tm tm = platform::utc_time(seconds);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(millis));
    return buffer;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> decode_component(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            const int high = hex_digit(s[i + 1]), low = hex_digit(s[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Which verbs each member takes.
struct Member {
    std::string_view name;
    bool get, put;
};
constexpr Member members[] = {
    {"connected", true, true},      {"connect", false, true},
    {"disconnect", false, true},    {"connecting", true, false},
    {"description", true, false},   {"driverinfo", true, false},
    {"driverversion", true, false}, {"interfaceversion", true, false},
    {"name", true, false},          {"supportedactions", true, false},
    {"devicestate", true, false},   {"action", false, true},
    {"commandblind", false, true},  {"commandbool", false, true},
    {"commandstring", false, true}, {"focusoffsets", true, false},
    {"names", true, false},         {"position", true, true},
};

std::string version_text() {
    return std::to_string(TAVO_VERSION_MAJOR) + "." + std::to_string(TAVO_VERSION_MINOR) + "." +
           std::to_string(TAVO_VERSION_PATCH);
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view text) {
    Form out;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const auto item = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        auto name = decode_component(item.substr(0, eq));
        auto value = decode_component(eq == std::string_view::npos ? std::string_view{}
                                                                   : item.substr(eq + 1));
        if (!name || !value) return std::nullopt;
        out.emplace_back(std::move(*name), std::move(*value));
    }
    return out;
}

struct Api::Call {
    const Request &request;
    Form params;
    bool put = false;
    std::uint32_t client_transaction = 0;

    // GET names in any case; PUT names exactly as Alpaca writes them.
    std::optional<std::string> param(std::string_view name) const {
        for (const auto &[key, value] : params)
            if (put ? key == name : iequals(key, name)) return value;
        return std::nullopt;
    }
};

std::uint32_t Api::next_transaction() {
    return ++server_transaction_;
}

namespace {

struct Reply {
    std::optional<json> value;
    int error = no_error;
    std::string message;
};

Reply ok(json value = nullptr) {
    return Reply{
        value.is_null() ? std::nullopt : std::optional<json>(std::move(value)), no_error, {}};
}
Reply fail(std::optional<json> value, int error, std::string message) {
    return Reply{std::move(value), error, std::move(message)};
}
Reply fail(std::optional<json> value, const Outcome &outcome) {
    return fail(std::move(value), outcome.error, outcome.message);
}

Response missing(std::string_view name) {
    return text(400, "missing parameter " + std::string(name) +
                         " (form parameter names are case-sensitive)");
}

// The page's files: never framed, no script but its own, no guessing of types.
// A page's own inlined style sheet is allowed by its hash, and no other inline style.
void add_page_headers(Response &r, bool html, std::string_view style_hash = {}) {
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Cache-Control", "no-cache");
    if (!html) return;
    const std::string inline_style =
        style_hash.empty() ? std::string() : " 'sha256-" + std::string(style_hash) + "'";
    r.headers.emplace_back("Content-Security-Policy",
                           "default-src 'self'; script-src 'self'; style-src 'self'" +
                               inline_style +
                               "; img-src 'self'; connect-src 'self'; object-src 'none'; "
                               "base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
}

Response static_file(const Asset &asset) {
    Response r;
    r.content_type = std::string(asset.content_type);
    r.body = std::string(asset.body);
    add_page_headers(r, false);
    return r;
}

Response settings_reply(int status, const json &doc) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    r.body = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    if (status != 200 && doc.contains("errors")) {
        for (const auto &[field, why] : doc["errors"].items())
            r.reason += (r.reason.empty() ? "" : "; ") + field + ": " + why.get<std::string>();
    }
    return r;
}

// The WheelInfo action's document: what the page shows besides the Alpaca members.
json wheel_info(const Wheel &wheel, const WheelState &state) {
    const WheelFacts facts = wheel.facts();
    json info = {
        {"Serial", facts.serial},
        {"Version", facts.version},
        {"FilterCount", state.connected ? state.filter_count : facts.filter_count},
        {"Letter", facts.letter ? json(std::string(1, facts.letter)) : json(nullptr)},
        {"Connected", state.connected},
        {"Connecting", state.connecting},
        {"Moving", state.moving},
        {"Homing", state.homing},
        {"Target", state.target},
        {"MotionFailure",
         state.motion_failure.empty() ? json(nullptr) : json(state.motion_failure)},
        {"Description", {{"Byte5", facts.description_byte5}, {"Byte6", facts.description_byte6}}},
        {"Status", nullptr},
        {"Absent", nullptr}};
    if (facts.absence)
        info["Absent"] = {{"Kind", facts.absence->kind},
                          {"Reason", facts.absence->reason},
                          {"Since", utc_timestamp(facts.absence->since)}};
    if (facts.status)
        info["Status"] = {{"Flag1", facts.status->flag_1},
                          {"Flag2", facts.status->flag_2},
                          {"Flag3", facts.status->flag_3},
                          {"Position", facts.status->position},
                          {"Byte5", facts.status->byte5}};
    return info;
}

// The settings document; the focus offsets one per slot when the slot count is known.
json setup_json(const SetupValues &values, int filter_count) {
    auto offsets = values.focus_offsets;
    if (filter_count > 0) offsets.resize(static_cast<std::size_t>(filter_count), 0);
    return {{"DeviceNumber", values.device_number},
            {"Letter", values.letter ? std::string(1, *values.letter) : std::string("auto")},
            {"FocusOffsets", offsets}};
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
}

// "10,-5,0": the offsets, or why not.
std::variant<std::vector<int>, std::string> parse_offsets(std::string_view text, int count) {
    std::vector<int> out;
    while (true) {
        const auto comma = text.find(',');
        const std::string item = trimmed(text.substr(0, comma));
        const auto value = parse_int(item);
        if (!value)
            return (item.empty() ? std::string("an offset is empty")
                                 : shown(item) + " is not an integer") +
                   ": expected integers separated by commas";
        if (*value < -focus_offset_limit || *value > focus_offset_limit)
            return "offset " + std::to_string(*value) + " is outside -" +
                   std::to_string(focus_offset_limit) + ".." + std::to_string(focus_offset_limit);
        out.push_back(static_cast<int>(*value));
        if (out.size() > static_cast<std::size_t>(max_filter_count)) break;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (count > 0 && out.size() != static_cast<std::size_t>(count))
        return "expected " + std::to_string(count) + " offsets, one per filter, not " +
               std::to_string(out.size());
    if (out.size() > static_cast<std::size_t>(max_filter_count))
        return "more offsets than a wheel has filters (at most " +
               std::to_string(max_filter_count) + ")";
    return out;
}

}  // namespace

Response Api::handle(const Request &request) {
    const bool put = request.method == "PUT";
    if (!put && request.method != "GET")
        return text(405, "method " + shown(request.method) + " is not supported: use GET or PUT");
    // Only PUT changes anything; one from another site's page changes nothing.
    if (put) {
        if (const auto why = foreign_page(request, info_.host_names)) return text(403, *why);
    }
    const auto parts = split_path(request.path);
    const bool settings_path = parts.size() == 5 && parts[0] == "setup" && parts[1] == "v1" &&
                               parts[2] == "filterwheel" && parts[4] == "settings";
    // A PUT's parameters are its form; its query string is ignored, as a GET's body is.
    auto form = parse_form(put ? request.body : request.query);
    if (!form) {
        constexpr std::string_view why =
            "malformed parameters: a percent escape is not two hex digits";
        // The page shows a save's reasons beside its fields; anything else gets plain text.
        if (settings_path && put)
            return settings_reply(400, {{"ok", false}, {"errors", {{"form", why}}}});
        return text(400, std::string(why));
    }
    Call call{request, std::move(*form), put};
    if (const auto id = call.param("ClientTransactionID"))
        call.client_transaction = parse_uint32(*id).value_or(0);

    if (parts.empty()) return text(404, "no such page: " + shown(request.path));
    if (parts.size() == 1 && parts[0].empty()) return setup(call, std::nullopt);
    if (parts.size() == 1 && !put) {
        // Browsers ask for /favicon.ico whatever the page names.
        const auto asset = web_asset(parts[0] == "favicon.ico" ? "/favicon.svg" : request.path);
        if (asset && parts[0] != "index.html") return static_file(*asset);
    }
    if (parts[0] == "api") {
        if (parts.size() != 5)
            return text(400, "not a device path: expected /api/v1/filterwheel/{number}/{member}");
        if (parts[1] != "v1")
            return text(400, "API version " + shown(parts[1]) + " is not supported (only v1)");
        if (parts[2] != "filterwheel")
            return text(400,
                        "device type " + shown(parts[2]) + " is not served (only filterwheel)");
        const auto number = parse_uint32(parts[3]);
        if (!number) return text(400, "device number " + shown(parts[3]) + " is not a number");
        return device_member(call, *number, parts[4]);
    }
    if (parts[0] == "management") {
        if (parts.size() == 2 && parts[1] == "apiversions") return management(call, parts[1]);
        if (parts.size() == 3 && parts[1] == "v1") return management(call, parts[2]);
        return text(400, "not a management path: " + shown(request.path));
    }
    if (parts[0] == "setup") {
        if (parts.size() == 1 || (parts.size() == 2 && parts[1].empty()))
            return setup(call, std::nullopt);
        if (parts.size() == 5 && parts[1] == "v1" && parts[2] == "filterwheel" &&
            (parts[4] == "setup" || parts[4] == "settings")) {
            const auto number = parse_uint32(parts[3]);
            if (!number) return text(400, "device number " + shown(parts[3]) + " is not a number");
            return parts[4] == "setup" ? setup(call, number) : settings(call, *number);
        }
    }
    return text(404, "no such page: " + shown(request.path));
}

Response Api::device_member(Call &call, std::uint32_t number, const std::string &name) {
    const Member *member = nullptr;
    for (const auto &m : members)
        if (m.name == name) member = &m;
    if (member == nullptr)
        return text(
            400, "unknown member " + shown(name) + " of filterwheel (member names are lower case)");
    if (!(call.put ? member->put : member->get))
        return text(405, "member " + std::string(member->name) + " takes " +
                             (call.put ? "GET" : "PUT") + " only");
    const auto wheel = devices_.find(number);
    if (!wheel)
        return text(400, "no filterwheel device " + std::to_string(number) +
                             " (see /management/v1/configureddevices)");

    const auto not_connected = [&](std::optional<json> value) {
        return fail(std::move(value), Error::not_connected,
                    wheel->name() + " is not connected" +
                        (wheel->state().connecting ? " (it is being looked for)" : ""));
    };
    const auto not_implemented = [&](std::optional<json> value) {
        return fail(std::move(value), Error::not_implemented,
                    "filterwheel " + name + " is not implemented");
    };

    Reply reply;
    if (!call.put) {
        const WheelState state = wheel->state();
        if (name == "connected") {
            reply = ok(state.connected);
        } else if (name == "connecting") {
            reply = ok(state.connecting);
        } else if (name == "description") {
            reply = ok(wheel->description());
        } else if (name == "driverinfo") {
            reply = ok("TAVO Alpaca server for motorised filter wheels, version " + version_text());
        } else if (name == "driverversion") {
            reply =
                ok(std::to_string(TAVO_VERSION_MAJOR) + "." + std::to_string(TAVO_VERSION_MINOR));
        } else if (name == "interfaceversion") {
            reply = ok(interface_version);
        } else if (name == "name") {
            reply = ok(wheel->name());
        } else if (name == "supportedactions") {
            reply = ok(json::array({"Home", "ClearError", "WheelInfo"}));
        } else if (!state.connected) {
            reply = not_connected(name == "position" ? json(-1) : json::array());
        } else if (name == "devicestate") {
            reply = ok(json::array({{{"Name", "Position"}, {"Value", state.position}},
                                    {{"Name", "TimeStamp"}, {"Value", utc_timestamp()}}}));
        } else if (name == "focusoffsets") {
            reply = ok(state.focus_offsets);
        } else if (name == "names") {
            reply = ok(state.names);
        } else if (const auto failure = wheel->take_motion_failure()) {  // position
            reply = fail(state.position, Error::driver_error, *failure);
        } else {
            reply = ok(state.position);
        }
    } else if (name == "connected" || name == "connect" || name == "disconnect") {
        bool on = name == "connect";
        if (name == "connected") {
            const auto value = call.param("Connected");
            if (!value) return missing("Connected");
            const auto parsed = parse_bool(*value);
            if (!parsed) return text(400, "Connected must be true or false, not " + shown(*value));
            on = *parsed;
        }
        if (on) {
            const Outcome outcome = wheel->connect();
            // Connect is asynchronous: a wheel still being looked for is no failure yet.
            if (!outcome.ok() && !(name == "connect" && wheel->state().connecting))
                reply = fail(std::nullopt, outcome);
        } else {
            wheel->disconnect();
        }
    } else if (name == "position") {
        const auto value = call.param("Position");
        if (!value) return missing("Position");
        const auto position = parse_int(*value);
        if (!position) return text(400, "Position must be an integer, not " + shown(*value));
        const WheelState state = wheel->state();
        if (!state.connected) {
            reply = not_connected(std::nullopt);
        } else if (*position < 0 || *position >= state.filter_count) {
            reply = fail(std::nullopt, Error::invalid_value,
                         "position " + std::to_string(*position) + " is outside 0.." +
                             std::to_string(state.filter_count - 1) + " of this wheel's " +
                             std::to_string(state.filter_count) + " slots");
        } else if (state.moving) {
            reply = fail(std::nullopt, Error::invalid_operation,
                         "the wheel is moving: wait until Position is no longer -1");
        } else {
            const Outcome outcome = wheel->move(static_cast<int>(*position));
            if (!outcome.ok()) reply = fail(std::nullopt, outcome);
        }
    } else if (name == "action") {
        const auto action = call.param("Action");
        if (!action) return missing("Action");
        if (!call.param("Parameters")) return missing("Parameters");
        const WheelState state = wheel->state();
        if (iequals(*action, "WheelInfo")) {
            reply =
                ok(wheel_info(*wheel, state).dump(-1, ' ', false, json::error_handler_t::replace));
        } else if (!iequals(*action, "Home") && !iequals(*action, "ClearError")) {
            reply = fail(json(""), Error::action_not_implemented,
                         "action " + shown(*action) +
                             " is not implemented (see supportedactions: Home, ClearError, "
                             "WheelInfo)");
        } else if (!state.connected) {
            reply = not_connected(json(""));
        } else if (iequals(*action, "ClearError")) {
            const Outcome outcome = wheel->clear_error();
            reply = outcome.ok() ? ok(json("")) : fail(json(""), outcome);
        } else if (state.moving) {
            reply = fail(json(""), Error::invalid_operation,
                         "the wheel is moving: wait until Position is no longer -1");
        } else {
            const Outcome outcome = wheel->home();
            reply = outcome.ok() ? ok(json("")) : fail(json(""), outcome);
        }
    } else {  // commandblind, commandbool, commandstring
        if (!call.param("Command")) return missing("Command");
        const auto raw = call.param("Raw");
        if (!raw) return missing("Raw");
        if (!parse_bool(*raw)) return text(400, "Raw must be true or false, not " + shown(*raw));
        reply = not_implemented(name == "commandbool"     ? std::optional<json>(false)
                                : name == "commandstring" ? std::optional<json>("")
                                                          : std::nullopt);
    }

    json doc = {{"ClientTransactionID", call.client_transaction},
                {"ServerTransactionID", next_transaction()},
                {"ErrorNumber", reply.error},
                {"ErrorMessage", reply.message}};
    if (reply.value) doc["Value"] = std::move(*reply.value);
    Response response;
    response.content_type = "application/json";
    response.body = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    response.error_number = reply.error;
    response.reason = reply.message;
    return response;
}

Response Api::management(Call &call, const std::string &what) {
    json value;
    if (what == "apiversions") {
        value = json::array({1});
    } else if (what == "description") {
        value = {{"ServerName", info_.server_name},
                 {"Manufacturer", info_.manufacturer},
                 {"ManufacturerVersion", info_.version},
                 {"Location", info_.location}};
    } else if (what == "configureddevices") {
        value = json::array();
        for (const auto &device : devices_.list())
            value.push_back({{"DeviceName", device.name},
                             {"DeviceType", "FilterWheel"},
                             {"DeviceNumber", device.number},
                             {"UniqueID", device.unique_id}});
    } else {
        return text(400, "unknown management member " + shown(what));
    }
    if (call.put) return text(405, "management members take GET only");
    json doc = {{"ClientTransactionID", call.client_transaction},
                {"ServerTransactionID", next_transaction()},
                {"ErrorNumber", 0},
                {"ErrorMessage", ""},
                {"Value", std::move(value)}};
    Response response;
    response.content_type = "application/json";
    response.body = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    return response;
}

Response Api::setup(Call &call, std::optional<std::uint32_t> number) {
    if (call.put) return text(405, "setup pages take GET only");
    const auto page = web_asset("/index.html");
    if (!page) return text(404, "the page is not built into this server");
    // Named in the page itself, so that it says what it serves without its script.
    std::string summary = "<p>" + html_escape(info_.server_name) + " by " +
                          html_escape(info_.manufacturer) + ", version " +
                          html_escape(info_.version) + "</p>\n<ul>";
    for (const auto &d : devices_.list()) {
        if (number && d.number != *number) continue;
        summary += "<li>Filter wheel " + std::to_string(d.number) + ": " + html_escape(d.name) +
                   ", " + html_escape(d.wheel->description()) + " (unique ID " +
                   html_escape(d.unique_id) + ")</li>";
    }
    summary += "</ul>";
    if (number && !devices_.find(*number))
        return text(403, "no filterwheel device " + std::to_string(*number));
    std::string body(page->body);
    const auto fill = [&](std::string_view mark, const std::string &with) {
        if (const auto at = body.find(mark); at != std::string::npos)
            body.replace(at, mark.size(), with);
    };
    fill("{{device}}", number ? std::to_string(*number) : std::string());
    fill("{{summary}}", summary);
    Response response;
    response.content_type = "text/html; charset=utf-8";
    response.body = std::move(body);
    add_page_headers(response, true, page->style_hash);
    return response;
}

Response Api::settings(Call &call, std::uint32_t number) {
    const auto wheel = devices_.find(number);
    if (!wheel) return text(403, "no filterwheel device " + std::to_string(number));
    const int filter_count = wheel->filter_count();
    SetupValues values = devices_.setup(number);
    if (!call.put) return settings_reply(200, setup_json(values, filter_count));

    json errors = json::object();
    bool changed = false;
    if (const auto given = call.param("DeviceNumber")) {
        const auto wanted = parse_uint32(trimmed(*given));
        if (!wanted) {
            errors["DeviceNumber"] =
                "must be a whole number from 0 to 4294967295, not " + shown(*given);
        } else if (*wanted != number && !devices_.number_free(*wanted)) {
            errors["DeviceNumber"] =
                "device number " + std::to_string(*wanted) + " belongs to another wheel";
        } else {
            changed |= *wanted != values.device_number;
            values.device_number = *wanted;
        }
    }
    if (const auto given = call.param("Letter")) {
        const std::string letter = trimmed(*given);
        if (iequals(letter, "auto")) {
            values.letter.reset();
            changed = true;
        } else if (letter.size() == 1 && (letter[0] & ~0x20) >= 'A' && (letter[0] & ~0x20) <= 'K') {
            values.letter = static_cast<char>(letter[0] & ~0x20);
            changed = true;
        } else {
            errors["Letter"] = "must be auto or a wheel letter from A to K, not " + shown(*given);
        }
    }
    if (const auto given = call.param("FocusOffsets")) {
        auto parsed = parse_offsets(*given, wheel->filter_count());
        if (auto *why = std::get_if<std::string>(&parsed)) {
            errors["FocusOffsets"] = *why;
        } else {
            values.focus_offsets = std::get<std::vector<int>>(std::move(parsed));
            changed = true;
        }
    }
    if (!errors.empty()) return settings_reply(400, {{"ok", false}, {"errors", errors}});
    if (changed) {
        if (const auto error = devices_.apply_setup(number, values))
            return settings_reply(500, {{"ok", false}, {"errors", {{"settings", *error}}}});
    }
    json doc = setup_json(devices_.setup(values.device_number), filter_count);
    doc["ok"] = true;
    return settings_reply(200, doc);
}

}  // namespace tavo::alpaca
