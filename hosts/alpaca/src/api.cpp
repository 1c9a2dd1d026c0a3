#include "api.hpp"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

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

// A browser sends Origin with a cross-site request; it must name this very server.
bool same_origin(std::string_view origin, std::string_view host) {
    const auto scheme = origin.find("://");
    if (scheme == std::string_view::npos || host.empty()) return false;
    return iequals(origin.substr(scheme + 3), host);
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

std::string utc_timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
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

}  // namespace

Response Api::handle(const Request &request) {
    const bool put = request.method == "PUT";
    if (!put && request.method != "GET")
        return text(405, "method " + shown(request.method) + " is not supported: use GET or PUT");
    // A PUT's parameters are its form; its query string is ignored, as a GET's body is.
    auto form = parse_form(put ? request.body : request.query);
    if (!form) return text(400, "malformed parameters: a percent escape is not two hex digits");
    Call call{request, std::move(*form), put};
    if (const auto id = call.param("ClientTransactionID"))
        call.client_transaction = parse_uint32(*id).value_or(0);
    if (put && request.origin && !same_origin(*request.origin, request.host))
        return text(403, "refused: a state-changing request from the web page at " +
                             shown(*request.origin) + ", not from this server");

    const auto parts = split_path(request.path);
    if (parts.empty()) return text(404, "no such page: " + shown(request.path));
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
            parts[4] == "setup") {
            const auto number = parse_uint32(parts[3]);
            if (!number) return text(400, "device number " + shown(parts[3]) + " is not a number");
            return setup(call, number);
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
            reply = ok(json::array());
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
        if (!call.param("Action")) return missing("Action");
        if (!call.param("Parameters")) return missing("Parameters");
        reply = not_implemented(json(""));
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
    std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
                       html_escape(info_.server_name) + "</title></head><body>\n<h1>" +
                       html_escape(info_.server_name) + "</h1>\n<p>" +
                       html_escape(info_.manufacturer) + ", version " + html_escape(info_.version) +
                       "</p>\n";
    const auto devices = devices_.list();
    if (number) {
        const DeviceEntry *entry = nullptr;
        for (const auto &d : devices)
            if (d.number == *number) entry = &d;
        if (entry == nullptr) return text(403, "no filterwheel device " + std::to_string(*number));
        body += "<h2>Filter wheel " + std::to_string(entry->number) + ": " +
                html_escape(entry->name) + "</h2>\n<p>" + html_escape(entry->wheel->description()) +
                "</p>\n<p>Unique ID " + html_escape(entry->unique_id) +
                "</p>\n<p>Nothing is configured on this page: the wheel letter and the focus "
                "offsets are kept in the server's settings file.</p>\n";
    } else {
        body += "<ul>\n";
        for (const auto &d : devices)
            body += "<li><a href=\"/setup/v1/filterwheel/" + std::to_string(d.number) +
                    "/setup\">Filter wheel " + std::to_string(d.number) +
                    "</a>: " + html_escape(d.name) + "</li>\n";
        body += "</ul>\n";
    }
    body += "</body></html>\n";
    Response response;
    response.content_type = "text/html; charset=utf-8";
    response.body = std::move(body);
    return response;
}

}  // namespace tavo::alpaca
