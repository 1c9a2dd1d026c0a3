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

// Version 3 of the interface is the one with Connect, Disconnect, Connecting and DeviceState.
constexpr int interface_version = 3;

// ISO 8601 in UTC with milliseconds. The seconds and the fraction come from the same time point:
// 5042 ms after the epoch gives second 5 and ".042".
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

// Which verbs each member takes.
struct Member {
    std::string_view name;
    bool get, put;
};
// device_member() looks names up here before anything else. A new member needs a branch there too:
// a GET without one would be answered as position, a PUT without one as a command.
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

// What a member answers, before it is put into the Alpaca document. A value and an error can stand
// together, and no value at all differs from an empty one.
struct Reply {
    std::optional<json> value;
    int error = no_error;
    std::string message;
};

// A null value means none, so ok() without an argument is a plain success.
Reply ok(json value = nullptr) {
    return Reply{
        value.is_null() ? std::nullopt : std::optional<json>(std::move(value)), no_error, {}};
}
// Reads pass a value along with the error, so that the client still finds the type it expects,
// such as -1 for position or an empty list for names.
Reply fail(std::optional<json> value, int error, std::string message) {
    return Reply{std::move(value), error, std::move(message)};
}
Reply fail(std::optional<json> value, const Outcome &outcome) {
    return fail(std::move(value), outcome.error, outcome.message);
}

// A malformed request is refused with an HTTP status. What the wheel or the driver cannot do is
// reported inside the JSON document instead, through Reply.
Response missing(std::string_view name) {
    return text(400, "missing parameter " + std::string(name) +
                         " (form parameter names are case-sensitive)");
}

