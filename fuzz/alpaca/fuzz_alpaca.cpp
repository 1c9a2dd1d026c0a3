// The Alpaca request layer over fuzzed requests. Input: one byte of wheel state, then
// method, path, query, body and (optionally) Origin, separated by NUL bytes. Checks:
// every answer is an Alpaca JSON document (or a setup page) with HTTP 200, or a 4xx
// plain-text reason; ServerTransactionID rises by one per JSON answer; the wheel is
// moved only while connected, not moving, and to a slot it has.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api.hpp"

namespace {

using namespace tavo::alpaca;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct FuzzWheel final : Wheel {
    WheelState now;
    std::optional<std::string> failure;
    std::string name() const override { return "fuzz wheel"; }
    std::string description() const override { return "fuzz wheel \xff<>&"; }
    WheelState state() const override { return now; }
    Outcome connect() override {
        now.connected = true;
        now.connecting = false;
        return {};
    }
    void disconnect() override { now.connected = false; }
    Outcome move(int position) override {
        check(now.connected && !now.moving && position >= 0 && position < now.filter_count);
        now.moving = true;
        now.position = -1;
        return {};
    }
    std::optional<std::string> take_motion_failure() override { return std::exchange(failure, {}); }
};

struct FuzzDevices final : Devices {
    DeviceEntry entry;
    std::vector<DeviceEntry> list() const override { return {entry}; }
    std::shared_ptr<Wheel> find(std::uint32_t number) const override {
        return number == entry.number ? entry.wheel : nullptr;
    }
};

std::uint32_t last_server_id = 0;

void check_response(const Request &request, const Response &r) {
    if (r.content_type == "application/json") {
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
        check(r.status == 200 && request.method == "GET" && request.path.rfind("/setup", 0) == 0);
    } else {
        check(r.content_type == "text/plain; charset=utf-8");
        check(r.status >= 400 && r.status <= 499 && !r.body.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<std::string> fields;
    while (fields.size() < 5) {
        const auto nul = rest.find('\0');
        fields.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    fields.resize(5);

    auto wheel = std::make_shared<FuzzWheel>();
    wheel->now.connected = (flags & 1) != 0;
    wheel->now.moving = wheel->now.connected && (flags & 2) != 0;
    wheel->now.filter_count = 5 + (flags >> 2) % 5;
    wheel->now.position = wheel->now.moving ? -1 : (flags >> 4) % wheel->now.filter_count;
    wheel->now.names.assign(static_cast<std::size_t>(wheel->now.filter_count), "F\xc3");
    wheel->now.focus_offsets.assign(static_cast<std::size_t>(wheel->now.filter_count), -1);
    if (flags & 0x80) wheel->failure = "motion failed";
    FuzzDevices devices;
    devices.entry = {flags & 0x40 ? 0u : 1u, "fuzz wheel", "id", wheel};
    Api api(devices, ServerInfo{"srv", "maker", "1.0.0", ""});
    last_server_id = 0;

    Request request{fields[0], fields[1], fields[2], fields[3], std::nullopt, "h:1"};
    if (size > 1 && std::count(data + 1, data + size, 0) >= 4) request.origin = fields[4];
    for (int round = 0; round < 2; ++round) check_response(request, api.handle(request));
    return 0;
}
