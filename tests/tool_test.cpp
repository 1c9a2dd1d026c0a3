// The `tavo` tool run as a process (its simulator build) against simulated wheels:
// output, JSON, exit codes and the one-line messages.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int exit_code;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tavo-tool-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs tavo-sim with `args` and TAVO_SIM=`wheels`; the wheels keep their state
    // between runs of one test.
#ifdef _WIN32
    // Windows: no shell between. The environment and the command line are UTF-16,
    // converted from the UTF-8 that the tests write; '' is an empty argument.
    static std::wstring wide(const std::string &text) {
        std::wstring out(text.size() + 1, L'\0');
        const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                          out.data(), static_cast<int>(out.size()));
        out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
        return out;
    }
    Outcome tavo(const std::string &args, const std::string &wheels = "travel=0") {
        _wputenv_s(L"TAVO_SIM", wheels.empty() ? L"" : wide(wheels).c_str());
        _wputenv_s(L"TAVO_SIM_STATE", (dir_ / "state").wstring().c_str());
        std::string line = std::string("\"") + TAVO_SIM_TOOL + "\" ";
        for (std::size_t i = 0; i < args.size(); ++i) {
            const bool empty = args.compare(i, 2, "''") == 0;
            line += empty ? "\"\"" : std::string(1, args[i]);
            i += empty ? 1 : 0;
        }
        std::wstring command = wide(line);
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const auto file = [&](const char *name) {
            return CreateFileW((dir_ / name).wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                               &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        };
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = file("out");
        startup.hStdError = file("err");
        PROCESS_INFORMATION process{};
        DWORD code = 0;
        const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                                            nullptr, nullptr, &startup, &process);
        CloseHandle(startup.hStdOutput);
        CloseHandle(startup.hStdError);
        if (!started) return {-1, "", "CreateProcessW failed"};
        if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 124);
        }
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        return {static_cast<int>(code), slurp(dir_ / "out"), slurp(dir_ / "err")};
    }
#else
    Outcome tavo(const std::string &args, const std::string &wheels = "travel=0") {
        const std::string command = "TAVO_SIM='" + wheels + "' TAVO_SIM_STATE='" +
                                    (dir_ / "state").string() + "' timeout 60 " + TAVO_SIM_TOOL +
                                    " " + args + " >'" + (dir_ / "out").string() + "' 2>'" +
                                    (dir_ / "err").string() + "'";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir_ / "out"),
                slurp(dir_ / "err")};
    }
#endif
    nlohmann::json json_of(const std::string &args, const std::string &wheels = "travel=0") {
        const Outcome r = tavo("--json " + args, wheels);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return nlohmann::json::parse(r.out);
    }

    fs::path dir_;
};

TEST_F(ToolTest, ListsInfoAndStatusAsTextAndAsJson) {
    const std::string two = "serial=W1,filters=7,version=1.2.3,travel=0;serial=W2,travel=0";
    const Outcome list = tavo("list", two);
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_EQ(list.out, "W1  10c4:82cd\nW2  10c4:82cd\n");
    const auto j = json_of("list", two);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[1]["serial"], "W2");
    EXPECT_EQ(j[0]["vendor_id"], 0x10C4);

    const auto info = json_of("--serial W1 info", two);
    EXPECT_EQ(info["filter_count"], 7);
    EXPECT_EQ(info["version_number"], 123);
    EXPECT_EQ(info["version"]["minor"], 2);
    EXPECT_NE(tavo("--serial W1 info", two).out.find("version   1.2.3 (version number 123)"),
              std::string::npos);

    // The options may also follow the command.
    const Outcome after = tavo("info --serial W1 --json", two);
    EXPECT_EQ(after.exit_code, 0) << after.err;
    EXPECT_EQ(nlohmann::json::parse(after.out)["filter_count"], 7);

    const auto status = json_of("status");
    EXPECT_EQ(status["position"], 1);
    EXPECT_EQ(status["flag_3"], true);
}

TEST_F(ToolTest, MoveAndHomeReturnOnceTheWheelIsThere) {
    // The default 150 ms a slot of travel: the run after the move finds it there.
    const std::string named = "filter-names.A=L/R/G/B/Ha";
    const Outcome moved = tavo("move 3", named);
    EXPECT_EQ(moved.exit_code, 0) << moved.err;
    EXPECT_EQ(moved.out, "at 3 (G)\n");
    const auto status = json_of("status", named);
    EXPECT_EQ(status["position"], 3);
    EXPECT_EQ(status["flag_1"], false);
    EXPECT_EQ(json_of("home", named),
              (nlohmann::json{{"position", 1}, {"filter", "L"}, {"result", 0}, {"arrived", true}}));
    EXPECT_EQ(json_of("status", named)["position"], 1);
}

