// The request layer against a fake wheel: routing, parameters, transaction ids, the
// origin check, and the rules a wheel device follows; plus the device plan, the
// settings file and the discovery datagram; and the transport's refusal log on loopback.
#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "api.hpp"
#include "discovery.hpp"
#include "http_server.hpp"
#include "log_fold.hpp"
#include "plan.hpp"
#include "platform.hpp"
#include "request.hpp"
#include "settings.hpp"

#ifndef _WIN32
// fsync as the settings code calls it (the library it is in is linked into this test):
// the real one, unless a test makes it fail, to see that a save never replaces the file
// before its new contents are on the disk.
namespace {
// Set by one test around a single save, then cleared again. It is atomic, as is the counter below,
// because this fsync stands in for the whole process and may be entered from whatever thread calls
// it.
std::atomic<bool> fail_fsync{false};
// Raised before the failure check, so failed calls count too. It is not reset between tests: a
// test takes the value before its save and looks at the difference.
std::atomic<int> fsyncs{0};
}  // namespace
// Defined in the test program with C linkage and the system's own signature, so that calls to
// fsync made by the linked settings code arrive here instead of at the C library.
extern "C" int fsync(int fd) {
    ++fsyncs;
    if (fail_fsync) {
        // Callers of fsync look for the reason in errno, so a made-up failure has to set it as a
        // real one would.
        errno = EIO;
        return -1;
    }
    using Real = int (*)(int);
    // RTLD_NEXT finds the next fsync after this program's own; calling fsync by name here would
    // recurse without end. The lookup happens once, on the first call that is let through. The
    // bit_cast turns dlsym's object pointer into a function pointer of the same size.
    static const auto real = std::bit_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}
#endif

namespace tavo::alpaca {
namespace {

using nlohmann::json;

// A wheel in memory. Tests edit its public fields to set the scene and read its counters to see
// which calls reached it. Nothing runs in the background: a move or a homing, once started, lasts
// until the test itself changes `now`.
struct FakeWheel final : Wheel {
    WheelState now;
    std::vector<int> moves;
    // Calls that arrived, counted on entry: a connect that goes on to fail still raises
    // `connects`.
    int connects = 0, disconnects = 0, homes = 0, clears = 0;
    // What connect() returns. Left at its default it counts as success; a test assigns an error
    // and a message to make connects fail, and `{}` to let them succeed again.
    Outcome connect_outcome;

    // Five slots, so valid positions are 0..4, with one name and one offset for each slot. Tests
    // that have disturbed the state go back to this one by assigning `FakeWheel().now`.
    FakeWheel() {
        now.connected = true;
        now.filter_count = 5;
        now.position = 2;
        now.names = {"L", "R", "G", "B", "Ha"};
        now.focus_offsets = {0, 10, -20, 30, 0};
    }
    std::string name() const override { return "fake wheel"; }
    // The angle brackets matter: the page test looks for them escaped as &lt; and &gt;.
    std::string description() const override { return "a fake wheel <5 slots>"; }
    WheelState state() const override { return now; }
    // It runs after the call is counted and before the outcome is applied, so a request sent from
    // inside it meets the server in the middle of a connect.
    std::function<void()> while_connecting;  // called inside connect()
    Outcome connect() override {
        ++connects;
        if (while_connecting) while_connecting();
        // A failed connect leaves `connected` as it was. A wheel already open for one client
        // therefore stays open when a second client's connect fails.
        if (connect_outcome.ok()) now.connected = true;
        return connect_outcome;
    }
    void disconnect() override {
        ++disconnects;
        now.connected = false;
    }
    // Records the position without checking its range, so a bad value that slipped past the
    // request layer would show up in `moves`. Afterwards the fake reads as moving at position -1,
    // and a test that wants a second move must clear `moving` first.
    Outcome move(int position) override {
        moves.push_back(position);
        now.moving = true;
        now.position = -1;
        return {};
    }
    Outcome home() override {
        ++homes;
        now.moving = now.homing = true;
        now.position = -1;
        return {};
    }
    // Emptying the text is what ends the failure: the reads that answered with an error succeed
    // again from here on.
    Outcome clear_error() override {
        ++clears;
        now.motion_failure.clear();
        return {};
    }
    int known_count = 0;  // the slot count while not connected
    // Two sources: the live count while connected, the remembered one otherwise. With
    // `known_count` at 0 a disconnected wheel counts as not yet described, and the settings then
    // accept a list of offsets without knowing its right length.
    int filter_count() override { return now.connected ? now.filter_count : known_count; }
    std::optional<WheelFacts::Absence> absence;
    // Fixed facts, apart from `known_count` and `absence`. The raw status says position 3 while
    // `now` starts at position 2, so a test can tell from the number which of the two a reply was
    // built from. The two 'B's are the letter and a raw byte, which WheelInfo shows as 66.
    WheelFacts facts() const override {
        return {"S<1>", "1.2.3", 'B', 'B', 7, RawStatus{0, 1, 0, 3, 9}, known_count, absence};
    }
};

// The device list and settings store in memory. Saved values are keyed by device number, so a save
// that renumbers a wheel has to move both its settings and its list entry, which apply_setup()
// does.
struct FakeDevices final : Devices {
    std::vector<DeviceEntry> entries;
    std::map<std::uint32_t, SetupValues> kept;  // by device number
    std::vector<std::uint32_t> remembered;      // numbers of wheels not served
    // Values that were really saved, in order; a save refused through `save_error` adds nothing.
    std::vector<SetupValues> applied;
    std::optional<std::string> save_error;
    std::vector<DeviceEntry> list() const override { return entries; }
    // An unknown number gives a null pointer, which number_free() uses as its test for "not
    // served".
    std::shared_ptr<Wheel> find(std::uint32_t number) const override {
        for (const auto &e : entries)
            if (e.number == number) return e.wheel;
        return nullptr;
    }
    // The number is written over whatever was stored, so that a wheel without saved settings still
    // answers with its own number: setup(3) on an empty store gives 3, no letter and no offsets.
    SetupValues setup(std::uint32_t number) const override {
        auto values = kept.count(number) ? kept.at(number) : SetupValues{};
        values.device_number = number;
        return values;
    }
    // A number is taken when a listed wheel has it or an absent one is remembered under it. With
    // wheels 3 and 4 listed and 7 remembered, 9 is free while 4 and 7 are not. It also says no to
    // 3 for wheel 3 itself, so a form that repeats the wheel's own number passes only if the
    // caller treats that case apart.
    bool number_free(std::uint32_t number) const override {
        return !find(number) &&
               std::find(remembered.begin(), remembered.end(), number) == remembered.end();
    }
    // Returns the error text, or nothing on success. The error is tested before anything changes,
    // so a failed save leaves the store, the list and `applied` alone.
    std::optional<std::string> apply_setup(std::uint32_t number,
                                           const SetupValues &values) override {
        if (save_error) return save_error;
        applied.push_back(values);
        // The old entry goes before the new one is written. In the other order a save that keeps
        // its number would erase what it had just stored.
        kept.erase(number);
        kept[values.device_number] = values;
        for (auto &e : entries)
            if (e.number == number) e.number = values.device_number;
        return std::nullopt;
    }
};

// The 3 must match the device number that SetUp() gives the fake wheel.
const std::string fw = "/api/v1/filterwheel/3/";

// Starts each test with one connected wheel, number 3, held by client 0. Tests change `devices`
// and `wheel` after the Api is built and expect it to notice, so it works on these very objects;
// `devices` is declared before `api` and so outlives it.
class ApiTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeWheel> wheel = std::make_shared<FakeWheel>();
    FakeDevices devices;
    std::unique_ptr<Api> api;
    void SetUp() override {
        devices.entries.push_back({3, "fake wheel", "uuid-3", wheel});
        // The names in the last list count as the server's own when a browser's request is judged
        // by its Host. The helpers below send the Host "h:1", which matches "h".
        api = std::make_unique<Api>(
            devices,
            ServerInfo{
                "srv", "maker", "1.0.0", "roof", {"h", "wheelhost.local", "allowed.example.org"}});
        // The anonymous client (no ClientID) holds the wheel, as curl would after connecting.
        put(fw + "connected", "Connected=true");
        // The connect just made was counted; tests expect to start from zero.
        wheel->connects = 0;
    }
    // Neither helper sends browser marks unless put() is given an origin, so their requests pass
    // as those of an ordinary client. The fields are, in order: method, path, query, body, Origin,
    // Host and Sec-Fetch-Site.
    Response get(const std::string &path, const std::string &query = "") {
        return api->handle({"GET", path, query, "", std::nullopt, "h:1", ""});
    }
    // `body` goes in as a raw form, so a '+' in it means a space and a real plus sign has to be
    // written %2B.
    Response put(const std::string &path, const std::string &body,
                 std::optional<std::string> origin = std::nullopt) {
        return api->handle({"PUT", path, "", body, std::move(origin), "h:1", ""});
    }
    // The JSON document of an Alpaca reply, checked for its fixed fields.
    static json doc(const Response &r) {
        // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT. A
        // plain-text reply is reported here, and the parse below then throws and ends the test.
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.content_type, "application/json");
        json d = json::parse(r.body);
        // "Value" is not among the fixed fields, because some replies, such as commandblind's,
        // come without it.
        for (const char *key :
             {"ClientTransactionID", "ServerTransactionID", "ErrorNumber", "ErrorMessage"})
            EXPECT_TRUE(d.contains(key)) << key << " in " << r.body;
        return d;
    }
};

