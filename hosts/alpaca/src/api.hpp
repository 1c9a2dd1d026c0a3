// The Alpaca request layer: one request in (method, path, query, form body, the two
// headers that matter), one response out (status, content type, body). No sockets and
// no wheel library here: the wheels are reached through the Wheel interface, which the
// server backs with wheel sessions and the tests and the fuzzer with fakes. Besides
// Alpaca, it serves the wheels' web page and its settings endpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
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
    bool connected = false;    // open and described
    bool looking_for = false;  // asked to connect and not connected yet (lost: looked for)
    bool moving = false;
    int filter_count = 0;
    int position = -1;               // 0-based slot; -1 while moving or not known
    std::vector<std::string> names;  // filter_count of them
    std::vector<int> focus_offsets;  // filter_count of them
    // The last motion's failure, kept from the failure until the next move or home,
    // clear_error() or a reconnection: every client reads it on position alike.
    std::string motion_failure;
    bool homing = false;  // the motion running is a home
    int target = -1;      // 0-based slot the running motion goes to; -1 when none
};

// What the wheel told about itself, for the page (the WheelInfo action): the
// description and the last status as the library gives them, uninterpreted.
struct RawStatus {
    int flag_1 = 0, flag_2 = 0, flag_3 = 0;
    int position = 0;  // 1-based slot as the wheel reports it
    int byte5 = 0;
};
struct WheelFacts {
    std::string serial;   // "" when the wheel has none
    std::string version;  // "1.2.3"; "" until the wheel was described
    char letter = 0;      // the wheel letter whose names are served; 0 until described
    int description_byte5 = 0, description_byte6 = 0;
    std::optional<RawStatus> status;
    int filter_count = 0;  // from the last description, kept while not connected; 0: never
    // Why a wheel that was asked for is not connected, and since when: it stopped
    // answering ("lost"), is listed but cannot be opened ("cannot-open"), or is not
    // listed ("not-found"). Unset while connected or not asked for.
    struct Absence {
        std::string kind;
        std::string reason;
        std::chrono::system_clock::time_point since;
    };
    std::optional<Absence> absence;
};

// A wheel's setup, as the settings file keeps it.
struct SetupValues {
    std::uint32_t device_number = 0;
    std::optional<char> letter;      // 'A'..'K'; unset: chosen from the description
    std::vector<int> focus_offsets;  // from slot 1; may be shorter than the wheel
};

class Wheel {
  public:
    virtual ~Wheel() = default;
    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    virtual WheelState state() const = 0;
    // Opens the wheel now. A wheel that is absent or cannot be opened stays disconnected
    // and is not looked for (the outcome says why); once open, a wheel that is lost is
    // looked for until disconnect().
    virtual Outcome connect() = 0;
    virtual void disconnect() = 0;
    // Starts a move to a 0-based slot; called only while connected and not moving,
    // with 0 <= position < filter_count. Returns once the wheel accepted or refused.
    virtual Outcome move(int position) = 0;
    // Starts a home; called only while connected and not moving.
    virtual Outcome home() = 0;
    // Clears the wheel's error state and the kept motion failure; called only while
    // connected.
    virtual Outcome clear_error() = 0;
    virtual WheelFacts facts() const = 0;
    // The number of slots, also while not connected: from the last description, or by
    // opening and closing a wheel that was never described. 0 when not known.
    virtual int filter_count() = 0;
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
    // The setup of a device served (find() gives it).
    virtual SetupValues setup(std::uint32_t number) const = 0;
    // Whether `number` is free for a device: no wheel, served or only remembered in the
    // settings, holds it.
    virtual bool number_free(std::uint32_t number) const = 0;
    // Saves checked values (letter A..K, offsets in range, a free number) for a device
    // served, and applies them: the letter to the wheel, the offsets to focusoffsets,
    // the new number to every path at once. An error message when nothing could be
    // saved (nothing is then changed).
    virtual std::optional<std::string> apply_setup(std::uint32_t number,
                                                   const SetupValues &values) = 0;
};