TEST_F(ToolTest, NoWaitReturnsOnAcceptanceAndWatchFollowsTheTravel) {
    // Eight slots of 300 ms: the move returns at once and the watch sees the travel.
    const std::string slow = "filters=9,travel=300";
    const Outcome accepted = tavo("move 9 --no-wait", slow);
    EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
    EXPECT_EQ(accepted.out, "moving to slot 9: accepted\n");
    const Outcome watch = tavo("--json watch --interval 25 --count 40", slow);
    EXPECT_EQ(watch.exit_code, 0) << watch.err;
    std::istringstream lines(watch.out);
    std::string line;
    std::vector<nlohmann::json> seen;
    while (std::getline(lines, line)) seen.push_back(nlohmann::json::parse(line));
    ASSERT_GE(seen.size(), 2u) << watch.out;
    EXPECT_EQ(seen[0]["flag_1"], true);
    for (std::size_t k = 1; k < seen.size(); ++k) {
        EXPECT_LT(seen[k - 1]["position"], seen[k]["position"]);  // one line per change
    }
}

TEST_F(ToolTest, NamesAndFilters) {
    EXPECT_EQ(json_of("names", "travel=0,wheel-name.B=Narrow")["B"], "Narrow");
    EXPECT_EQ(json_of("names", "travel=0,version=1.0.0").size(), 8u);
    const auto f = json_of("filters C", "travel=0,filter-names.C=R/G/B");
    EXPECT_EQ(f["names"], (nlohmann::json{"R", "G", "B", "FilterC4", "FilterC5"}));
    EXPECT_EQ(tavo("filters C", "travel=0,filter-names.C=R/G/B").out.substr(0, 15),
              "1  R\n2  G\n3  B\n");
    // An empty name between others does not cut the list short.
    EXPECT_EQ(json_of("filters C", "travel=0,filter-names.C=R//B")["names"],
              (nlohmann::json{"R", "", "B", "FilterC4", "FilterC5"}));
    EXPECT_EQ(json_of("names", "travel=0,wheel-name.B=")["C"], "Wheel C");
}