// The status depends on how far a request is understood. A path below the API that names no known
// version, type, device or member gives 400, a known member with the wrong method 405, a setup
// path of a wheel not served 403, and a path outside them 404. The number 4294967296 is 2^32,
// which cut to 32 bits would turn into device 0.
TEST_F(ApiTest, RequestsThatAreNotUnderstoodGetPlainText4xx) {
    struct Case {
        const char *method, *path;
        int status;
    } cases[] = {
        {"GET", "/api/v1/filterwheel/3/Position", 400},  // member names are lower case
        {"GET", "/api/v1/FilterWheel/3/position", 400},
        {"GET", "/api/v2/filterwheel/3/position", 400},
        {"GET", "/api/v1/camera/3/position", 400},
        {"GET", "/api/v1/filterwheel/0/position", 400},  // no such device
        {"GET", "/api/v1/filterwheel/x/position", 400},
        {"GET", "/api/v1/filterwheel/4294967296/position", 400},
        {"GET", "/api/v1/filterwheel/3", 400},
        {"GET", "/api/v1/filterwheel/3/position/more", 400},
        {"GET", "/api/v1/filterwheel/3/tracking", 400},
        {"GET", "/api/v1/filterwheel/3/connect", 405},
        {"PUT", "/api/v1/filterwheel/3/names", 405},
        {"POST", "/api/v1/filterwheel/3/position", 405},
        {"DELETE", "/api/v1/filterwheel/3/position", 405},
        {"GET", "/management/v2/description", 400},
        {"GET", "/management/v1/whatever", 400},
        {"PUT", "/management/v1/description", 405},
        {"GET", "/setup/v1/filterwheel/0/setup", 403},
        {"PUT", "/", 405},
        {"GET", "/index.html", 404},  // only through the page's own paths
        {"PUT", "/app.js", 404},
        {"GET", "/app.js/x", 404},
        {"GET", "/setup/v1/filterwheel/0/settings", 403},
        {"GET", "/setup/v1/filterwheel/x/settings", 400},
        {"GET", "/etc/passwd", 404},
        {"GET", "", 404},
    };
    for (const auto &c : cases) {
        const auto r = api->handle({c.method, c.path, "", "", std::nullopt, "h:1", ""});
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << c.path;
        EXPECT_FALSE(r.body.empty());
    }
    // No row may have reached the wheel, the wrong methods on `position` included.
    EXPECT_TRUE(wheel->moves.empty());
}

// The expected values are those of the FakeWheel constructor, so a change there has to be repeated
// in this table.
TEST_F(ApiTest, EveryGetMemberOfAConnectedWheel) {
    struct Case {
        const char *member;
        json value;
    } cases[] = {
        {"connected", true},
        {"connecting", false},
        {"description", "a fake wheel <5 slots>"},
        {"driverversion", "1.0"},
        {"interfaceversion", 3},
        {"name", "fake wheel"},
        {"supportedactions", {"Home", "ClearError", "WheelInfo"}},
        {"names", {"L", "R", "G", "B", "Ha"}},
        {"focusoffsets", {0, 10, -20, 30, 0}},
        {"position", 2},
    };
    for (const auto &c : cases) {
        const auto d = doc(get(fw + c.member));
        EXPECT_EQ(d["ErrorNumber"], 0) << c.member;
        EXPECT_EQ(d["Value"], c.value) << c.member;
    }
    const auto info = doc(get(fw + "driverinfo"));
    // The wording of driverinfo is left open; it only has to be a string with something in it.
    EXPECT_TRUE(info["Value"].is_string() && !info["Value"].get<std::string>().empty());
    const auto state = doc(get(fw + "devicestate"))["Value"];
    // ASSERT, because the lines below index both items.
    ASSERT_EQ(state.size(), 2u);
    // The JSON library reads a list of pairs that each begin with a string as an object. This is
    // {"Name": "Position", "Value": 2}, not an array of arrays.
    EXPECT_EQ(state[0], json({{"Name", "Position"}, {"Value", 2}}));
    EXPECT_EQ(state[1]["Name"], "TimeStamp");
}

// Here the wheel itself is disconnected while client 0 still has its hold from SetUp(), so the
// refusals come from the state of the wheel. A refused read still carries a Value of the right
// kind: -1 for the position, an empty array for the lists.
TEST_F(ApiTest, DisconnectedWheelAnswersNotConnectedWhereAlpacaSaysSo) {
    wheel->now = WheelState{};
    struct Case {
        const char *member;
        int error;
        json value;
    } cases[] = {
        {"connected", 0, false},
        {"connecting", 0, false},
        {"name", 0, "fake wheel"},
        {"description", 0, "a fake wheel <5 slots>"},
        {"interfaceversion", 0, 3},
        {"supportedactions", 0, {"Home", "ClearError", "WheelInfo"}},
        {"position", 0x407, -1},
        {"names", 0x407, json::array()},
        {"focusoffsets", 0x407, json::array()},
        {"devicestate", 0x407, json::array()},
    };
    for (const auto &c : cases) {
        const auto d = doc(get(fw + c.member));
        EXPECT_EQ(d["ErrorNumber"], c.error) << c.member;
        EXPECT_EQ(d["Value"], c.value) << c.member;
        // The message and the number go together: text with an error, an empty string without one.
        EXPECT_EQ(d["ErrorMessage"].get<std::string>().empty(), c.error == 0) << c.member;
    }
    EXPECT_EQ(doc(put(fw + "position", "Position=1"))["ErrorNumber"], 0x407);
    EXPECT_TRUE(wheel->moves.empty());
}