// Bounds on what the settings endpoint accepts.
inline constexpr int focus_offset_limit = 100000;  // |offset| at most this
inline constexpr int max_filter_count = 9;

struct ServerInfo {
    std::string server_name = "TAVO Alpaca server";
    std::string manufacturer = "TAVO";
    std::string version;   // "1.0.0"
    std::string location;  // free text from the settings
    // Names a browser may reach the server by, besides IP addresses and "localhost"
    // (the machine's host name). A page that reached it by any other name came through
    // a name that merely points here (DNS rebinding) and may change nothing.
    std::vector<std::string> host_names;
    // Why the settings cannot be kept (the folder cannot be written), for the page; "".
    std::string settings_warning = {};
};

struct Request {
    std::string method;  // "GET", "PUT", anything else is refused
    std::string path;    // decoded path, without the query
    std::string query;   // the raw query string (after '?'), percent-encoded
    std::string body;    // the raw body; a PUT's application/x-www-form-urlencoded form
    std::optional<std::string> origin;  // the Origin header, when present
    std::string host;                   // the Host header
    std::string fetch_site;             // the Sec-Fetch-Site header, "" when absent
    bool fetch_metadata = false;        // any Sec-Fetch-* header came (only browsers send them)
    bool head = false;                  // a HEAD, served as the GET it names (the body not sent)
};

struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
    int error_number = 0;  // the ErrorNumber sent, for the log
    std::string reason;    // why it failed (the text body or ErrorMessage), for the log
    std::vector<std::pair<std::string, std::string>> headers;  // sent besides Content-Type
};

// A file of the page, embedded at build time (web/ in the source tree).
struct Asset {
    std::string_view body;
    std::string_view content_type;
    std::string_view style_hash;  // base64 SHA-256 of a page's inlined style sheet, or ""
};
// The file served at `path` ("/app.js"), if any.
std::optional<Asset> web_asset(std::string_view path);

// Splits an application/x-www-form-urlencoded string (query or body) into names and
// values, '+' read as a space; nullopt when a percent escape is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view text);

class Api {
  public:
    Api(Devices &devices, ServerInfo info) : devices_(devices), info_(std::move(info)) {}
    Response handle(const Request &request);
    struct Call;  // one request being answered (request.hpp)

  private:
    Devices &devices_;
    ServerInfo info_;
    std::atomic<std::uint32_t> server_transaction_{0};
    // The clients (by ClientID; 0 without one) holding each wheel connected, at most
    // max_holders each, so that made-up ClientIDs cannot grow it without bound; and how
    // many connects and disconnects of it are under way (Connecting).
    static constexpr std::size_t max_holders = 256;
    struct Holds {
        std::set<std::uint32_t> clients;
        int changing = 0;
    };
    std::mutex holds_mutex_;       // guards holds_, briefly
    std::mutex transition_mutex_;  // orders connects and disconnects (held while opening)
    std::map<const Wheel *, Holds> holds_;
    // Adds or drops a client's hold; the wheel is opened for the first and closed when
    // none is left.
    Outcome hold(Wheel &wheel, std::uint32_t client, bool on);
    bool holds(const Wheel &wheel, std::uint32_t client);
    std::size_t holders(const Wheel &wheel);
    bool changing(const Wheel &wheel);  // a connect or disconnect under way
    std::uint32_t next_transaction();
    Response device_member(Call &call, std::uint32_t number, const std::string &member);
    Response management(Call &call, const std::string &what);
    Response setup(Call &call, std::optional<std::uint32_t> number);
    Response settings(Call &call, std::uint32_t number);
    // The page's disconnect: every hold dropped, the wheel closed.
    Response release(Call &call, std::uint32_t number);
    Response succeeded(Call &call, nlohmann::json value);
};

}  // namespace tavo::alpaca