// Exit codes: 0 success, 1 a failed operation, 2 a usage error, 3 no wheel found
// (4, not there in time, is the jam's below).
TEST_F(ToolTest, EachFailureIsOneLineNamingTheWheelAndTheStep) {
    struct Case {
        const char *args;
        const char *wheels;
        int exit_code;
        const char *message;
    };
    const char *empty_serial =
        "tavo-sim: --serial: the serial number is empty; leave --serial out to take the first "
        "wheel; see tavo-sim --help\n";
    const Case cases[] = {
        {"move 7", "travel=0", 1, "tavo-sim: wheel SIM-0001: slot 7 is outside 1..5\n"},
        {"move 0", "travel=0", 1, "tavo-sim: wheel SIM-0001: slot 0 is outside 1..5\n"},
        {"move 70000", "travel=0", 1, "tavo-sim: wheel SIM-0001: slot 70000 is outside 1..5\n"},
        {"home", "serial=W9,bad-ack", 1,
         "tavo-sim: wheel W9: homing: the wheel did not acknowledge the home (code -5)\n"},
        {"move 2 --no-wait", "bad-ack", 1,
         "tavo-sim: wheel SIM-0001: moving to slot 2: the wheel did not acknowledge the move "
         "(code -8)\n"},
        {"move 2", "filters=4", 1,
         "tavo-sim: wheel SIM-0001: connecting: the wheel sent an invalid description report "
         "(code -3)\n"},
        {"--serial NOPE home", "serial=W1", 3,
         "tavo-sim: no wheel found with serial number NOPE\n"},
        {"move abc", "travel=0", 2,
         "tavo-sim: move: \"abc\" is not a slot number; see tavo-sim --help\n"},
        {"frobnicate", "travel=0", 2,
         "tavo-sim: unknown command \"frobnicate\"; see tavo-sim --help\n"},
        {"--serial W1 frobnicate 3", "serial=W1", 2,
         "tavo-sim: unknown command \"frobnicate\"; see tavo-sim --help\n"},
        {"info", "silent-after=0x1", 1,
         "tavo-sim: wheel SIM-0001: info: reading the description report failed\n"},
        {"status", "silent-after=1", 1,
         "tavo-sim: wheel SIM-0001: status: reading the status report failed\n"},
        {"filters Z", "travel=0", 1,
         "tavo-sim: wheel SIM-0001: filters Z: letter Z is not a wheel letter (A to K)\n"},
        {"filters I", "version=1.0.0", 1,
         "tavo-sim: wheel SIM-0001: filters I: letters I to K need a version number above 100, "
         "this wheel has 100\n"},
        {"--serial NOPE info", "serial=W1", 3,
         "tavo-sim: no wheel found with serial number NOPE\n"},
        // An empty serial number (a script's unset variable) never takes the first wheel,
        // in any spelling, before or after the command, for every command.
        {"--serial '' info", "serial=W1", 2, empty_serial},
        {"--serial= move 2", "serial=W1", 2, empty_serial},
        {"status --serial ''", "serial=W1", 2, empty_serial},
        {"--serial '' list", "serial=W1", 2, empty_serial},
#ifndef _WIN32  // a Windows command line is UTF-16: it cannot carry a stray byte
        {"--serial \"$(printf '\\377')\" info", "serial=W1", 2,
         "tavo-sim: wheel \xff: the serial number is not valid UTF-8\n"},
#endif
#ifndef _WIN32  // Windows cannot hold an empty variable: an empty TAVO_SIM is an unset one
        {"list", "", 3, "tavo-sim: no wheel found\n"},
        {"move 2", "", 3, "tavo-sim: no wheel found\n"},
#endif
        {"status", "filters=x", 3,
         "tavo-sim: TAVO_SIM: wheel 1: 'filters=x' expects a number from 0 to 255; no wheel is "
         "attached\ntavo-sim: no wheel found\n"},
        {"filters ZZ", "travel=0", 2, nullptr},
        {"move -1", "travel=0", 2, nullptr},
        {"spin", "travel=0", 2, nullptr},
        {"", "travel=0", 2, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        // A wheel goes silent after its first transfers, counted from one run to the next:
        // a first run takes them, the second finds it silent.
        if (std::string_view(c.wheels).find("silent-after") != std::string_view::npos) {
            tavo(c.args, c.wheels);
        }
        const Outcome r = tavo(c.args, c.wheels);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, "");
        if (c.message != nullptr) {
            EXPECT_EQ(r.err, c.message);
        } else {
            EXPECT_NE(r.err.find("see tavo-sim --help"), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
        }
    }
}

TEST_F(ToolTest, AJamIsNotThereInTimeAndRefusedUntilCleared) {
    // The first move jams one slot after it starts: never at 3, so the wait ends at the
    // time-out with its own exit code, naming where the wheel stopped.
    const std::string jam = "travel=20,jam=1";
    const Outcome stuck = tavo("move 3 --timeout 0.5", jam);
    EXPECT_EQ(stuck.exit_code, 4);
    EXPECT_EQ(stuck.out, "");
    // (How long it stood there depends on when the poll saw it first.)
    const std::string begins = "tavo-sim: wheel SIM-0001: moving to slot 3: stopped at slot 2 for ";
    const std::string ends = " s, expected within 0.5 s (jammed?)\n";
    EXPECT_EQ(stuck.err.rfind(begins, 0), 0u) << stuck.err;
    EXPECT_TRUE(stuck.err.size() > begins.size() + ends.size() &&
                stuck.err.compare(stuck.err.size() - ends.size(), ends.size(), ends) == 0)
        << stuck.err;
    EXPECT_EQ(json_of("status", jam)["flag_2"], true);
    // A watch with a count ends on a wheel that stands still: one line, the one status.
    const Outcome watch = tavo("watch --interval 5 --count 3", jam);
    EXPECT_EQ(watch.exit_code, 0) << watch.err;
    EXPECT_EQ(std::count(watch.out.begin(), watch.out.end(), '\n'), 1) << watch.out;
    for (const char *command : {"move 4", "home", "move 4 --no-wait"}) {
        SCOPED_TRACE(command);
        const Outcome refused = tavo(command, jam);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err, std::string("tavo-sim: wheel SIM-0001: ") +
                                   (command[0] == 'h' ? "homing" : "moving to slot 4") +
                                   ": the wheel refused with code 3 (an earlier error not "
                                   "cleared?): run \"tavo-sim clear\"\n");
    }
    EXPECT_EQ(json_of("clear", jam)["result"], 0);
    EXPECT_EQ(json_of("status", jam)["flag_2"], false);
    EXPECT_EQ(tavo("move 4", jam).out, "at 4 (FilterA4)\n");
}

// A serial number beyond the BMP (a surrogate pair where wchar_t is 16 bits) is listed,
// printed and matched as the same UTF-8.
TEST_F(ToolTest, SerialNumbersBeyondTheBmpAreUtf8InAndOut) {
    const std::string scope =
        "W\xF0\x9F\x94\xAD"
        "1";  // W, U+1F52D, 1
    const std::string wheels = "serial=" + scope + ",filters=7,travel=0;serial=\xC3\xA9,travel=0";
    const Outcome list = tavo("list", wheels);
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out, scope + "  10c4:82cd\n\xC3\xA9  10c4:82cd\n");
    EXPECT_EQ(json_of("list", wheels)[0]["serial"], scope);
    const auto info = json_of("--serial " + scope + " info", wheels);
    EXPECT_EQ(info["filter_count"], 7);
    const Outcome moved = tavo("--serial " + scope + " move 3", wheels);
    EXPECT_EQ(moved.exit_code, 0) << moved.err;
    EXPECT_EQ(json_of("--serial " + scope + " status", wheels)["position"], 3);
    // Only the whole character matches: the same serial number without it is another.
    const Outcome other = tavo("--serial W1 info", wheels);
    EXPECT_EQ(other.exit_code, 3);
    EXPECT_EQ(other.err, "tavo-sim: no wheel found with serial number W1\n");
}

TEST_F(ToolTest, HelpAndVersion) {
    const Outcome help = tavo("--help");
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("watch"), std::string::npos);
    EXPECT_NE(help.out.find("Usage: tavo-sim "), std::string::npos) << help.out;
    const Outcome version = tavo("--version");
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("tavo-sim ", 0), 0u) << version.out;
}

}  // namespace