// Two kinds of refusal. Text that is no whole number, or a misspelt parameter name, is a bad
// request and gets HTTP 400. A whole number outside 0..4 gets HTTP 200 with error 0x401, however
// long it is. The big values would become valid slots if they were cut down: 65537 is 1 in 16
// bits, 4294967296 is 0 in 32 bits, and -18446744073709551614 is 2 in 64 bits.
TEST_F(ApiTest, PositionValuesAreCheckedBeforeAnyMove) {
    struct Case {
        const char *body;
        int status;  // HTTP
        int error;   // ErrorNumber when 200
        int move;    // the 0-based move made, or -1
    } cases[] = {
        {"Position=0", 200, 0, 0},
        {"Position=4", 200, 0, 4},
        {"Position=%2B1", 200, 0, 1},  // "+1"
        {"Position=5", 200, 0x401, -1},
        {"Position=-1", 200, 0x401, -1},
        {"Position=65536", 200, 0x401, -1},
        {"Position=65537", 200, 0x401, -1},
        {"Position=4294967296", 200, 0x401, -1},
        {"Position=99999999999999999999999", 200, 0x401, -1},
        {"Position=18446744073709551618", 200, 0x401, -1},  // 2^64 + 2: never slot 2
        {"Position=-18446744073709551614", 200, 0x401, -1},
        {"Position=-99999999999999999999999", 200, 0x401, -1},
        {"Position=", 400, 0, -1},
        {"Position=abc", 400, 0, -1},
        {"Position=1.0", 400, 0, -1},
        {"Position=+1", 400, 0, -1},  // '+' in a form is a space
        {"Position=0x1", 400, 0, -1},
        {"Position=%zz", 400, 0, -1},
        {"position=1", 400, 0, -1},
        {"pOSITION=2", 400, 0, -1},
        {"", 400, 0, -1},
    };
    for (const auto &c : cases) {
        wheel->moves.clear();
        // An accepted row leaves the fake moving, and the next row would then be refused with
        // 0x40B whatever its value.
        wheel->now.moving = false;
        const auto r = put(fw + "position", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (r.status == 200) {
            EXPECT_EQ(json::parse(r.body)["ErrorNumber"], c.error) << c.body;
        } else {
            EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
        }
        // Compares the whole list, so a second move or a wrong slot fails as well as a missing
        // move.
        EXPECT_EQ(wheel->moves, c.move < 0 ? std::vector<int>{} : std::vector<int>{c.move})
            << c.body;
    }
}

// The fake does not finish the first move by itself, so the second request surely meets a moving
// wheel. It is refused with 0x40B and not queued: `moves` still holds just the 4.
TEST_F(ApiTest, MovingWheelReadsMinusOneAndRefusesAnotherMove) {
    EXPECT_EQ(doc(put(fw + "position", "Position=4"))["ErrorNumber"], 0);
    EXPECT_EQ(doc(get(fw + "position"))["Value"], -1);
    EXPECT_EQ(doc(put(fw + "position", "Position=1"))["ErrorNumber"], 0x40B);
    EXPECT_EQ(wheel->moves, std::vector<int>{4});
}

// The failure text stays in the wheel's state, and reading it does not use it up. Only the
// ClearError action near the end of the test removes it.
TEST_F(ApiTest, MotionFailureIsSeenByEveryReadUntilCleared) {
    wheel->now.motion_failure = "wheel X: moving to slot 4: time-out";
    // Clients 1 and 2 need holds of their own; without one their reads would answer 0x407 instead
    // of the motion failure.
    for (const char *client : {"ClientID=1", "ClientID=2"})
        put(fw + "connected", std::string(client) + "&Connected=true");
    for (const char *client : {"ClientID=1", "ClientID=2", ""}) {  // whoever reads first
        // The second round shows that a client's own first read has not cleared the failure for
        // it.
        for (int i = 0; i < 2; ++i) {
            const auto position = doc(get(fw + "position", client));
            EXPECT_EQ(position["ErrorNumber"], 0x500) << client;
            EXPECT_EQ(position["ErrorMessage"], "wheel X: moving to slot 4: time-out");
            const auto state = doc(get(fw + "devicestate", client));
            EXPECT_EQ(state["ErrorNumber"], 0x500);
            // Besides the error number, the list itself must leave the position out, so that a
            // client reading just the list is not given a stale slot.
            for (const auto &item : state["Value"]) EXPECT_NE(item["Name"], "Position");
        }
    }
    // The page's WheelInfo shows it too, beside the raw status.
    const auto info = json::parse(
        doc(put(fw + "action", "Action=WheelInfo&Parameters="))["Value"].get<std::string>());
    // An action's Value is a string that holds a JSON document of its own, which is why the reply
    // is parsed twice.
    EXPECT_EQ(info["MotionFailure"], "wheel X: moving to slot 4: time-out");
    // This is the raw status from facts(), hence 3 and not the 2 in `now`.
    EXPECT_EQ(info["Status"]["Position"], 3);
    EXPECT_EQ(doc(put(fw + "action", "Action=ClearError&Parameters="))["ErrorNumber"], 0);
    EXPECT_EQ(doc(get(fw + "position"))["ErrorNumber"], 0);
    EXPECT_EQ(doc(get(fw + "devicestate"))["Value"][0]["Name"], "Position");
}

// Follows the holds of two clients, 0 and 5, through `connected`, `connect` and `disconnect`. The
// order matters, since each step starts from the holds the one before it left. The value of
// Connected is read in any case, while the parameter name must be spelt exactly.
TEST_F(ApiTest, ConnectionMembers) {
    EXPECT_EQ(doc(put(fw + "connected", "Connected=False"))["ErrorNumber"], 0);
    // Client 0 was the sole holder, so letting go also disconnects the wheel.
    EXPECT_EQ(wheel->disconnects, 1);
    EXPECT_EQ(doc(put(fw + "connected", "Connected=TRUE"))["ErrorNumber"], 0);
    EXPECT_EQ(wheel->connects, 1);
    EXPECT_EQ(doc(put(fw + "disconnect", ""))["ErrorNumber"], 0);
    EXPECT_EQ(doc(put(fw + "connect", ""))["ErrorNumber"], 0);
    // Both spellings of connecting reach the wheel: one call through `connected`, one through
    // `connect`.
    EXPECT_EQ(wheel->connects, 2);
    EXPECT_EQ(put(fw + "connected", "Connected=yes").status, 400);
    EXPECT_EQ(put(fw + "connected", "connected=true").status, 400);

    // Connecting is true while a connect runs, and only then: not for a lost wheel that
    // is being looked for, which reads not connected for its holders, with the reason.
    std::optional<bool> during;
    // This request is sent from inside connect(), on the same thread. It would hang if the server
    // kept a plain lock over the connect that reading `connecting` needs as well.
    wheel->while_connecting = [&] { during = doc(get(fw + "connecting"))["Value"]; };
    EXPECT_EQ(doc(put(fw + "connect", "ClientID=5"))["ErrorNumber"], 0);
    // Otherwise the connects further down would run it again.
    wheel->while_connecting = nullptr;
    // `during` is still empty if the callback did not run, and an empty optional does not equal
    // true, so that case fails here too.
    EXPECT_EQ(during, true);
    // Client 5 keeps its hold while the wheel is gone. The answers below therefore depend on the
    // wheel's state and not on a missing hold.
    wheel->now.connected = false;
    wheel->now.looking_for = true;
    wheel->absence = WheelFacts::Absence{"lost", "wheel W3 stopped answering", {}};
    EXPECT_EQ(doc(get(fw + "connecting", "ClientID=5"))["Value"], false);
    EXPECT_EQ(doc(get(fw + "connected", "ClientID=5"))["Value"], false);
    const auto lost = doc(get(fw + "position", "ClientID=5"));
    EXPECT_EQ(lost["ErrorNumber"], 0x407);
    // The text comes from `absence`, so the client learns why the wheel is away and not merely
    // that it is.
    EXPECT_NE(lost["ErrorMessage"].get<std::string>().find("stopped answering"), std::string::npos);
    wheel->absence.reset();
    wheel->now = FakeWheel().now;
    EXPECT_EQ(doc(put(fw + "disconnect", "ClientID=5"))["ErrorNumber"], 0);

    // A wheel that is absent: Connected=true and connect fail with the reason (never
    // with NotConnected), and the wheel is left disconnected, not looked for.
    EXPECT_EQ(doc(put(fw + "disconnect", ""))["ErrorNumber"], 0);  // no hold left
    wheel->now = WheelState{};
    wheel->connect_outcome = {Error::driver_error, "wheel W9 is not attached"};
    // Both ways to connect must behave alike when the wheel is absent.
    for (const auto &[member, body] :
         {std::pair{"connected", "Connected=true"}, std::pair{"connect", ""}}) {
        const int disconnects = wheel->disconnects;
        const auto reply = doc(put(fw + member, body));
        EXPECT_EQ(reply["ErrorNumber"], 0x500) << member;
        EXPECT_EQ(reply["ErrorMessage"], "wheel W9 is not attached");
        // With no other holder, the failed connect is followed by one disconnect() call. When
        // somebody else holds the wheel no such call may come, as the next test checks.
        EXPECT_EQ(wheel->disconnects, disconnects + 1) << member;
        EXPECT_EQ(doc(get(fw + "connected"))["Value"], false);
    }
}

// The wheel is disconnected when its last holder lets go, and each client sees its own connection
// rather than the wheel's. The `disconnects` count is carried through the whole test: 0, then 1,
// 2, 3 and 4.
TEST_F(ApiTest, ConnectedIsHeldPerClient) {
    // `client` is a ready-made prefix that includes its '&', or empty for client 0. The reply
    // comes back parsed, so callers can look at the error number.
    const auto set = [&](const std::string &client, bool on) {
        return doc(put(fw + "connected", client + "Connected=" + (on ? "true" : "false")));
    };
    set("ClientID=1&", true);
    set("ClientID=2&", true);
    set("", true);  // client 0
    set("ClientID=1&", false);
    set("ClientID=1&", false);  // again: no hold left to drop
    set("", false);
    // Of the clients 0, 1 and 2, only 2 is left. Client 1 let go twice; if holds were a mere
    // counter, its second release would have used up client 2's.
    EXPECT_EQ(wheel->disconnects, 0);
    // Each client reads its own connection: one that let go is not connected, and the
    // members that need a connection refuse it, while the wheel serves the one left.
    for (const char *gone : {"ClientID=1", "", "ClientID=0", "clientid=2", "ClientID=3"}) {
        EXPECT_EQ(doc(get(fw + "connected", gone))["Value"], false) << gone;
        for (const char *member : {"position", "names", "focusoffsets", "devicestate"})
            EXPECT_EQ(doc(get(fw + member, gone))["ErrorNumber"], 0x407) << gone << member;
    }
    // Commands need a hold as much as reads do, although the wheel itself is connected and could
    // obey.
    EXPECT_EQ(doc(put(fw + "position", "ClientID=1&Position=1"))["ErrorNumber"], 0x407);
    EXPECT_EQ(doc(put(fw + "action", "ClientID=1&Action=Home"))["ErrorNumber"], 0x407);
    EXPECT_TRUE(wheel->moves.empty() && wheel->homes == 0);
    EXPECT_EQ(doc(get(fw + "connected", "ClientID=2"))["Value"], true);
    EXPECT_EQ(doc(get(fw + "position", "ClientID=2"))["Value"], 2);
    const auto info = json::parse(doc(put(fw + "action", "ClientID=1&Action=WheelInfo"))["Value"]
                                      .get<std::string>());  // the page's view: open, not held
    // WheelInfo answers a client without a hold. Connected speaks of the wheel, Held of the client
    // that asks, and Holders counts client 2, the one left.
    EXPECT_EQ(info["Connected"], true);
    EXPECT_EQ(info["Held"], false);
    EXPECT_EQ(info["Holders"], 1);
    EXPECT_EQ(info["Position"], 2);
    // The count goes from 0 to 1 now, because this was the last hold.
    EXPECT_EQ(doc(put(fw + "disconnect", "ClientID=2"))["ErrorNumber"], 0);  // the last hold
    EXPECT_EQ(wheel->disconnects, 1);
    EXPECT_EQ(doc(get(fw + "connected", "ClientID=2"))["Value"], false);

    // The page's disconnect drops every hold at once.
    set("ClientID=7&", true);
    set("ClientID=8&", true);
    // Clients 7 and 8 both hold the wheel at this point, and one request without a ClientID
    // releases them together, with a single disconnect().
    EXPECT_EQ(doc(put("/setup/v1/filterwheel/3/disconnect", ""))["ErrorNumber"], 0);
    EXPECT_EQ(wheel->disconnects, 2);
    set("ClientID=9&", true);
    set("ClientID=9&", false);
    // Client 9 came and went alone. Had 7 or 8 kept a hold, the count would have stayed at 2.
    EXPECT_EQ(wheel->disconnects, 3);  // 7 and 8 hold it no longer
    EXPECT_EQ(get("/setup/v1/filterwheel/3/disconnect").status, 405);
    EXPECT_EQ(put("/setup/v1/filterwheel/4/disconnect", "").status, 403);
    // A failed connect takes no hold and leaves the holds of others as they are.
    set("ClientID=1&", true);
    wheel->connect_outcome = {Error::driver_error, "lost"};
    // The error shows that a second client's connect goes to the wheel too, instead of being
    // granted because the wheel is already open.
    EXPECT_EQ(set("ClientID=2&", true)["ErrorNumber"], 0x500);
    EXPECT_EQ(wheel->disconnects, 3);
    set("ClientID=2&", false);
    // Client 2 got no hold from its failed connect, so its release changes nothing and client 1
    // keeps the wheel.
    EXPECT_EQ(wheel->disconnects, 3);
    set("ClientID=1&", false);
    EXPECT_EQ(wheel->disconnects, 4);

    // Made-up ClientIDs hold no more than 256 places; a holder may still connect again.
    wheel->connect_outcome = {};
    // Fills the places exactly. ASSERT stops at the first refusal, because the checks below mean
    // nothing unless 256 clients really hold the wheel.
    for (int id = 1; id <= 256; ++id)
        ASSERT_EQ(set("ClientID=" + std::to_string(id) + "&", true)["ErrorNumber"], 0) << id;
    EXPECT_EQ(set("ClientID=257&", true)["ErrorNumber"], 0x40B);
    // Client 256 has a place already and needs no new one. After it lets go, 257 fits in.
    EXPECT_EQ(set("ClientID=256&", true)["ErrorNumber"], 0);
    set("ClientID=256&", false);
    EXPECT_EQ(set("ClientID=257&", true)["ErrorNumber"], 0);
}

// Parameters are checked before the answer "not implemented": a missing or unreadable Raw gives
// HTTP 400, a complete request gives HTTP 200 with error 0x400.
TEST_F(ApiTest, CommandsAreNotImplemented) {
    struct Case {
        const char *member, *body;
        int status;
        json value;  // null: none
    } cases[] = {
        {"commandblind", "Command=x&Raw=false", 200, nullptr},
        {"commandbool", "Command=x&Raw=True", 200, false},
        {"commandstring", "Command=x&Raw=false", 200, ""},
        {"commandstring", "Command=x&Raw=maybe", 400, nullptr},
        {"commandstring", "Command=x", 400, nullptr},
    };
    for (const auto &c : cases) {
        const auto r = put(fw + c.member, c.body);
        EXPECT_EQ(r.status, c.status) << c.member << " " << c.body;
        if (r.status != 200) continue;
        const auto d = json::parse(r.body);
        EXPECT_EQ(d["ErrorNumber"], 0x400) << c.member;
        // A null in the table means that the reply has no Value field at all. The `false` and the
        // empty string are real values and must be present.
        EXPECT_EQ(d.contains("Value"), !c.value.is_null()) << c.member;
        if (!c.value.is_null()) {
            EXPECT_EQ(d["Value"], c.value) << c.member;
        }
    }
}

// Home needs a connected wheel at rest, ClearError a connected one, and WheelInfo answers either
// way. An unknown action gives 0x40C. Action names are matched in any case, but the parameter name
// `Action` is not.
TEST_F(ApiTest, ActionsHomeClearErrorAndWheelInfo) {
    struct Case {
        const char *body;
        bool connected, moving;
        int status, error;  // HTTP; ErrorNumber when 200
        int homes, clears;  // calls made
    } cases[] = {
        {"Action=Home&Parameters=", true, false, 200, 0, 1, 0},
        {"Action=home&Parameters=", true, false, 200, 0, 1, 0},  // names in any case
        {"Action=Home&Parameters=", true, true, 200, 0x40B, 0, 0},
        {"Action=Home&Parameters=", false, false, 200, 0x407, 0, 0},
        {"Action=ClearError&Parameters=", true, false, 200, 0, 0, 1},
        {"Action=CLEARERROR&Parameters=x", true, false, 200, 0, 0, 1},
        {"Action=ClearError&Parameters=", false, false, 200, 0x407, 0, 0},
        {"Action=WheelInfo&Parameters=", false, false, 200, 0, 0, 0},
        {"Action=Park&Parameters=", true, false, 200, 0x40C, 0, 0},
        {"Action=Home", true, false, 200, 0, 1, 0},  // Parameters left out, as alpyca does
        {"Action=Park", true, false, 200, 0x40C, 0, 0},
        {"action=Home&parameters=", true, false, 400, 0, 0, 0},
    };
    for (const auto &c : cases) {
        wheel->homes = wheel->clears = 0;
        // Client 0 keeps its hold throughout, so the 0x407 rows come from the wheel's own state.
        wheel->now.connected = c.connected;
        wheel->now.moving = c.moving;
        const auto r = put(fw + "action", c.body);
        ASSERT_EQ(r.status, c.status) << c.body;
        if (r.status == 200) {
            const auto d = doc(r);
            EXPECT_EQ(d["ErrorNumber"], c.error) << c.body;
            // An action's Value has to be a string even when the action failed.
            EXPECT_TRUE(d["Value"].is_string()) << c.body;
        }
        EXPECT_EQ(wheel->homes, c.homes) << c.body;
        EXPECT_EQ(wheel->clears, c.clears) << c.body;
    }
    EXPECT_TRUE(wheel->moves.empty());

    // The last rows may leave the fake disconnected, moving or homing, so it starts afresh here.
    wheel->now = FakeWheel().now;
    wheel->now.motion_failure = "jammed";
    const auto info = json::parse(
        doc(put(fw + "action", "Action=WheelInfo&Parameters="))["Value"].get<std::string>());
    // The whole object is compared, so a field added to WheelInfo fails the test until it is
    // listed here. Position 2 is the wheel's state and Status.Position 3 the raw report; Byte5
    // under Description is 66, the code of 'B'.
    EXPECT_EQ(
        info,
        json({{"Serial", "S<1>"},
              {"Version", "1.2.3"},
              {"FilterCount", 5},
              {"Letter", "B"},
              {"Connected", true},
              {"Held", true},
              {"Holders", 1},
              {"LookingFor", false},
              {"Position", 2},
              {"Names", {"L", "R", "G", "B", "Ha"}},
              {"Moving", false},
              {"Homing", false},
              {"Target", -1},
              {"MotionFailure", "jammed"},
              {"Description", {{"Byte5", 66}, {"Byte6", 7}}},
              {"Status", {{"Flag1", 0}, {"Flag2", 1}, {"Flag3", 0}, {"Position", 3}, {"Byte5", 9}}},
              {"Absent", nullptr}}));

    // Looked for: the slot count of the last description, and why it is not there since when.
    wheel->now = WheelState{};
    wheel->now.looking_for = true;
    wheel->known_count = 7;
    wheel->absence = WheelFacts::Absence{
        "cannot-open", "no permission",
        std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1'781'000'000'123)};
    const auto looking = json::parse(
        doc(put(fw + "action", "Action=WheelInfo&Parameters="))["Value"].get<std::string>());
    // The wheel is not connected, so filter_count() gives `known_count` and not the
    // zero-initialised state's count.
    EXPECT_EQ(looking["FilterCount"], 7);
    // The time is in UTC with milliseconds kept. The count above ends in 123 ms, which becomes
    // .123, and its whole seconds lie 36,800 s past midnight, which is 10:13:20.
    EXPECT_EQ(looking["Absent"], json({{"Kind", "cannot-open"},
                                       {"Reason", "no permission"},
                                       {"Since", "2026-06-09T10:13:20.123Z"}}));
}