// The WheelInfo action's document: what the page shows besides the Alpaca members.
// `held`: whether the client asking holds the wheel; `holders`: how many do.
json wheel_info(const Wheel &wheel, const WheelState &state, bool held, std::size_t holders) {
    // `state` is the wheel's own here, not narrowed to the asking client: one that does not hold
    // the wheel still sees its position, with Held false.
    const WheelFacts facts = wheel.facts();
    json info = {
        {"Serial", facts.serial},
        {"Version", facts.version},
        {"FilterCount", state.connected ? state.filter_count : facts.filter_count},
        {"Letter", facts.letter ? json(std::string(1, facts.letter)) : json(nullptr)},
        {"Connected", state.connected},
        {"Held", held},
        {"Holders", holders},
        {"LookingFor", state.looking_for},
        {"Position", state.connected ? json(state.position) : json(nullptr)},
        {"Names", state.names},
        {"Moving", state.moving},
        {"Homing", state.homing},
        {"Target", state.target},
        {"MotionFailure",
         state.motion_failure.empty() ? json(nullptr) : json(state.motion_failure)},
        {"Description", {{"Byte5", facts.description_byte5}, {"Byte6", facts.description_byte6}}},
        {"Status", nullptr},
        {"Absent", nullptr}};
    // Both keys are in the document from the start, as null, and are filled only when there is
    // something to tell.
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

// Checks in this order: the member's name, the verb, the device number, then whatever the member
// itself needs. The first failures return an HTTP error at once; from there on most results are
// gathered in `reply` and wrapped at the end.
Response Api::device_member(Call &call, std::uint32_t number, const std::string &name) {
    // The comparison is exact, so "Position" is unknown while "position" is found.
    const Member *member = nullptr;
    for (const auto &m : members)
        if (m.name == name) member = &m;
    if (member == nullptr)
        return text(
            400, "unknown member " + shown(name) + " of filterwheel (member names are lower case)");
    // Every member takes at least one verb, so when this one is refused the other is the right one
    // to name.
    if (!(call.put ? member->put : member->get))
        return text(405, "member " + std::string(member->name) + " takes " +
                             (call.put ? "GET" : "PUT") + " only");
    const auto wheel = devices_.find(number);
    if (!wheel)
        return text(400, "no filterwheel device " + std::to_string(number) +
                             " (see /management/v1/configureddevices)");

    // Members that need a connection answer only a client that holds the wheel, and
    // only while it is open.
    const bool held = holds(*wheel, call.client_id);
    // Gives the nearest reason first: a client without a hold is told to connect, even if the
    // wheel is absent as well. Only a client that holds it learns why the wheel itself is away.
    const auto not_connected = [&](std::optional<json> value) {
        std::string why = wheel->name() + " is not connected";
        if (!held) {
            why += " for this client (ClientID " + std::to_string(call.client_id) +
                   "): set Connected to true first";
        } else if (const auto absence = wheel->facts().absence) {
            why += ": " + absence->reason;  // (which says it is looked for)
        } else if (wheel->state().looking_for) {
            why += " (it is being looked for)";
        }
        return fail(std::move(value), Error::not_connected, why);
    };
    const auto not_implemented = [&](std::optional<json> value) {
        return fail(std::move(value), Error::not_implemented,
                    "filterwheel " + name + " is not implemented");
    };

    Reply reply;
    if (!call.put) {
        WheelState state = wheel->state();
        // Connected is answered per client: a wheel opened by client 7 reads as not connected to
        // client 9 until that one connects too.
        state.connected = state.connected && held;
        if (name == "connected") {
            reply = ok(state.connected);
        } else if (name == "connecting") {
            // True while any client's connect or disconnect of this wheel is in progress, and it
            // needs no hold.
            reply = ok(changing(*wheel));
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
            // The members above answer without a connection, those below need one. Their order in
            // this chain is therefore part of the behaviour.
            reply = not_connected(name == "position" ? json(-1) : json::array());
        } else if (name == "devicestate") {
            const json stamp = {{"Name", "TimeStamp"}, {"Value", utc_timestamp()}};
            // After a failed motion the Position entry is left out and the error returned with the
            // time stamp alone.
            if (state.motion_failure.empty())
                reply = ok(json::array({{{"Name", "Position"}, {"Value", state.position}}, stamp}));
            else  // the slot it stopped at is not the one asked for
                reply = fail(json::array({stamp}), Error::driver_error, state.motion_failure);
        } else if (name == "focusoffsets") {
            reply = ok(state.focus_offsets);
        } else if (name == "names") {
            reply = ok(state.names);
        } else if (!state.motion_failure.empty()) {  // position
            reply = fail(state.position, Error::driver_error, state.motion_failure);
        } else {
            reply = ok(state.position);
        }
    } else if (name == "connected" || name == "connect" || name == "disconnect") {
        // Right for connect and disconnect as it stands; connected replaces it with its parameter.
        bool on = name == "connect";
        if (name == "connected") {
            const auto value = call.param("Connected");
            if (!value) return missing("Connected");
            const auto parsed = parse_bool(*value);
            if (!parsed) return text(400, "Connected must be true or false, not " + shown(*value));
            on = *parsed;
        }
        // The request waits here until hold() is done. On success `reply` stays as it was made: no
        // value, no error.
        if (const Outcome outcome = hold(*wheel, call.client_id, on); !outcome.ok())
            reply = fail(std::nullopt, outcome);
    } else if (name == "position") {
        const auto value = call.param("Position");
        if (!value) return missing("Position");
        const auto position = parse_int(*value);
        if (!position) return text(400, "Position must be an integer, not " + shown(*value));
        const WheelState state = wheel->state();
        if (!state.connected || !held) {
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
            // The state above is a snapshot that may be out of date by now, so the outcome of
            // move() is what counts.
            const Outcome outcome = wheel->move(static_cast<int>(*position));
            if (!outcome.ok()) reply = fail(std::nullopt, outcome);
        }
    } else if (name == "action") {
        const auto action = call.param("Action");
        if (!action) return missing("Action");
        // Parameters may be left out (alpyca does so when there are none): as empty.
        const WheelState state = wheel->state();
        // Stands before the connection tests, so that a client can read it without holding the
        // wheel.
        if (iequals(*action, "WheelInfo")) {
            // An action's value is a string, so the document is sent as JSON text within the JSON
            // answer. `replace` matters for text that is not valid UTF-8: by default dump() would
            // throw on it.
            reply = ok(wheel_info(*wheel, state, held, holders(*wheel))
                           .dump(-1, ' ', false, json::error_handler_t::replace));
        } else if (!iequals(*action, "Home") && !iequals(*action, "ClearError")) {
            // Tested before the connection, so an unknown action gets this error whether or not
            // the client is connected.
            reply = fail(json(""), Error::action_not_implemented,
                         "action " + shown(*action) +
                             " is not implemented (see supportedactions: Home, ClearError, "
                             "WheelInfo)");
        } else if (!state.connected || !held) {
            reply = not_connected(json(""));
        } else if (iequals(*action, "ClearError")) {
            // Comes before the moving test: unlike Home, ClearError is passed on to the wheel
            // during a move.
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
        // The parameters are checked although no command is implemented, so a malformed request
        // gets status 400 and a well-formed one the not-implemented error. No connection is needed
        // for either.
        if (!call.param("Command")) return missing("Command");
        const auto raw = call.param("Raw");
        if (!raw) return missing("Raw");
        if (!parse_bool(*raw)) return text(400, "Raw must be true or false, not " + shown(*raw));
        // The value has the type the member returns: false, an empty string, or none for
        // commandblind.
        reply = not_implemented(name == "commandbool"     ? std::optional<json>(false)
                                : name == "commandstring" ? std::optional<json>("")
                                                          : std::nullopt);
    }

    Response response;
    response.content_type = "application/json";
    // Only requests that get this far take a transaction number; those refused above with an HTTP
    // status do not.
    response.body = alpaca_document(call.client_transaction, next_transaction(), reply.error,
                                    reply.message, reply.value ? &*reply.value : nullptr);
    response.error_number = reply.error;
    response.reason = reply.message;
    return response;
}

// Keeps the set of clients holding each wheel: the first to connect opens it and the last to leave
// closes it. transition_mutex_ is taken first and kept to the end, holds_mutex_ only around each
// use of holds_, and not during connect() or disconnect(). transition_mutex_ is shared by all
// wheels, so connecting one waits for another.
Outcome Api::hold(Wheel &wheel, std::uint32_t client, bool on) {
    // One connect or disconnect of a wheel at a time; the holds themselves are guarded
    // only briefly, so that reads go on while a wheel is being opened.
    std::lock_guard order(transition_mutex_);
    // Locks nothing itself: it may be called only under holds_mutex_. It hides the method of the
    // same name, which does lock, and creates the wheel's entry if there is none.
    const auto holders = [&]() -> std::set<std::uint32_t> & { return holds_[&wheel].clients; };
    {
        std::lock_guard lock(holds_mutex_);
        // What changing() reports. A call still waiting for transition_mutex_ is not counted yet.
        ++holds_[&wheel].changing;
    }
    Outcome outcome;
    bool close = false;
    if (!on) {
        std::lock_guard lock(holds_mutex_);
        // With clients 7 and 9 holding, 7 leaving keeps the wheel open and 9 leaving then closes
        // it. Erasing a client that holds nothing changes nothing.
        holders().erase(client);
        close = holders().empty();
    } else {
        bool full = false, none = false;
        {
            std::lock_guard lock(holds_mutex_);
            // A client that already holds the wheel is let through at the limit, since it takes no
            // new place.
            full = !holders().contains(client) && holders().size() >= max_holders;
            // Both answers stay true after the lock is released, because other calls of hold()
            // wait for transition_mutex_.
            none = holders().empty();
        }
        if (full) {
            outcome = {invalid_operation, "already held by " + std::to_string(max_holders) +
                                              " clients: one must disconnect first"};
        } else {
            // Called even when others hold the wheel or this client already does, so each connect
            // gets a current outcome.
            outcome = wheel.connect();
            std::lock_guard lock(holds_mutex_);
            if (outcome.ok()) holders().insert(client);
            // A failed connect closes the wheel only if nobody held it before; otherwise the other
            // holders would lose it.
            close = !outcome.ok() && none;  // not looked for: the client was told why
        }
    }
    if (close) wheel.disconnect();
    std::lock_guard lock(holds_mutex_);
    // Counted down after the wheel has been closed, so that connecting stays true until then.
    --holds_[&wheel].changing;
    return outcome;
}

// Holds are kept by the wheel's address, so the same object must be passed throughout. find() is
// used because operator[] would add an entry on a mere read. A hold does not say that the wheel is
// open: device_member() checks state.connected as well.
bool Api::holds(const Wheel &wheel, std::uint32_t client) {
    std::lock_guard lock(holds_mutex_);
    const auto found = holds_.find(&wheel);
    return found != holds_.end() && found->second.clients.contains(client);
}

// A wheel that nobody has tried to connect has no entry and counts zero.
std::size_t Api::holders(const Wheel &wheel) {
    std::lock_guard lock(holds_mutex_);
    const auto found = holds_.find(&wheel);
    return found == holds_.end() ? 0 : found->second.clients.size();
}

// Can answer during a connect, because hold() does not keep holds_mutex_ while the wheel is being
// opened.
bool Api::changing(const Wheel &wheel) {
    std::lock_guard lock(holds_mutex_);
    const auto found = holds_.find(&wheel);
    return found != holds_.end() && found->second.changing > 0;
}

}  // namespace tavo::alpaca
