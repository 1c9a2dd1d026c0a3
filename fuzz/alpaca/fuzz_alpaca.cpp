// The Alpaca request layer over fuzzed requests. Input: one byte of wheel state, then
// method, path, query, body and (optionally) Origin and Sec-Fetch-Site, separated by NUL
// bytes. Checks: every answer is an Alpaca JSON document with HTTP 200, a settings
// document (200 ok, or 400/500 with the reasons), a file of the page, or a 4xx
// plain-text reason; ServerTransactionID rises by one per Alpaca answer; the wheel is
// moved or homed only while connected, not moving, and to a slot it has; settings are
// saved only when every value is in bounds; a request from a foreign page, and any GET,
// changes nothing.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api.hpp"
#include "fuzz_devices.hpp"

namespace {

using namespace tavo::alpaca;
using namespace tavo::alpaca::fuzz;

std::uint32_t last_server_id = 0;

bool settings_path(const std::string &path) {
    return path.rfind("/setup/v1/filterwheel/", 0) == 0 && path.size() > 9 &&
           path.compare(path.size() - 9, 9, "/settings") == 0;
}

void check_response(const Request &request, const Response &r) {
    if (r.content_type == "application/json" && settings_path(request.path)) {
        check(r.status == 200 || r.status == 400 || r.status == 500);
        const auto doc = nlohmann::json::parse(r.body, nullptr, false);
        check(doc.is_object());
        if (request.method == "GET") {
            check(r.status == 200 && !doc.contains("ok"));
        } else {
            check(doc.contains("ok") && doc["ok"].is_boolean());
            check(doc["ok"].get<bool>() == (r.status == 200));
            if (r.status != 200) check(doc.contains("errors") && !doc["errors"].empty());
        }
        if (r.status == 200)
            for (const char *key : {"DeviceNumber", "Letter", "FocusOffsets"})
                check(doc.contains(key));
    } else if (r.content_type == "application/json") {
        check(r.status == 200);
        const auto doc = nlohmann::json::parse(r.body, nullptr, false);
        check(doc.is_object());
        for (const char *key : {"ClientTransactionID", "ServerTransactionID", "ErrorNumber"})
            check(doc.contains(key) && doc[key].is_number_integer());
        check(doc.contains("ErrorMessage") && doc["ErrorMessage"].is_string());
        const auto client = doc["ClientTransactionID"].get<std::int64_t>();
        check(client >= 0 && client <= 0xFFFFFFFF);
        const auto server = doc["ServerTransactionID"].get<std::uint32_t>();
        check(server == last_server_id + 1);
        last_server_id = server;
        const int error = doc["ErrorNumber"].get<int>();
        check(error == 0 || (error >= 0x400 && error <= 0xFFF));
        check((error == 0) == doc["ErrorMessage"].get<std::string>().empty());
        check(error == r.error_number);
    } else if (r.content_type == "text/html; charset=utf-8") {
        check(r.status == 200 && request.method == "GET");
        check(request.path == "/" || request.path.rfind("/setup", 0) == 0);
        check(r.body.find("{{") == std::string::npos);
    } else if (r.content_type == "text/plain; charset=utf-8") {
        check(r.status >= 400 && r.status <= 499 && !r.body.empty());
    } else {
        check(r.status == 200 && request.method == "GET" &&
              web_asset(request.path == "/favicon.ico" ? "/favicon.svg" : request.path));
    }
}

// Whether the request layer must refuse this request as coming from another site's page.
bool foreign(const Request &request) {
    std::string site = request.fetch_site;
    for (auto &c : site) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (site == "cross-site") return true;
    if (!request.origin) return false;
    std::string origin = *request.origin, host = request.host;
    for (auto *s : {&origin, &host})
        for (auto &c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return origin != "http://" + host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<std::string> fields;
    while (fields.size() < 6) {
        const auto nul = rest.find('\0');
        fields.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    fields.resize(6);

    FuzzDevices devices;
    set_up(devices, flags);
    Api api(devices, ServerInfo{"srv", "maker", "1.0.0", "", {"h"}});
    last_server_id = 0;

    Request request{fields[0], fields[1], fields[2], fields[3], std::nullopt, "h:1", fields[5]};
    if (size > 1 && std::count(data + 1, data + size, 0) >= 4) request.origin = fields[4];
    changes = 0;
    for (int round = 0; round < 2; ++round) check_response(request, api.handle(request));
    if (request.method != "PUT" || foreign(request)) check(changes == 0);
    return 0;
}