// One bad field must stop the whole form. The reply names each refused field with a reason, and
// `applied` shows whether anything was saved.
TEST_F(ApiTest, SettingsAreCheckedAsAWholeBeforeAnythingIsSaved) {
    devices.remembered = {7};  // a wheel unplugged keeps its number
    devices.entries.push_back({4, "other", "uuid-4", std::make_shared<FakeWheel>()});
    struct Case {
        // In the second row "+1,%202,3%20" decodes to " 1, 2,3 ": spaces around an offset are
        // allowed, unlike in a position or an id. The same row has the offsets at both ends of
        // their range, and a lower-case letter that is stored as 'C'.
        const char *body;
        std::vector<std::string> errors;  // fields refused; none: saved
        std::uint32_t number;
        std::optional<char> letter;
        std::vector<int> offsets;
    } cases[] = {
        {"FocusOffsets=10,-5,0,0,0", {}, 3, std::nullopt, {10, -5, 0, 0, 0}},
        {"FocusOffsets=+1,%202,3%20,-100000,100000&Letter=c",
         {},
         3,
         'C',
         {1, 2, 3, -100000, 100000}},
        {"Letter=auto&DeviceNumber=3", {}, 3, std::nullopt, {}},
        {"Letter=K&DeviceNumber=4294967295", {}, 4294967295u, 'K', {}},
        {"DeviceNumber=9", {}, 9, std::nullopt, {}},  // alone, as an API client may send it
        {"Unknown=1", {}, 3, std::nullopt, {}},       // nothing to change: nothing saved
        {"FocusOffsets=1,2,3,4", {"FocusOffsets"}, 0, {}, {}},
        {"FocusOffsets=1,2,3,4,5,6", {"FocusOffsets"}, 0, {}, {}},
        {"FocusOffsets=1,2,,4,5", {"FocusOffsets"}, 0, {}, {}},
        {"FocusOffsets=1,2,x,4,5", {"FocusOffsets"}, 0, {}, {}},
        {"FocusOffsets=1.5,2,3,4,5", {"FocusOffsets"}, 0, {}, {}},
        {"FocusOffsets=100001,0,0,0,0", {"FocusOffsets"}, 0, {}, {}},
        {"FocusOffsets=0,0,0,0,-99999999999999", {"FocusOffsets"}, 0, {}, {}},
        {"FocusOffsets=", {"FocusOffsets"}, 0, {}, {}},
        {"Letter=L", {"Letter"}, 0, {}, {}},
        {"Letter=AB", {"Letter"}, 0, {}, {}},
        {"Letter=", {"Letter"}, 0, {}, {}},
        {"DeviceNumber=4", {"DeviceNumber"}, 0, {}, {}},  // served by another wheel
        {"DeviceNumber=7", {"DeviceNumber"}, 0, {}, {}},  // remembered for another
        {"DeviceNumber=-1", {"DeviceNumber"}, 0, {}, {}},
        {"DeviceNumber=4294967296", {"DeviceNumber"}, 0, {}, {}},
        {"DeviceNumber=x&Letter=Z&FocusOffsets=1",
         {"DeviceNumber", "FocusOffsets", "Letter"},
         0,
         {},
         {}},
        {"FocusOffsets=1,2,3,4,5&Letter=Q", {"Letter"}, 0, {}, {}},  // nothing saved
        {"FocusOffsets=%zz", {"form"}, 0, {}, {}},
    };
    const std::string path = "/setup/v1/filterwheel/3/settings";
    for (const auto &c : cases) {
        devices.applied.clear();
        devices.kept.clear();
        // A row that renumbers the wheel, such as DeviceNumber=9, changes this entry, and the path
        // would then lead to no device.
        devices.entries[0].number = 3;
        const auto r = put(path, c.body);
        // The settings answer in JSON for success and refusal alike, unlike the plain-text 4xx of
        // the API paths.
        ASSERT_EQ(r.content_type, "application/json") << c.body;
        const auto d = json::parse(r.body);
        if (c.errors.empty()) {
            EXPECT_EQ(r.status, 200) << c.body;
            EXPECT_EQ(d["ok"], true) << c.body;
            EXPECT_EQ(d["DeviceNumber"], c.number) << c.body;
            // Made into a string because comparing two `const char *` would compare addresses.
            const bool changes = std::string(c.body) != "Unknown=1";
            // One form is one save, however many fields it changes. ASSERT guards the index below.
            ASSERT_EQ(devices.applied.size(), changes ? 1u : 0u) << c.body;
            if (!changes) continue;
            EXPECT_EQ(devices.applied[0].device_number, c.number) << c.body;
            EXPECT_EQ(devices.applied[0].letter, c.letter) << c.body;
            EXPECT_EQ(devices.applied[0].focus_offsets, c.offsets) << c.body;
        } else {
            EXPECT_EQ(r.status, 400) << c.body;
            EXPECT_EQ(d["ok"], false) << c.body;
            std::vector<std::string> fields;
            for (const auto &[field, why] : d["errors"].items()) {
                fields.push_back(field);
                EXPECT_FALSE(why.get<std::string>().empty()) << c.body;
            }
            // The JSON library keeps object keys sorted, so the fields come out alphabetically,
            // and the table has to list them in that order.
            EXPECT_EQ(fields, c.errors) << c.body;
            EXPECT_TRUE(devices.applied.empty()) << c.body;
        }
    }

    // A disconnected wheel described before still has its count.
    devices.entries[0].number = 3;
    // Not connected, so the check uses `known_count`: three offsets are refused for five slots,
    // and reading back gives five zeros, since nothing has been saved.
    wheel->now = WheelState{};
    wheel->known_count = 5;
    EXPECT_EQ(put(path, "FocusOffsets=1,2,3").status, 400);
    EXPECT_EQ(json::parse(get(path).body)["FocusOffsets"], json({0, 0, 0, 0, 0}));
    // Never described, the count is not known: up to nine offsets.
    wheel->known_count = 0;
    // The same three offsets that were refused above are accepted now, as there is no count to
    // hold them against.
    EXPECT_EQ(put(path, "FocusOffsets=1,2,3").status, 200);
    EXPECT_EQ(put(path, "FocusOffsets=1,2,3,4,5,6,7,8,9,10").status, 400);
    EXPECT_EQ(json::parse(get(path).body),
              json({{"DeviceNumber", 3}, {"Letter", "auto"}, {"FocusOffsets", {1, 2, 3}}}));
    // Connected, the offsets read one per slot.
    wheel->now = FakeWheel().now;
    // The three stored offsets are filled up with zeros to the five slots. The store itself still
    // holds three.
    EXPECT_EQ(json::parse(get(path).body)["FocusOffsets"], json({1, 2, 3, 0, 0}));
    devices.save_error = "cannot write alpaca.json.tmp: No space left on device";
    const auto failed = put(path, "Letter=A");
    // A save that fails is the server's trouble and not the form's, hence 500. The reason arrives
    // word for word under "settings", which is no field of the form.
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(json::parse(failed.body)["errors"]["settings"], *devices.save_error);
}

