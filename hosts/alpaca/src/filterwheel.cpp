// The FilterWheel members: what each answers, from the wheel's state.
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform.hpp"
#include "request.hpp"
#include "tavo.h"

namespace tavo::alpaca {
namespace {

using namespace detail;
using nlohmann::json;

constexpr int interface_version = 3;

std::string utc_timestamp(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
    // A time 1234 ms after the epoch gives 1 second and 234 ms, so the text ends in
    // "00:00:01.234Z". tm counts years from 1900 and months from 0, hence the additions below.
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

// Which verbs each member takes.
struct Member {
    std::string_view name;
    bool get, put;
};
// device_member() depends on this table beyond the verb check: its last GET branch takes what is
// left to be "position", and its last PUT branch the three commands. A member added here needs a
// branch there, or it gets one of those answers.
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

// A value and an error can go together: position without a connection carries both -1 and
// not_connected. A Reply left at its defaults means success without a value, which the PUT
// branches use.
struct Reply {
    std::optional<json> value;
    int error = no_error;
    std::string message;
};

// A null json stands for no value at all, whereas json("") is a value, the empty string.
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

// The WheelInfo action's document: what the page shows besides the Alpaca members.
json wheel_info(const Wheel &wheel, const WheelState &state) {
    // The facts are read here, while the state was read earlier by the caller, so the two can be a
    // moment apart. FilterCount comes from the state while connected and from the facts otherwise;
    // a letter of zero becomes null.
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
    // Absent and Status are null in the document above and filled in when known, so a reader finds
    // both keys either way.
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

}  // namespace

// Errors come in two kinds. An unknown member, wrong verb, unknown device or malformed parameter
// returns early as plain text with 400 or 405; a well-formed request the wheel cannot fulfil gets
// an Alpaca document with an error number.
Response Api::device_member(Call &call, std::uint32_t number, const std::string &name) {
    const Member *member = nullptr;
    for (const auto &m : members)
        if (m.name == name) member = &m;
    if (member == nullptr)
        return text(
            400, "unknown member " + shown(name) + " of filterwheel (member names are lower case)");
    // Each member in the table takes at least one verb, so one that refuses this verb takes the
    // other and the message can name it.
    if (!(call.put ? member->put : member->get))
        return text(405, "member " + std::string(member->name) + " takes " +
                             (call.put ? "GET" : "PUT") + " only");
    const auto wheel = devices_.find(number);
    if (!wheel)
        return text(400, "no filterwheel device " + std::to_string(number) +
                             " (see /management/v1/configureddevices)");

    // Reads the state afresh for the hint about looking for the wheel, so the hint may be newer
    // than the state that led here.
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
        // One copy serves the whole answer, so the connection, position and failure reported
        // belong together.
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
            // These names must agree with the ones the action branch below compares against.
            reply = ok(json::array({"Home", "ClearError", "WheelInfo"}));
        } else if (!state.connected) {
            // The members above answer without a connection, those from here on need one. The
            // value keeps the member's type even in the error: -1 for position, an empty list for
            // devicestate, focusoffsets and names.
            reply = not_connected(name == "position" ? json(-1) : json::array());
        } else if (name == "devicestate") {
            const json stamp = {{"Name", "TimeStamp"}, {"Value", utc_timestamp()}};
            if (state.motion_failure.empty())
                reply = ok(json::array({{{"Name", "Position"}, {"Value", state.position}}, stamp}));
            else  // the slot it stopped at is not the one asked for
                reply = fail(json::array({stamp}), Error::driver_error, state.motion_failure);
        } else if (name == "focusoffsets") {
            reply = ok(state.focus_offsets);
        } else if (name == "names") {
            reply = ok(state.names);
        } else if (!state.motion_failure.empty()) {  // position
            // The slot is sent along with the error, so a client that reads the value still learns
            // where the wheel stands.
            reply = fail(state.position, Error::driver_error, state.motion_failure);
        } else {
            reply = ok(state.position);
        }
    } else if (name == "connected" || name == "connect" || name == "disconnect") {
        // "connect" and "disconnect" carry their meaning in the name; for "connected" the
        // parameter decides.
        bool on = name == "connect";
        if (name == "connected") {
            const auto value = call.param("Connected");
            if (!value) return missing("Connected");
            const auto parsed = parse_bool(*value);
            if (!parsed) return text(400, "Connected must be true or false, not " + shown(*value));
            on = *parsed;
        }
        // On success the reply stays at its defaults: no error and no value.
        if (const Outcome outcome = hold(*wheel, call.client_id, on); !outcome.ok())
            reply = fail(std::nullopt, outcome);
    } else if (name == "position") {
        const auto value = call.param("Position");
        if (!value) return missing("Position");
        const auto position = parse_int(*value);
        if (!position) return text(400, "Position must be an integer, not " + shown(*value));
        // Read after the parameter was checked, so a malformed Position gives 400 even when the
        // wheel is not connected.
        const WheelState state = wheel->state();
        if (!state.connected) {
            reply = not_connected(std::nullopt);
        } else if (*position < 0 || *position >= state.filter_count) {
            // With 7 filters the slots are 0 to 6, and 7 gives "position 7 is outside 0..6 of this
            // wheel's 7 slots". The range is tested before the motion, so a bad slot is named as
            // such while the wheel moves.
            reply = fail(std::nullopt, Error::invalid_value,
                         "position " + std::to_string(*position) + " is outside 0.." +
                             std::to_string(state.filter_count - 1) + " of this wheel's " +
                             std::to_string(state.filter_count) + " slots");
        } else if (state.moving) {
            reply = fail(std::nullopt, Error::invalid_operation,
                         "the wheel is moving: wait until Position is no longer -1");
        } else {
            // The range test above has bounded the number by filter_count before it is narrowed to
            // int.
            const Outcome outcome = wheel->move(static_cast<int>(*position));
            if (!outcome.ok()) reply = fail(std::nullopt, outcome);
        }
    } else if (name == "action") {
        const auto action = call.param("Action");
        if (!action) return missing("Action");
        // Must be present though none of the actions reads it.
        if (!call.param("Parameters")) return missing("Parameters");
        const WheelState state = wheel->state();
        // Stands before the connection test, so the page can show a wheel that is absent or not
        // connected.
        if (iequals(*action, "WheelInfo")) {
            // The value is a string holding a JSON document, which the client parses a second
            // time. Bytes that are not valid UTF-8 are replaced, where the default handler would
            // throw.
            reply =
                ok(wheel_info(*wheel, state).dump(-1, ' ', false, json::error_handler_t::replace));
        } else if (!iequals(*action, "Home") && !iequals(*action, "ClearError")) {
            // An unknown action is reported as such whether or not the wheel is connected.
            reply = fail(json(""), Error::action_not_implemented,
                         "action " + shown(*action) +
                             " is not implemented (see supportedactions: Home, ClearError, "
                             "WheelInfo)");
        } else if (!state.connected) {
            reply = not_connected(json(""));
        } else if (iequals(*action, "ClearError")) {
            // Comes before the test for motion, so the call is passed on to the wheel even while
            // it moves; Home is refused then.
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
        // The parameters are checked although the command goes nowhere: a malformed call gets 400,
        // a well-formed one not_implemented.
        if (!call.param("Command")) return missing("Command");
        const auto raw = call.param("Raw");
        if (!raw) return missing("Raw");
        if (!parse_bool(*raw)) return text(400, "Raw must be true or false, not " + shown(*raw));
        // The error carries a value of the type the member would return: false, an empty string,
        // or none for commandblind.
        reply = not_implemented(name == "commandbool"     ? std::optional<json>(false)
                                : name == "commandstring" ? std::optional<json>("")
                                                          : std::nullopt);
    }

    Response response;
    response.content_type = "application/json";
    // Each document takes a new server transaction number; the early returns above take none.
    response.body = alpaca_document(call.client_transaction, next_transaction(), reply.error,
                                    reply.message, reply.value ? &*reply.value : nullptr);
    response.error_number = reply.error;
    response.reason = reply.message;
    return response;
}

// The clients share one connection. When A and B hold the wheel and A leaves, it stays connected;
// when B leaves too, it is disconnected.
Outcome Api::hold(Wheel &wheel, std::uint32_t client, bool on) {
    // Held across connect() and disconnect() as well, so one client's last release cannot fall
    // between another's connect and its entry in the set.
    std::lock_guard lock(holds_mutex_);
    auto &holders = holds_[&wheel];
    if (!on) {
        // Erasing a client that holds nothing changes nothing, so a repeated disconnect is no
        // error.
        holders.erase(client);
        if (holders.empty()) wheel.disconnect();
        return {};
    }
    // A client already in the set passes even when it is full, so repeating connect does not fail
    // at the limit.
    if (!holders.contains(client) && holders.size() >= max_holders)
        return {invalid_operation, "already held by " + std::to_string(max_holders) +
                                       " clients: one must disconnect first"};
    // Called for every connect, also when others hold the wheel. A client is entered after success
    // only, so a failed attempt takes up no place.
    Outcome outcome = wheel.connect();
    if (outcome.ok()) {
        holders.insert(client);
    } else if (holders.empty()) {
        // Done only when nobody holds the wheel; with other holders a failed attempt must not end
        // their connection.
        wheel.disconnect();  // not looked for: the client was told why
    }
    return outcome;
}

}  // namespace tavo::alpaca
