// The Alpaca request layer: one request in (method, path, query, form body, the two
// headers that matter), one response out (status, content type, body). No sockets and
// no wheel library here: the wheels are reached through the Wheel interface, which the
// server backs with wheel sessions and the tests and the fuzzer with fakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::alpaca {

// Alpaca's error numbers, as they appear in ErrorNumber.
enum Error : int {
    no_error = 0,
    not_implemented = 0x400,
    invalid_value = 0x401,
    not_connected = 0x407,
    invalid_operation = 0x40B,
    action_not_implemented = 0x40C,
    driver_error = 0x500,  // the wheel or the library failed; the message says how
};

struct Outcome {
    int error = no_error;
    std::string message;
    bool ok() const { return error == no_error; }
};

// What a wheel device shows right now; cheap to take (no transfer to the wheel).
struct WheelState {
    bool connected = false;   // open and described
    bool connecting = false;  // asked to connect and not connected yet (absent or lost)
    bool moving = false;
    int filter_count = 0;
    int position = -1;               // 0-based slot; -1 while moving or not known
    std::vector<std::string> names;  // filter_count of them
    std::vector<int> focus_offsets;  // filter_count of them
};

class Wheel {
  public:
    virtual ~Wheel() = default;
    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    virtual WheelState state() const = 0;
    // Asks for the wheel; a wheel that is absent is looked for until disconnect().
    virtual Outcome connect() = 0;
    virtual void disconnect() = 0;
    // Starts a move to a 0-based slot; called only while connected and not moving,
    // with 0 <= position < filter_count. Returns once the wheel accepted or refused.
    virtual Outcome move(int position) = 0;
    // The failure of the last motion this device started, once: the first call after
    // the failure returns its message, later calls return nothing.
    virtual std::optional<std::string> take_motion_failure() = 0;
};

struct DeviceEntry {
    std::uint32_t number = 0;
    std::string name;
    std::string unique_id;
    std::shared_ptr<Wheel> wheel;
};

// The FilterWheel devices served; may grow while the server runs.
class Devices {
  public:
    virtual ~Devices() = default;
    virtual std::vector<DeviceEntry> list() const = 0;  // by device number
    virtual std::shared_ptr<Wheel> find(std::uint32_t number) const = 0;
};

struct ServerInfo {
    std::string server_name = "TAVO Alpaca server";
    std::string manufacturer = "TAVO";
    std::string version;   // "1.0.0"
    std::string location;  // free text from the settings
};

struct Request {
    std::string method;  // "GET", "PUT", anything else is refused
    std::string path;    // decoded path, without the query
    std::string query;   // the raw query string (after '?'), percent-encoded
    std::string body;    // the raw body; a PUT's application/x-www-form-urlencoded form
    std::optional<std::string> origin;  // the Origin header, when present
    std::string host;                   // the Host header
};

struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
    int error_number = 0;  // the ErrorNumber sent, for the log
    std::string reason;    // why it failed (the text body or ErrorMessage), for the log
};

// Splits an application/x-www-form-urlencoded string (query or body) into names and
// values, '+' read as a space; nullopt when a percent escape is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view text);

class Api {
  public:
    Api(const Devices &devices, ServerInfo info) : devices_(devices), info_(std::move(info)) {}
    Response handle(const Request &request);

  private:
    const Devices &devices_;
    ServerInfo info_;
    std::atomic<std::uint32_t> server_transaction_{0};
    std::uint32_t next_transaction();
    struct Call;
    Response device_member(Call &call, std::uint32_t number, const std::string &member);
    Response management(Call &call, const std::string &what);
    Response setup(Call &call, std::optional<std::uint32_t> number);
};

}  // namespace tavo::alpaca