// The client's id comes back as sent, or 0 when it is missing. The server's own id rises by one
// with each request, those to other paths included.
TEST_F(ApiTest, TransactionIds) {
    struct Case {
        const char *method, *params;
        std::uint32_t echoed;
    } cases[] = {
        {"GET", "ClientTransactionID=5", 5},
        {"GET", "clienttransactionid=6", 6},  // GET names in any case
        {"GET", "CLIENTTRANSACTIONID=7&ClientID=1", 7},
        {"GET", "ClientTransactionID=4294967295&ClientID=4294967295", 4294967295u},
        {"GET", "ClientTransactionID=0&ClientID=0", 0},
        {"GET", "Unknown=1", 0},
        {"PUT", "Connected=true&ClientTransactionID=8", 8},
        {"PUT", "Connected=true&clienttransactionid=9", 0},  // PUT names exactly
    };
    // A new Api starts its count again; SetUp() has already used up an id on the old one.
    api = std::make_unique<Api>(devices, ServerInfo{});  // counting from the first request
    std::uint32_t last = 0;
    for (const auto &c : cases) {
        const bool is_put = std::string(c.method) == "PUT";
        const auto r = api->handle({c.method, fw + "connected", is_put ? "" : c.params,
                                    is_put ? c.params : "", std::nullopt, "h:1", ""});
        const auto d = doc(r);
        EXPECT_EQ(d["ClientTransactionID"], c.echoed) << c.params;
        EXPECT_EQ(d["ErrorNumber"], 0) << c.params;
        EXPECT_EQ(d["ServerTransactionID"], last + 1);
        last = d["ServerTransactionID"];
    }
    EXPECT_EQ(doc(get("/management/apiversions"))["ServerTransactionID"], last + 1);

    // Ids that are not a whole number from 0 to 4294967295 are refused, whatever the path.
    for (const char *name : {"ClientID", "ClientTransactionID"}) {
        // The '+' decodes to a space, so "+1" is refused like "%201". The value 4294967296 is
        // 2^32, one more than an id can hold.
        for (const char *bad : {"", "%20", "%201", "1%20", "-1", "+1", "abc", "1.5", "0x10",
                                "4294967296", "99999999999999999999"}) {
            const std::string param = std::string(name) + "=" + bad;
            for (const auto &r :
                 {get(fw + "position", param), put(fw + "position", "Position=1&" + param),
                  get("/management/v1/description", param)}) {
                EXPECT_EQ(r.status, 400) << param;
                EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
                // The reply has to say which parameter was wrong, since a request may carry both
                // ids.
                EXPECT_NE(r.body.find(name), std::string::npos) << r.body;
            }
        }
    }
    // Position=1 was valid in the refused PUTs, so an empty list shows that ids are checked before
    // the command is carried out.
    EXPECT_TRUE(wheel->moves.empty());
    EXPECT_EQ(put(fw + "position", "Position=1&clientid=abc").status, 200);  // not the PUT name
}

TEST_F(ApiTest, PutsFromForeignPagesAreRefusedAndChangeNothing) {
    struct Case {
        std::optional<std::string> origin;
        std::string fetch_site;
        int status;
    } cases[] = {
        {std::nullopt, "", 200},
        {"http://h:1", "", 200},
        {"http://H:1", "same-origin", 200},
        {"HTTP://h:1", "", 200},
        {std::nullopt, "none", 200},  // typed into the address bar
        {"http://h:2", "", 403},
        {"http://h:2", "same-site", 403},  // another port of this host
        {"https://h:1", "", 403},
        {"ws://h:1", "", 403},
        {"http://h:1.evil.example", "", 403},
        {"http://evil.example", "cross-site", 403},
        {std::nullopt, "cross-site", 403},
        {"http://h:1", "Cross-Site", 403},
        {"null", "", 403},
        {"", "", 403},
        {"http://", "", 403},
    };
    // A page that reached the server by a name that is not its own (DNS rebinding), or
    // by an address or localhost, which always are.
    struct Reached {
        // Here the Origin is made from the Host itself, so the two agree and the name alone
        // decides. Accepted are addresses, localhost, names of one part, the configured names, and
        // names that end in a local suffix. The suffix has to be the real end: "wheelhost.lan."
        // passes and "evil.lan.example" does not.
        std::string host;
        int status;
    } reached[] = {
        {"rebound.example:1", 403},
        {"H:1", 200},
        {"wheelhost.local:1", 200},
        {"telescope.local:1", 200},
        {"127.0.0.1:1", 200},
        {"[::1]:1", 200},
        {"localhost:1", 200},
        {"192.168.1.7:11111", 200},
        {"h.evil.example:1", 403},
        {"observatory:1", 200},
        {"wheelhost.lan:1", 200},
        {"wheelhost.HOME:1", 200},
        {"wheelhost.home.arpa:1", 200},
        {"a.b.internal:1", 200},
        {"wheelhost.localdomain:1", 200},
        {"wheelhost.lan.:1", 200},
        {"allowed.example.org:1", 200},
        {"lan:1", 200},
        {"evil.lan.example:1", 403},
        {"wheelhostlan.example:1", 403},
        {"wheelhost.local.evil.example:1", 403},
        {"", 403},
    };
    for (const auto &r : reached) {
        wheel->moves.clear();
        const auto reply = api->handle(
            {"PUT", fw + "position", "", "Position=1", "http://" + r.host, r.host, "same-origin"});
        EXPECT_EQ(reply.status, r.status) << r.host;
        // A refused request must not have moved the wheel, whatever status it returned.
        EXPECT_EQ(wheel->moves.size(), r.status == 200 ? 1u : 0u) << r.host;
        // A client that is no browser sends no Origin, and may use any name.
        wheel->now = FakeWheel().now;
    }
    // Four PUTs that would each cause exactly one recorded change if they were let through.
    const std::pair<std::string, std::string> changes[] = {
        {fw + "position", "Position=1"},
        {fw + "action", "Action=Home&Parameters="},
        {fw + "connected", "Connected=false"},
        {"/setup/v1/filterwheel/3/settings", "Letter=A"},
    };
    for (const auto &c : cases) {
        for (const auto &[path, body] : changes) {
            // Each round needs a wheel at rest that client 0 holds. The rounds before may have
            // left it moving or homing, or dropped the hold.
            wheel->now = FakeWheel().now;
            put(fw + "connected", "Connected=true");
            wheel->moves.clear();
            // Cleared after the connect above, so that just the request under test is counted.
            wheel->homes = wheel->disconnects = 0;
            devices.applied.clear();
            devices.entries[0].number = 3;
            const auto r = api->handle({"PUT", path, "", body, c.origin, "h:1", c.fetch_site});
            const auto label = c.origin.value_or("(none)") + " " + c.fetch_site + " " + path;
            EXPECT_EQ(r.status, c.status) << label;
            // Adds up the four kinds of change. The sum has to be 1 for an accepted request, not
            // merely more than 0, and 0 for a refused one.
            const std::size_t changed =
                wheel->moves.size() + static_cast<std::size_t>(wheel->homes) +
                static_cast<std::size_t>(wheel->disconnects) + devices.applied.size();
            EXPECT_EQ(changed, c.status == 200 ? 1u : 0u) << label;
            if (c.status == 403) {
                EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
                EXPECT_NE(r.body.find("refused"), std::string::npos) << label;
            }
        }
    }
    // Reading a device member is harmless: a browser shows no cross-origin reply to its
    // page anyway.
    EXPECT_EQ(
        api->handle({"GET", fw + "position", "", "", "http://evil.example", "h:1", "cross-site"})
            .status,
        200);
}

