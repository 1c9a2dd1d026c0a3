// The request's way through the request layer: the verb, the browser policy, the
// parameters, then the path to the part that answers it.
#include "api.hpp"

#include "browser_policy.hpp"
#include "management.hpp"
#include "request.hpp"

namespace tavo::alpaca {

using namespace detail;

namespace {

// Reads ClientID and ClientTransactionID: each, when sent, a whole number from 0 to
// 4294967295, written in digits alone. Why not, or nothing.
std::optional<std::string> read_ids(Api::Call &call) {
    for (const auto &[name, into] : {std::pair{"ClientID", &call.client_id},
                                     std::pair{"ClientTransactionID", &call.client_transaction}}) {
        const auto given = call.param(name);
        if (!given) continue;
        const auto value = parse_uint32(*given);
        if (!value)
            return std::string(name) + " must be a whole number from 0 to 4294967295, not " +
                   shown(*given);
        *into = *value;
    }
    // A client is known by its id as Alpaca spells it: one that writes it otherwise in a
    // GET would read another client's connection than its PUTs change.
    if (!call.put) {
        call.client_id = 0;
        for (const auto &[key, value] : call.params) {
            if (key != "ClientID") continue;
            const auto id = parse_uint32(value);
            if (!id)
                return "ClientID must be a whole number from 0 to 4294967295, not " + shown(value);
            call.client_id = *id;
            break;
        }
    }
    return std::nullopt;
}

}  // namespace

std::uint32_t Api::next_transaction() {
    return ++server_transaction_;
}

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
    if (const auto why = read_ids(call)) return text(400, *why);

    if (parts.empty()) return text(404, "no such page: " + shown(request.path));
    // What names the wheels (serial numbers, UniqueIDs) is a browser's to read only
    // through the server's own names; so are the device members (a device's name and
    // description name its wheel too), whose replies another origin's page cannot see.
    const bool names_wheels = parts[0].empty() || parts[0] == "management" || parts[0] == "setup";
    if (!put && names_wheels) {
        if (const auto why = foreign_reader(request, info_.host_names)) return text(403, *why);
    }
    if (!put && parts[0] == "api") {
        if (const auto why = rebound_reader(request, info_.host_names)) return text(403, *why);
    }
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
            (parts[4] == "setup" || parts[4] == "settings" || parts[4] == "disconnect")) {
            const auto number = parse_uint32(parts[3]);
            if (!number) return text(400, "device number " + shown(parts[3]) + " is not a number");
            if (parts[4] == "disconnect") return release(call, *number);
            return parts[4] == "setup" ? setup(call, number) : settings(call, *number);
        }
    }
    return text(404, "no such page: " + shown(request.path));
}

}  // namespace tavo::alpaca