// A page loaded under a foreign name that leads to this server sends a matching Origin and Host,
// so comparing the two does not expose it; the Host itself has to be one of the server's own
// names. That is asked only of requests that look like a browser's, by an Origin or by fetch
// metadata.
TEST_F(ApiTest, BrowserReadsOfWhatNamesTheWheelsOnlyThroughOwnNames) {
    struct Case {
        std::string host;
        std::optional<std::string> origin;
        std::string fetch_site;
        // Whether the request carried any Sec-Fetch header. It is separate from `fetch_site`,
        // which stays empty when another such header came alone.
        bool fetch_metadata;
        int status;
    } cases[] = {
        {"rebound.example:1", std::nullopt, "", false, 200},  // no browser: any name
        {"rebound.example:1", std::nullopt, "same-origin", true, 403},
        {"rebound.example:1", std::nullopt, "", true, 403},  // Sec-Fetch-Mode alone
        {"rebound.example:1", "http://rebound.example:1", "", false, 403},
        {"h:1", "http://evil.example", "", false, 403},
        {"h:1", std::nullopt, "same-origin", true, 200},
        {"wheelhost.lan:1", std::nullopt, "none", true, 200},
        {"192.168.1.7:1", "http://192.168.1.7:1", "same-origin", true, 200},
    };
    for (const char *path :
         {"/management/v1/configureddevices", "/management/apiversions",
          "/setup/v1/filterwheel/3/settings", "/setup/v1/filterwheel/3/setup", "/setup", "/"}) {
        for (const auto &c : cases) {
            Request request{"GET", path, "", "", c.origin, c.host, c.fetch_site};
            // Set after the braces, which fill only the first seven fields.
            request.fetch_metadata = c.fetch_metadata;
            const auto r = api->handle(request);
            EXPECT_EQ(r.status, c.status) << path << " " << c.host << " " << c.fetch_site;
            if (c.status == 403) {
                // A refusal must not itself give away the id it protects.
                EXPECT_EQ(r.body.find("uuid-3"), std::string::npos);
            }
        }
    }
    // A device's name and description name its wheel: a page on a rebound name (whose
    // Origin matches its Host) may not read them; another origin's page sees no reply.
    for (const auto &c : cases) {
        Request request{"GET",       "/api/v1/filterwheel/3/name", "", "", c.origin, c.host,
                        c.fetch_site};
        request.fetch_metadata = c.fetch_metadata;
        // The rows refused above split here. Those with the foreign Host stay at 403, while the
        // one with Host "h:1" and another page's Origin gets 200 for a device member.
        const bool rebound = c.status == 403 && c.host.starts_with("rebound");
        EXPECT_EQ(api->handle(request).status, rebound ? 403 : 200)
            << c.host << " " << c.fetch_site;
    }
}

// The values come from the ServerInfo and the one device entry in SetUp(). The description is
// compared whole, so the server's list of accepted names may not appear in it.
TEST_F(ApiTest, ManagementAndSetup) {
    EXPECT_EQ(doc(get("/management/apiversions"))["Value"], json::array({1}));
    EXPECT_EQ(doc(get("/management/v1/description"))["Value"],
              json({{"ServerName", "srv"},
                    {"Manufacturer", "maker"},
                    {"ManufacturerVersion", "1.0.0"},
                    {"Location", "roof"}}));
    EXPECT_EQ(doc(get("/management/v1/configureddevices"))["Value"],
              json::array({{{"DeviceName", "fake wheel"},
                            {"DeviceType", "FilterWheel"},
                            {"DeviceNumber", 3},
                            {"UniqueID", "uuid-3"}}}));
}

// Scripts, styles and icons are checked for type and the nosniff header. The rows with a `device`
// are pages and go on to the stricter checks.
TEST_F(ApiTest, PageAndItsFilesWithTheirHeaders) {
    struct Case {
        const char *path, *type, *device;  // device: the page's data-device, or null
    } cases[] = {
        {"/", "text/html; charset=utf-8", ""},
        {"/setup", "text/html; charset=utf-8", ""},
        {"/setup/", "text/html; charset=utf-8", ""},
        {"/setup/v1/filterwheel/3/setup", "text/html; charset=utf-8", "3"},
        {"/app.js", "text/javascript; charset=utf-8", nullptr},
        {"/style.css", "text/css; charset=utf-8", nullptr},
        {"/favicon.svg", "image/svg+xml", nullptr},
        {"/favicon.ico", "image/svg+xml", nullptr},
    };
    for (const auto &c : cases) {
        const auto r = get(c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.path;
        EXPECT_FALSE(r.body.empty()) << c.path;
        // A map, so that a header that is missing reads as an empty string and fails its check
        // instead of throwing.
        std::map<std::string, std::string> headers(r.headers.begin(), r.headers.end());
        EXPECT_EQ(headers["X-Content-Type-Options"], "nosniff") << c.path;
        if (c.device == nullptr) continue;
        // The page gets its device number through this attribute: empty on the general pages, "3"
        // on the wheel's own setup page.
        EXPECT_NE(r.body.find("data-device=\"" + std::string(c.device) + "\""), std::string::npos)
            << c.path;
        // A "{{" left in the text would be a template placeholder that was not filled in.
        EXPECT_EQ(r.body.find("{{"), std::string::npos) << c.path;
        EXPECT_EQ(headers["X-Frame-Options"], "DENY");
        const auto &csp = headers["Content-Security-Policy"];
        EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
        EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
        // The style sheet is inlined (no request before the first paint), allowed by its hash.
        EXPECT_NE(csp.find("style-src 'self' 'sha256-"), std::string::npos) << csp;
        // The browser compares the hash in the policy with the bytes between the style tags. Style
        // and header must therefore change together, or the page appears unstyled.
        EXPECT_NE(r.body.find("<style>"), std::string::npos);
        EXPECT_EQ(r.body.find("rel=\"stylesheet\""), std::string::npos);
        EXPECT_EQ(r.body.find("<script>"), std::string::npos) << "no inline script";
        // It names the devices and the maker without its script; wheel text escaped.
        EXPECT_NE(r.body.find("fake wheel, a fake wheel &lt;5 slots&gt;"), std::string::npos);
        EXPECT_NE(r.body.find("maker"), std::string::npos);
    }
    EXPECT_EQ(get("/setup/v1/filterwheel/0/setup").status, 403);
}

TEST(Form, Decoding) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The doubled '&' yields no empty pair, a name without '=' gets an empty value, and hex digits
    // may be in either case.
    EXPECT_EQ(parse_form("a=1&b=x+y&&c=%41%2f&d"),
              (Pairs{{"a", "1"}, {"b", "x y"}, {"c", "A/"}, {"d", ""}}));
    // An empty form is a good one with no pairs, which is not the same as a form that could not be
    // decoded.
    EXPECT_EQ(parse_form(""), Pairs{});
    // A broken escape spoils the whole form, in a name as well as in a value; nothing is passed
    // through half decoded.
    for (const char *bad : {"a=%", "a=%4", "a=%g1", "%=1"}) EXPECT_FALSE(parse_form(bad)) << bad;
}

// The reply document is written by hand: byte for byte what the JSON library makes of the
// object, escapes and replaced bytes included.
TEST(Form, ReplyDocumentIsTheJsonLibrarysObject) {
    // The first entry means no Value field and json(nullptr) means a Value of null; the two must
    // give different documents. The last entry names "b" before "a", and the library writes them
    // sorted.
    const std::vector<std::optional<json>> values = {
        std::nullopt,
        json(-1),
        json(4),
        json(true),
        json(nullptr),
        json(""),
        json::array({"L", "R\"", "\xff"}),
        json::array({json::object({{"b", 1}, {"a", 2}})})};
    // Covers quotes and backslashes, control characters, valid UTF-8 that has to pass unchanged,
    // and stray bytes that have to be replaced.
    const std::vector<std::string> messages = {"", "plain", "q\"b\\n\n\x01\x7f", "caf\xc3\xa9",
                                               "bad \xff\xc3 UTF-8"};
    for (const auto &value : values) {
        for (const auto &message : messages) {
            for (const auto &[client, server, error] :
                 {std::tuple{0u, 1u, 0}, std::tuple{4294967295u, 4294967295u, 0x500}}) {
                // The library sorts its keys, so the document written by hand must use the same
                // order: ClientTransactionID, ErrorMessage, ErrorNumber, ServerTransactionID,
                // Value.
                json doc = {{"ClientTransactionID", client},
                            {"ServerTransactionID", server},
                            {"ErrorNumber", error},
                            {"ErrorMessage", message}};
                if (value) doc["Value"] = *value;
                // The dump is compact and leaves non-ASCII text as it is. The `replace` handler
                // puts U+FFFD in place of invalid UTF-8, where the default would throw.
                EXPECT_EQ(detail::alpaca_document(client, server, error, message,
                                                  value ? &*value : nullptr),
                          doc.dump(-1, ' ', false, json::error_handler_t::replace))
                    << message;
            }
        }
    }
}

// One ServerSettings goes through all the plans, and each plan adds to it. It is this memory, and
// not the order of the list, that keeps W1 at 0 and W2 at 1.
TEST(Plan, NumbersStayWithTheirSerialNumbers) {
    ServerSettings settings;
    const auto first = plan_devices({{"W1", true}, {"W2", true}}, {}, {}, settings);
    ASSERT_EQ(first.devices.size(), 2u);
    EXPECT_TRUE(first.settings_changed);
    const auto id1 = settings.wheels.at("W1").unique_id;
    // Thirty-two hex digits and four hyphens.
    EXPECT_EQ(id1.size(), 36u);
    EXPECT_NE(id1, settings.wheels.at("W2").unique_id);

    // W1 absent: W2 keeps 1; a new wheel takes the free 2 rather than W1's 0.
    const auto second = plan_devices({{"W2", true}, {"W3", true}}, {}, {}, settings);
    ASSERT_EQ(second.devices.size(), 2u);
    EXPECT_EQ(second.devices[0].serial, "W2");
    EXPECT_EQ(second.devices[0].number, 1u);
    EXPECT_EQ(second.devices[1].number, 2u);
    EXPECT_EQ(settings.wheels.at("W1").unique_id, id1);

    // Named wheels are served whether listed or not; those served already are skipped.
    const auto named = plan_devices({}, {"W1", "W3", "W4"}, {"W3"}, settings);
    // W3 is left out as served already. W1 gets its old 0 back, and W4, being new, takes 3 because
    // 0, 1 and 2 belong to W1, W2 and W3.
    ASSERT_EQ(named.devices.size(), 2u);
    EXPECT_EQ(named.devices[0].number, 0u);
    EXPECT_EQ(named.devices[1].number, 3u);
    // W1 is known by now, so planning it again leaves nothing to save.
    EXPECT_FALSE(plan_devices({{"W1", true}}, {}, {}, settings).settings_changed);
}

TEST(Plan, UniqueIdOfASerialNumberIsTheSameEverywhere) {
    // The name-based UUID as RFC 9562 gives it (the DNS namespace, "python.org").
    constexpr std::array<unsigned char, 16> dns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                                   0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    const std::pair<std::string, const char *> known[] = {
        {"python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
        {"", "4ebd0208-8328-5d69-8c44-ec50939c0967"},
        // 55, 56 and 64 bytes with the namespace: the length spills into a block of its own.
        {std::string(39, 'x'), "2f80c0d1-1c62-579f-8d68-e61ad5592c9b"},
        {std::string(40, 'x'), "e56fd57a-7633-5e1d-8f80-70e05ac413e5"},
        {std::string(48, 'x'), "83993b6c-dea9-55ca-be5b-9989c85943fc"},
        {std::string(100, 'x'), "897f5b43-a3c8-582d-9c8d-9cfe358a534d"},
    };
    // SHA-1 adds at least nine bytes of padding and length to the message. With the 16-byte
    // namespace, 39 characters make 55 bytes and just fill one 64-byte block, 40 make 56 and need
    // a second, and 48 make 64, a full block before any padding.
    for (const auto &[name, id] : known) EXPECT_EQ(name_uuid(dns, name), id) << name.size();

    ServerSettings one, other;
    // A second wheel in the list must not influence W1's id, which has to come from the serial
    // number alone.
    plan_devices({{"W1", true}, {"", false}}, {}, {}, one);
    plan_devices({{"W1", true}}, {}, {}, other);
    EXPECT_EQ(one.wheels.at("W1").unique_id, serial_uuid("W1"));
    EXPECT_EQ(other.wheels.at("W1").unique_id, serial_uuid("W1"));
    // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which gives the
    // UUID's version.
    EXPECT_EQ(serial_uuid("W1")[14], '5');
    EXPECT_NE(serial_uuid("W1"), serial_uuid("W2"));
    // One stored already is kept.
    ServerSettings kept;
    // The stored id is not even a UUID, yet it stays: an id that clients may already know is not
    // computed again.
    kept.wheels["W1"] = {0, "stored-id", std::nullopt, {}};
    plan_devices({{"W1", true}}, {}, {}, kept);
    EXPECT_EQ(kept.wheels.at("W1").unique_id, "stored-id");
}

TEST(FoldedLog, LoggedTargetsLeaveOutTheTransactionId) {
    const std::pair<const char *, const char *> cases[] = {
        {"/api/v1/filterwheel/0/position", "/api/v1/filterwheel/0/position"},
        {"/p?ClientTransactionID=5", "/p"},
        {"/p?ClientID=1&ClientTransactionID=5", "/p?ClientID=1"},
        {"/p?clienttransactionid=5&ClientID=1&x", "/p?ClientID=1&x"},
        {"/p?ClientTransactionIDs=5", "/p?ClientTransactionIDs=5"},
        {"/p?", "/p?"},
    };
    // The parameter is dropped by its whole name in any case, so "ClientTransactionIDs" stays.
    // When it was the only one, the '?' goes with it, but a bare '?' that came in is left alone.
    for (const auto &[target, logged] : cases) EXPECT_EQ(logged_target(target), logged) << target;
}

// Times are passed in by hand, so a minute goes by without waiting. The first line is written at
// once, and repeats are held back until a different line comes or a flush finds the minute over.
TEST(FoldedLog, RepeatsAreCountedAndWrittenOnce) {
    std::vector<std::string> out;
    FoldedLog log([&](const std::string &line) { out.push_back(line); });
    const auto t0 = FoldedLog::Clock::time_point{} + std::chrono::hours(1);
    const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    // Lines at 0 to 2850 ms: one is written and 57 are counted.
    for (int i = 0; i < 58; ++i) log.line("lost", at(i * 50));
    EXPECT_EQ(out, std::vector<std::string>{"lost"});
    log.flush(at(59000));  // the minute is not over
    EXPECT_EQ(out.size(), 1u);
    log.line("found", at(59500));
    // The summary comes before the new line, so the log stays in order. It covers 59.5 s, cut to
    // whole seconds.
    EXPECT_EQ(out, (std::vector<std::string>{"lost", "lost (repeated 57 times in 59 s)", "found"}));
    log.line("found", at(60000));
    log.flush(at(120000));
    // From 59.5 s to 120 s is 60.5 s, shown as 60, and a single repeat says "time".
    EXPECT_EQ(out.back(), "found (repeated 1 time in 60 s)");
    log.flush(at(200000));  // nothing more to say
    log.line("lost", at(200001));
    // Two lines of "lost", one "found" and two summaries. The "found" that had no repeats since
    // its summary does not get another.
    EXPECT_EQ(out.size(), 5u);
    EXPECT_EQ(out.back(), "lost");
}

// Without a serial number a wheel cannot be told from others, so it is served when it is the only
// one attached. Next to W1 it is left out, and a note says so.
TEST(Plan, WheelWithoutSerialOnlyWhenAlone) {
    ServerSettings settings;
    const auto alone = plan_devices({{"", false}}, {}, {}, settings);
    ASSERT_EQ(alone.devices.size(), 1u);
    EXPECT_FALSE(alone.devices[0].has_serial);
    EXPECT_TRUE(alone.notes.empty());
    ServerSettings other;
    const auto two = plan_devices({{"", false}, {"W1", true}}, {}, {}, other);
    ASSERT_EQ(two.devices.size(), 1u);
    EXPECT_EQ(two.devices[0].serial, "W1");
    EXPECT_EQ(two.notes.size(), 1u);
}

// Gives each test an empty folder and removes it afterwards. The process id in its name keeps test
// programs that run side by side out of each other's files.
class SettingsFile : public ::testing::Test {
  protected:
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavo-alpaca-test-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(SettingsFile, RoundTripAndAtomicWrite) {
    ServerSettings s;
    s.listen = "0.0.0.0:11112";
    s.discovery = false;
    s.wheels["W1"] = {4, "id-1", 'C', {1, -2}};
    // The empty key stands for the wheel without a serial number and must survive the trip like
    // the others.
    s.wheels[""] = {5, "id-0", std::nullopt, {}};
    s.wheels["WA"] = {6, "id-a", 'A', {}};  // the first letter and the last
    s.wheels["WK"] = {7, "id-k", 'K', {}};
    const auto file = dir / "sub" / "alpaca.json";
    // The folder "sub" does not exist yet, so saving has to create it. The function returns an
    // error text, or nothing on success, which is why success reads as ASSERT_FALSE.
    ASSERT_FALSE(save_settings(file, s));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
    std::vector<std::string> warnings;
    const auto back = load_settings(file, [&](const std::string &w) { warnings.push_back(w); });
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(to_json(back), to_json(s));
    // A file that is not there is no fault: the result is the default settings.
    EXPECT_EQ(to_json(load_settings(dir / "none.json", {})), to_json(ServerSettings{}));
}

TEST_F(SettingsFile, TemporaryFileIsMadeAnewNeverThroughALink) {
    const auto file = dir / "alpaca.json";
    const auto temp = dir / "alpaca.json.tmp";
    ServerSettings s;
    s.wheels["W1"] = {1, "id-1", std::nullopt, {}};
    // Captures `s` by reference, so each call compares the file with what `s` holds at that
    // moment. Any warning counts as a failure.
    const auto saved = [&] {
        std::vector<std::string> warnings;
        const auto back = load_settings(file, [&](const std::string &w) { warnings.push_back(w); });
        return warnings.empty() && to_json(back) == to_json(s);
    };
    // A stale one, longer than what is written now: nothing of it is left.
    std::ofstream(temp) << std::string(10000, '}');
    ASSERT_FALSE(save_settings(file, s));
    // Had any of the old text remained behind the new, the file would end in stray braces and no
    // longer parse.
    EXPECT_TRUE(saved());
    EXPECT_FALSE(std::filesystem::exists(temp));

#ifndef _WIN32  // (links need a privilege there)
    // A link there, to a file elsewhere: the link goes, the file it names is untouched.
    const auto elsewhere = dir / "elsewhere";
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before the save begins.
    std::ofstream(elsewhere) << "keep";
    std::filesystem::create_symlink(elsewhere, temp);
    ASSERT_FALSE(save_settings(file, s));
    EXPECT_TRUE(saved());
    std::ifstream kept(elsewhere);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(temp));
#endif
    // Puts a known state into the file; the failed save below has to leave exactly this one.
    s.location = "roof";
    ASSERT_FALSE(save_settings(file, s));

    // A folder there cannot be removed: the save fails and the file is as it was.
    std::filesystem::create_directories(temp / "inside");
    const auto before = to_json(s);
    s.location = "dome";
    const auto error = save_settings(file, s);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("alpaca.json.tmp"), std::string::npos) << *error;
    // Back to what was last saved, since saved() compares the file with `s`.
    s.location = "roof";
    EXPECT_TRUE(saved());
    EXPECT_EQ(to_json(s), before);
}

TEST_F(SettingsFile, UnwritableFolderIsNamedWithItsReason) {
    // Returns the reason, or nothing when the folder can be written. As the next line shows, it
    // creates missing folders on the way.
    EXPECT_FALSE(platform::folder_unwritable(dir / "new" / "folder"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "new" / "folder"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "new" / "folder"));  // the probe is gone
    std::ofstream(dir / "plain") << "a file, not a folder";
    const auto why = platform::folder_unwritable(dir / "plain" / "state");  // binds root too
    ASSERT_TRUE(why);
    EXPECT_FALSE(why->empty());
    // Saving must come to the same verdict as the check and report an error.
    EXPECT_TRUE(save_settings(dir / "plain" / "state" / "alpaca.json", ServerSettings{}));
}

// The contents fail at different depths: no JSON, JSON of the wrong kind, a number given as text,
// a letter outside the range, and two wheels with the same device number. In each case the
// defaults are used, one warning is given and the file is renamed, so the next save does not
// overwrite it.
TEST_F(SettingsFile, UnusableFileIsMovedAside) {
    for (
        const char *content :
        {"{not json", "[]", R"({"wheels":{"W1":{"device_number":"x"}}})",
         R"({"wheels":{"W1":{"device_number":1,"unique_id":"a","letter":"Z"}}})",
         R"({"wheels":{"A":{"device_number":1,"unique_id":"a"},"B":{"device_number":1,"unique_id":"b"}}})"}) {
        const auto file = dir / "alpaca.json";
        std::ofstream(file) << content;
        std::vector<std::string> warnings;
        const auto s = load_settings(file, [&](const std::string &w) { warnings.push_back(w); });
        EXPECT_EQ(warnings.size(), 1u) << content;
        EXPECT_TRUE(s.wheels.empty());
        EXPECT_FALSE(std::filesystem::exists(file)) << content;
        int aside = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir)) {
            // rfind() with position 0 looks only at the start of the name, so this counts names
            // with that prefix.
            aside += e.path().filename().string().rfind("alpaca.json.corrupt-", 0) == 0;
            // Removes the renamed file too, so the next round counts only its own.
            std::filesystem::remove(e.path());
        }
        EXPECT_EQ(aside, 1) << content;
    }
}

#ifndef _WIN32
// Saving goes through a temporary file that must be synced before it is renamed over the old one.
// When that sync fails, the old file has to be untouched and the temporary one gone.
TEST_F(SettingsFile, NothingIsReplacedUntilTheNewFileIsOnTheDisk) {
    const auto file = dir / "alpaca.json";
    ServerSettings s;
    s.wheels["W1"] = {1, "id-1", 'K', {}};
    // The counter runs through the whole program, so only its growth says anything about this
    // save.
    const int before = fsyncs;
    ASSERT_FALSE(save_settings(file, s));
    EXPECT_GE(fsyncs - before, 2);  // the file, then its folder
    const auto kept = to_json(load_settings(file, {}));
    s.wheels["W1"].letter = 'A';
    fail_fsync = true;
    const auto error = save_settings(file, s);
    // Switched off before the first ASSERT, which could leave the test early and make the saves of
    // later tests fail.
    fail_fsync = false;
    ASSERT_TRUE(error);
    // The message names the temporary file, so the failure came before the rename.
    EXPECT_NE(error->find("alpaca.json.tmp"), std::string::npos) << *error;
    EXPECT_EQ(to_json(load_settings(file, {})), kept);  // the old settings, whole
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}
#endif

TEST(ConnectionCap, CountsAnIpv6HostByItsSlash64AndLeavesLoopbackUncapped) {
    const std::pair<const char *, const char *> cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:bbbb:cccc:dddd:eeee", "2001:db8:1:2::/64"},  // the same host's other
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1", "fe80::/64"},
        {"127.0.0.1", ""},
        {"127.3.4.5", ""},
        {"::1", ""},
    };
    // An IPv4 address is its own key. An IPv6 address is cut to its first 64 bits, since one host
    // usually has a whole /64 to choose from: 2001:db8:1:2:aaaa::1 gives 2001:db8:1:2::/64. An
    // empty key stands for loopback, which has no cap of its own.
    for (const auto &[address, key] : cases) EXPECT_EQ(http::address_key(address), key) << address;
}

// What a loopback client receives until `until` has come or the server closes, waiting
// 10 s at most; `end` says which (operation_aborted: neither in time).
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Does an asynchronous read on one thread, because a plain blocking read has no time limit. What
// it returns may run on past `until`.
std::string received(asio::io_context &io, tcp::socket &socket, std::string_view until,
                     boost::system::error_code &end) {
    std::string data;
    std::optional<boost::system::error_code> done;
    asio::async_read_until(socket, asio::dynamic_buffer(data), until,
                           [&](const boost::system::error_code &ec, std::size_t) { done = ec; });
    // A context that has run out of work stays stopped until it is restarted, and this function is
    // called again and again on the same one.
    io.restart();
    io.run_for(std::chrono::seconds(10));
    if (!done) {  // (the read cancelled, its handler run before `done` goes)
        // The handler writes to `done` and the read to `data`, both locals. Closing the socket and
        // running the context once more makes sure that neither is touched after the return.
        socket.close();
        io.restart();
        io.run();
    }
    end = *done;
    return data;
}

// A burst of connections past the total cap, and then nothing: the server's timer logs
// what it did not log at once, with the addresses refused most first, though no later
// refusal comes to write it out.
TEST(RefusalLog, ABurstIsLoggedByTheTimerWithNoLaterRefusal) {
    // The server calls its log function from threads of its own, so `lines` is guarded. These
    // three are declared before the server and thus outlive it.
    std::mutex mutex;
    std::condition_variable logged;
    std::vector<std::string> lines;
    http::Options options;
    // Low enough to fill with two sockets. The log line quotes this number, so the pattern further
    // down has to change with it.
    options.max_connections = 2;
    options.refusal_log_interval = std::chrono::milliseconds(500);
    options.keep_alive = std::chrono::seconds(300);  // the cap's connections stay held
    http::Server server(
        [](const Request &, std::string_view, const std::string &) {
            Response response;
            response.content_type = "text/plain";
            response.body = "ok\n";
            return response;
        },
        [&](const std::string &line) {
            const std::lock_guard lock(mutex);
            lines.push_back(line);
            logged.notify_all();
        },
        options);
    // Port 0 lets the system pick a free one, which is read back from endpoints() below.
    ASSERT_EQ(server.listen({{"127.0.0.1", 0}}), std::nullopt);
    server.start();
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                           static_cast<unsigned short>(server.endpoints().at(0).port));
    asio::io_context io;
    // Binding the client's end to another 127.x address makes the server see different sources,
    // although the connections all come from this process.
    const auto open_from = [&](const char *source) {
        tcp::socket socket(io, tcp::endpoint(asio::ip::make_address(source), 0));
        socket.connect(at);
        return socket;
    };
    boost::system::error_code end;
    // Kept in a vector so that the sockets stay open; closing one would free a place under the cap
    // and let a connection of the burst in.
    std::vector<tcp::socket> held;  // the cap, each served once (so counted by the server)
    for (int i = 0; i < 2; ++i) {
        held.push_back(open_from("127.0.0.1"));
        asio::write(held.back(),
                    asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
        ASSERT_TRUE(received(io, held.back(), "ok\n", end).ends_with("ok\n")) << end.message();
    }
    // The first refusal is logged at once; the four after it wait for the interval.
    const std::vector<std::string> burst = {"127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3",
                                            "127.0.0.2"};
    // One after the other: each connection is seen closed before the next is opened, so the
    // refusals happen in the order of the list.
    for (const auto &source : burst) {
        auto socket = open_from(source.c_str());
        EXPECT_EQ(received(io, socket, "\n", end), "") << source;
        // Depending on the system and the timing, a connection closed by the server shows as an
        // orderly end or as a reset.
        EXPECT_TRUE(end == asio::error::eof || end == asio::error::connection_reset)
            << source << ": " << end.message();
    }

    // The refusal lines' counts in all and by address; each line names its addresses by
    // how many times each was refused, most first.
    const std::regex line_form(R"(refused (\d+) connection\(s\) over the limits \(2 in all, )"
                               R"(64 per address\) since the last such line, from (.+))");
    // Takes the list apart into an address and its count, each entry ended by a comma or the end
    // of the line.
    const std::regex named(R"((127\.0\.0\.\d+) \((\d+)\)(, |$))");
    std::size_t refused = 0;
    std::map<std::string, std::size_t> by_address;
    std::vector<std::string> refusals, disordered;
    // Held from here to the end of the test, apart from the waiting, so the checks below can read
    // `lines`. It is released before the server is destroyed, whose threads may still want to log.
    std::unique_lock lock(mutex);
    const bool flushed = logged.wait_for(lock, std::chrono::seconds(30), [&] {
        // The wait may test its condition several times, each time over all the lines, so the
        // totals start from zero or earlier lines would count twice.
        refused = 0;
        by_address.clear();
        refusals.clear();
        disordered.clear();
        for (const auto &line : lines) {
            std::smatch match;
            if (!std::regex_search(line, match, line_form)) continue;
            refusals.push_back(line);
            refused += std::stoul(match[1]);
            const std::string from = match[2];
            // The largest value, so the first count of a line cannot be out of order. Equal counts
            // are allowed, and just a rise is noted.
            std::size_t last = SIZE_MAX;
            for (std::sregex_iterator it(from.begin(), from.end(), named), done; it != done; ++it) {
                const std::size_t count = std::stoul((*it)[2]);
                by_address[(*it)[1]] += count;
                if (count > last) disordered.push_back(line);
                last = count;
            }
        }
        // At least, rather than exactly: if too many are logged the wait still ends, and the
        // comparison below reports it instead of a time-out.
        return refused >= burst.size();
    });
    std::string all;
    for (const auto &line : lines) all += line + "\n";
    ASSERT_TRUE(flushed) << "refusals logged: " << refused << " of " << burst.size() << "\n" << all;
    EXPECT_EQ(refused, burst.size()) << all;
    // The addresses in `burst` counted by hand: .2 comes first and last, .3 three times between.
    EXPECT_EQ(by_address, (std::map<std::string, std::size_t>{{"127.0.0.2", 2}, {"127.0.0.3", 3}}))
        << all;
    EXPECT_TRUE(disordered.empty()) << all;
    EXPECT_TRUE(refusals.front().ends_with("from 127.0.0.2 (1)")) << all;  // the first, at once
}

// The text must match in case and version. Zero bytes after it are accepted up to 64 bytes in all,
// which is 16 and 48; the last refused row has 65 bytes and is padded with letters.
TEST(DiscoveryDatagram, OnlyTheVersionOneRequestIsAnswered) {
    EXPECT_TRUE(is_discovery_request("alpacadiscovery1"));
    EXPECT_TRUE(is_discovery_request(std::string("alpacadiscovery1") + std::string(48, '\0')));
    for (const std::string &bad :
         std::vector<std::string>{"", "alpacadiscovery", "alpacadiscovery2", "ALPACADISCOVERY1",
                                  std::string("alpacadiscovery1") + std::string(49, 'x')})
        EXPECT_FALSE(is_discovery_request(bad)) << bad;
    EXPECT_EQ(json::parse(discovery_reply(11111)), json({{"AlpacaPort", 11111}}));
}

}  // namespace
}  // namespace tavo::alpaca
