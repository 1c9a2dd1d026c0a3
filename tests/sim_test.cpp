// The simulated wheel: its own behaviour, and the library's twelve functions end to
// end against it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tavo.h"
#include "tavosim/environment.hpp"
#include "tavosim/hid.hpp"
#include "testhid/bus.hpp"

namespace {

using namespace std::chrono_literals;
using tavosim::WheelBuilder;
using testhid::Bus;

// The bus is one object shared by the whole process, so the fixture empties it before and after
// each test. Handles opened through wheel() are collected in handles_ and closed at the end; a
// test that opens a wheel itself must close it or add it to handles_, or the open-handle count in
// TearDown fails.
class SimTest : public ::testing::Test {
  protected:
    void SetUp() override { Bus::instance().detach_all(); }
    // Order matters: the handles are closed before the count is checked, and the wheels are
    // detached while the fixture, whose clock they read, still exists.
    void TearDown() override {
        for (auto *h : handles_) close_tavo(h);
        EXPECT_EQ(Bus::instance().open_handles(), 0);
        Bus::instance().detach_all();
    }
    // Attaches the wheel, on a clock the test moves by hand, and opens it.
    tavo_device *wheel(const tavosim::WheelConfig &config) {
        // The lambda captures the fixture and not a time, so a later change to now_ is seen by
        // wheels that are already attached.
        tavosim::attach(Bus::instance(), config, [this] { return now_; });
        // Without a serial number the open goes by vendor and product alone. A test that attaches
        // several wheels therefore gives each its own serial number, so that the handle belongs to
        // the wheel just attached.
        tavo_device *h = open_tavo(config.vendor_id, config.product_id,
                                   config.serial_number ? config.serial_number->c_str() : nullptr);
        EXPECT_NE(h, nullptr);
        handles_.push_back(h);
        return h;
    }
    static tavo_status status(tavo_device *h) {
        // Zeroed first, so that a failed read is not followed by comparisons against indeterminate
        // values. EXPECT is used because gtest's ASSERT macros need a function that returns void.
        tavo_status s{};
        EXPECT_EQ(get_tavo_status(h, &s), 0);
        return s;
    }

    // Time stands still at the clock's epoch until a test changes this.
    std::chrono::steady_clock::time_point now_{};
    std::vector<tavo_device *> handles_;
};

TEST_F(SimTest, AMoveTakesItsTravelTimeAndShowsTheWheelPassingEachSlot) {
    auto *h = wheel(WheelBuilder().filters(6).slot_time(100ms).build());
    ASSERT_EQ(move_tavo(h, 4), tavosim::accepted);  // 1 -> 4: three slots
    struct Sample {
        std::chrono::milliseconds at;
        uint16_t position;
        bool moving;
    };
    // The position changes only when a full slot time has passed: at 99 ms the wheel still shows
    // 1, at 100 ms it shows 2, at 250 ms two whole slots are done (1 + 2 = 3), and at 300 ms it
    // stands at 4 and the moving flag drops.
    for (const Sample s :
         {Sample{0ms, 1, true}, Sample{99ms, 1, true}, Sample{100ms, 2, true},
          Sample{250ms, 3, true}, Sample{300ms, 4, false}, Sample{900ms, 4, false}}) {
        // Set from the epoch, not added up, so each sample is the time since the move was accepted
        // at 0 ms.
        now_ = std::chrono::steady_clock::time_point{} + s.at;
        const auto st = status(h);
        EXPECT_EQ(st.position, s.position) << s.at.count() << " ms";
        EXPECT_EQ(st.flag_1, s.moving) << s.at.count() << " ms";
        // This byte holds the target slot from the first sample on, and keeps it after arrival.
        EXPECT_EQ(st.byte5_value, 4);
    }
    // This sets the clock back from 900 ms to 400 ms, still after the arrival at 300 ms. The four
    // slots of the next move then end at 800 ms: at 799 ms the wheel is moving, at 800 ms it is
    // there.
    now_ = std::chrono::steady_clock::time_point{} + 400ms;
    EXPECT_EQ(move_tavo(h, 2), tavosim::accepted);  // forward round: 4 -> 5 -> 6 -> 1 -> 2
    // A refused move must not change the one under way: the wheel still ends at 2 below.
    EXPECT_EQ(move_tavo(h, 3), tavosim::busy);
    now_ += 399ms;
    EXPECT_TRUE(status(h).flag_1);
    now_ += 1ms;
    EXPECT_EQ(status(h).position, 2);
    EXPECT_EQ(home_tavo(h), tavosim::accepted);
    // At 100 ms a slot, one second is longer than a full turn of six slots (600 ms), so homing is
    // over whichever way the wheel turns.
    now_ += 1s;
    EXPECT_EQ(status(h).position, 1);
    EXPECT_TRUE(status(h).flag_3);
}

TEST_F(SimTest, AJamRaisesTheErrorUntilItIsCleared) {
    // Moves are counted from 1. The clock is never advanced here, yet each move is over by the
    // next call, so a wheel built without a slot time arrives at once.
    auto *h = wheel(WheelBuilder().jam_on_move(2).build());
    EXPECT_EQ(move_tavo(h, 3), tavosim::accepted);
    EXPECT_EQ(move_tavo(h, 5), tavosim::accepted);  // jams one slot into the move
    auto st = status(h);
    EXPECT_TRUE(st.flag_2);
    EXPECT_FALSE(st.flag_1);
    EXPECT_EQ(st.position, 4);
    // While the error stands, both a move and a home are refused. Clearing it lets the same move
    // to 5 go through, since only the second move was set to jam.
    EXPECT_EQ(move_tavo(h, 1), tavosim::in_error);
    EXPECT_EQ(home_tavo(h), tavosim::in_error);
    EXPECT_EQ(clear_error_tavo(h), 0);
    EXPECT_FALSE(status(h).flag_2);
    EXPECT_EQ(move_tavo(h, 5), tavosim::accepted);
    EXPECT_EQ(status(h).position, 5);
}

TEST_F(SimTest, FromTheNthMoveOnEveryMoveJams) {
    auto config = WheelBuilder().build();
    // Unlike jam_on_move, this fault survives a clear: move 1 reaches slot 2, then moves 2 and 3
    // both jam.
    config.faults.jam_from_move = 2;
    auto *h = wheel(config);
    EXPECT_EQ(move_tavo(h, 2), tavosim::accepted);
    EXPECT_EQ(status(h).position, 2);
    for (int k = 0; k < 2; ++k) {  // each move after a clear jams again, one slot on
        EXPECT_EQ(move_tavo(h, 5), tavosim::accepted);
        EXPECT_TRUE(status(h).flag_2);
        // The first pass starts at 2 and stops at 3, the second starts at 3 and stops at 4.
        // Without the clear at the end of the pass the next move would be refused and not jam.
        EXPECT_EQ(status(h).position, 3 + k);
        EXPECT_EQ(clear_error_tavo(h), 0);
    }
}

TEST_F(SimTest, WheelCodesAndInjectedFaultsReachTheLibraryAsTheirResultCodes) {
    // Every wheel attached in this test stays on the bus to the end, so each has its own serial
    // number.
    EXPECT_EQ(move_tavo(wheel(WheelBuilder().serial(L"A").build()), 0), tavosim::no_such_slot);
    auto *bad_ack = wheel(WheelBuilder().serial(L"B").bad_acknowledge().build());
    EXPECT_EQ(home_tavo(bad_ack), -5);
    EXPECT_EQ(move_tavo(bad_ack, 2), -8);
    // The library rejects the description of a wheel with four filters. A move to slot 1, which
    // such a wheel has, fails too, with the move's own code.
    auto *four = wheel(WheelBuilder().serial(L"C").filters(4).build());
    tavo_description d;
    EXPECT_EQ(get_tavo_description(four, &d), -3);
    EXPECT_EQ(move_tavo(four, 1), -2);
    // Silent after 5 transfers: a move is 4, the status read is the fifth.
    auto *silent = wheel(WheelBuilder().serial(L"D").silent_after(5).build());
    EXPECT_EQ(move_tavo(silent, 2), 0);
    tavo_status st;
    EXPECT_EQ(get_tavo_status(silent, &st), 0);
    // The sixth transfer is the first without an answer. From here on each call fails, with a code
    // that depends on the function: -1 from the home, -2 from the others.
    EXPECT_EQ(get_tavo_status(silent, &st), -2);
    EXPECT_EQ(home_tavo(silent), -1);
    EXPECT_EQ(move_tavo(silent, 2), -2);
    EXPECT_EQ(clear_error_tavo(silent), -2);
    name_slot table[11];
    EXPECT_EQ(read_wheel_names_tavo(silent, table), -2);
    // Silent in the middle of a name read.
    auto *names = wheel(WheelBuilder().serial(L"E").silent_after(1 + 3 * 2 + 1).build());
    EXPECT_EQ(read_wheel_names_tavo(names, table), -3);
    EXPECT_STREQ(table[1].name, "Wheel B");
    EXPECT_STREQ(table[2].name, "");
}

TEST_F(SimTest, AWheelThatRefusesToOpenIsListedButCannotBeOpened) {
    std::string error;
    // A semicolon separates wheels and a comma the settings of one wheel; refuse-open is a flag
    // and takes no value.
    const auto wheels = tavosim::parse_wheels("serial=LOCKED,refuse-open;serial=FREE", error);
    ASSERT_TRUE(wheels) << error;
    ASSERT_EQ(wheels->size(), 2u);
    EXPECT_TRUE((*wheels)[0].faults.refuse_open);
    EXPECT_FALSE((*wheels)[1].faults.refuse_open);
    for (const auto &w : *wheels) tavosim::attach(Bus::instance(), w);
    wheel_info *list = enumerate_wheels();
    // The serial numbers are copied because the list that owns them is freed before the
    // comparison.
    std::vector<std::wstring> listed;
    for (const wheel_info *w = list; w != nullptr; w = w->next)
        listed.emplace_back(w->serial_number);
    wheels_free_enumeration(list);
    EXPECT_EQ(listed, (std::vector<std::wstring>{L"LOCKED", L"FREE"}));
    EXPECT_EQ(open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"LOCKED"), nullptr);
    // A failed open must not leave a handle counted as open.
    EXPECT_EQ(Bus::instance().open_handles(), 0);
    tavo_device *free_wheel = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"FREE");
    EXPECT_NE(free_wheel, nullptr);
    // This handle is not in handles_, so it has to be closed here for the count in TearDown to
    // come out at zero.
    close_tavo(free_wheel);
    tavosim::attach(Bus::instance(), WheelBuilder().serial(L"BUILT").refuse_open().build());
    EXPECT_EQ(open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"BUILT"), nullptr);
}

TEST_F(SimTest, AllTwelveFunctionsOnTwoWheelsAtOnce) {
    const auto old = WheelBuilder()
                         .serial(L"OLD")
                         .version(1, 0, 0)
                         .filters(5)
                         .description_bytes('Q', 200)
                         .wheel_name('B', "Narrow")
                         .filter_names('A', {"L", "R", "G", "B", "Ha"})
                         .build();
    const auto young = WheelBuilder().serial(L"NEW").version(0, 10, 1).filters(9).build();
    tavosim::attach(Bus::instance(), old);
    tavosim::attach(Bus::instance(), young);

    wheel_info *list = enumerate_wheels();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->serial_number, L"OLD");
    EXPECT_STREQ(list->next->serial_number, L"NEW");
    // The serial number passed here lives in the list, so the list is freed only after this open.
    tavo_device *a = open_tavo(list->vendor_id, list->product_id, list->serial_number);
    tavo_device *b = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"NEW");
    wheels_free_enumeration(list);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Hands both wheels to TearDown, which closes them.
    handles_ = {a, b};

    tavo_description d;
    ASSERT_EQ(get_tavo_description(a, &d), 0);
    EXPECT_EQ(d.filter_count, 5);
    EXPECT_EQ(d.byte5_char, 'Q');
    EXPECT_EQ(d.byte6_value, 200);
    EXPECT_EQ(move_tavo(a, 5), 0);
    EXPECT_EQ(move_tavo(b, 9), 0);
    // The wheel has five slots; the refused move leaves it at 5, as the next status shows.
    EXPECT_EQ(move_tavo(a, 6), -3);
    EXPECT_EQ(status(a).position, 5);
    EXPECT_EQ(status(b).position, 9);
    EXPECT_EQ(home_tavo(b), 0);
    EXPECT_EQ(status(b).position, 1);
    EXPECT_EQ(status(a).position, 5);
    EXPECT_EQ(clear_error_tavo(a), 0);

    // One entry for each letter from A to K, indexed by letter minus 'A': entry 7 is H, and entry
    // 8 (I) stays empty on the older wheel.
    name_slot wheels[11];
    EXPECT_EQ(read_wheel_names_tavo(a, wheels), 0);  // version 100: 'A'..'H'
    EXPECT_STREQ(wheels[1].name, "Narrow");
    EXPECT_STREQ(wheels[7].name, "Wheel H");
    EXPECT_STREQ(wheels[8].name, "");
    EXPECT_EQ(read_wheel_names_tavo(b, wheels), 0);  // version 101: 'A'..'K'
    EXPECT_STREQ(wheels[10].name, "Wheel K");
    name_slot filters[8];
    EXPECT_EQ(read_filter_names_tavo(a, 'A', filters), 0);
    EXPECT_STREQ(filters[4].name, "Ha");
    EXPECT_STREQ(filters[5].name, "");
    EXPECT_EQ(read_filter_names_tavo(a, 'I', filters), -2);
    EXPECT_EQ(read_filter_names_tavo(b, 'I', filters), 0);
    // EXPECT_STREQ needs a terminator, so this also checks that a name filling all eight
    // characters is still ended properly.
    EXPECT_STREQ(filters[6].name, "FilterI7");  // eight characters
    // Wheel letters are upper case only.
    EXPECT_EQ(read_filter_names_tavo(b, 'a', filters), -2);
    EXPECT_EQ(exit_tavo(), 0);
}

TEST(SimState, ARestoredWheelCarriesOnWhereTheOldOneStopped) {
    std::chrono::steady_clock::time_point now{};
    auto clock = [&] { return now; };
    const auto config = WheelBuilder().slot_time(100ms).build();
    tavosim::Wheel first(config, clock);
    // Asks for slot 3, two slots from the start, so the travel takes 200 ms.
    unsigned char move[14] = {20, 3};
    ASSERT_GT(first.send_feature_report(move), 0);
    tavosim::Wheel second(config, clock);
    // The state is saved before any time has passed, so it has to carry a move still under way and
    // not just a position. Both wheels read the same clock, which lets the second one finish the
    // travel.
    ASSERT_TRUE(second.load_state(first.save_state()));
    EXPECT_EQ(second.save_state(), first.save_state());
    now += 200ms;
    unsigned char status[8] = {10};
    ASSERT_EQ(second.get_input_report(status), 8);
    EXPECT_EQ(status[4], 3);
    EXPECT_FALSE(second.load_state("not a wheel state"));
    // A state that begins correctly but is cut short is refused as well.
    EXPECT_FALSE(second.load_state(first.save_state().substr(0, 30)));
}

// A wheel unplugged while its file exists: not listed, no answer; back when it goes.
TEST(SimWheel, IsAbsentWhileItsFileExists) {
    Bus &bus = Bus::instance();
    // There is no fixture here, so the test empties the shared bus itself, at the start and at the
    // end.
    bus.detach_all();
    const auto file =
        std::filesystem::temp_directory_path() /
        ("tavo-absent-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::string error;
    auto wheels = tavosim::parse_wheels("serial=A1,absent-while=" + file.string(), error);
    ASSERT_TRUE(wheels) << error;
    const auto attached = tavosim::attach(bus, wheels->at(0));
    // Reads from the attached wheel directly, without the library. The buffer is built anew for
    // each call because a read overwrites it; a successful one returns its full length of 8.
    const auto status_read = [&] {
        unsigned char status[8] = {10};
        return attached->transfer(testhid::Op::get_input_report, status);
    };
    // Zero for vendor and product matches any wheel.
    EXPECT_EQ(bus.matching(0, 0).size(), 1u);
    EXPECT_EQ(status_read(), 8);
    // The temporary stream is closed at the end of this statement, so the file exists and is no
    // longer held open when the bus is asked. The file is looked up at each use, not once when the
    // wheel is attached.
    std::ofstream(file).put('\n');
    EXPECT_TRUE(bus.matching(0, 0).empty());
    EXPECT_EQ(status_read(), -1);
    std::filesystem::remove(file);
    EXPECT_EQ(bus.matching(0, 0).size(), 1u);
    EXPECT_EQ(status_read(), 8);
    EXPECT_FALSE(tavosim::parse_wheels("absent-while=", error));
    bus.detach_all();
}

TEST(SimEnvironment, ParsesWheelsAndNamesTheBadPart) {
    std::string error;
    auto wheels = tavosim::parse_wheels(
        "serial=W1,filters=7,version=1.2.3,travel=0,wheel-name.B=Narrow,filter-names.C=R/G/B;"
        "no-serial,jam=2,jam-from=3,silent-after=0x10,bad-ack,byte5=0x41,byte6=9,vid=0x1234,pid=1;",
        error);
    ASSERT_TRUE(wheels) << error;
    // The text ends in a semicolon, and the empty part after it counts as a third wheel with
    // default settings. Its serial number is made from its place in the list. A wholly empty text,
    // by contrast, gives no wheels at all.
    ASSERT_EQ(wheels->size(), 3u);
    const auto &w1 = (*wheels)[0];
    EXPECT_EQ(w1.serial_number, L"W1");
    EXPECT_EQ(w1.filter_count, 7);
    EXPECT_EQ(w1.version_minor, 2);
    EXPECT_EQ(w1.slot_time, 0ms);
    EXPECT_EQ(w1.wheel_names.at('B'), "Narrow");
    EXPECT_EQ(w1.filter_names.at('C'), (std::vector<std::string>{"R", "G", "B"}));
    const auto &w2 = (*wheels)[1];
    EXPECT_FALSE(w2.serial_number);
    EXPECT_EQ(w2.faults.jam_on_move, 2u);
    EXPECT_EQ(w2.faults.jam_from_move, 3u);
    EXPECT_EQ(w2.faults.silent_after, 16u);
    EXPECT_TRUE(w2.faults.bad_acknowledge);
    EXPECT_EQ(w2.byte5, 'A');
    EXPECT_EQ(w2.vendor_id, 0x1234);
    EXPECT_EQ((*wheels)[2].serial_number, L"SIM-0003");
    EXPECT_EQ((*wheels)[2].slot_time, 150ms);
    ASSERT_TRUE(tavosim::parse_wheels("", error));
    EXPECT_TRUE(tavosim::parse_wheels("", error)->empty());

    // Serial numbers are UTF-8, up to 64 characters (not bytes); a wide string holds
    // code points, or UTF-16 where wchar_t is 16 bits (Windows).
    struct Serial {
        const char *text;
        std::wstring wide;
    };
    const bool utf16 = sizeof(wchar_t) == 2;
    // The cases cover sequences of two, three and four bytes, up to the last code point, U+10FFFF.
    // For U+1F52D the pair comes from 0xF52D: its upper bits give 0xD800 + 0x3D = 0xD83D, its
    // lower ten 0xDC00 + 0x12D = 0xDD2D. The "1" is a separate literal because a hex escape would
    // otherwise take it in as another digit.
    for (const Serial &c : {
             Serial{"serial=W-\xC3\xA9\xE2\x82\xAC", L"W-\u00e9\u20ac"},
             Serial{"serial=\xF0\x9F\x94\xAD"
                    "1",
                    utf16 ? std::wstring{wchar_t(0xD83D), wchar_t(0xDD2D), L'1'}
                          : std::wstring{wchar_t(0x1F52D), L'1'}},
             Serial{"serial=\xF4\x8F\xBF\xBF", utf16
                                                   ? std::wstring{wchar_t(0xDBFF), wchar_t(0xDFFF)}
                                                   : std::wstring{wchar_t(0x10FFFF)}},
         }) {
        SCOPED_TRACE(c.text);
        error.clear();
        const auto parsed = tavosim::parse_wheels(c.text, error);
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ((*parsed)[0].serial_number, c.wide);
    }
    // 64 characters of two bytes each make 128 bytes and are accepted; one more character is
    // refused.
    std::string long_serial = "serial=";
    for (int i = 0; i < 64; ++i) long_serial += "\xC3\xA9";
    EXPECT_TRUE(tavosim::parse_wheels(long_serial, error)) << error;
    EXPECT_FALSE(tavosim::parse_wheels(long_serial + "e", error));
    EXPECT_TRUE(error.ends_with("' expects 1 to 64 characters")) << error;

    struct Bad {
        const char *text;
        const char *message;
    };
    // Each message counts wheels from 1 and quotes the whole faulty part. The UTF-8 cases are a
    // sequence cut short (C3), an overlong form (C0 AF), a surrogate (ED A0 80), a value above
    // U+10FFFF (F4 90 80 80) and a byte that never occurs (FF). C2 85 is valid UTF-8 but a control
    // character, so it gets the other message.
    for (const Bad b : {
             Bad{"filters=x", "wheel 1: 'filters=x' expects a number from 0 to 255"},
             Bad{"filters=256", "wheel 1: 'filters=256' expects a number from 0 to 255"},
             Bad{"serial=A;version=1.2", "wheel 2: 'version=1.2' expects MAJOR.MINOR.REVISION"},
             Bad{"version=1.2.300",
                 "wheel 1: 'version=1.2.300' expects three numbers from 0 to 255"},
             Bad{"colour=red", "wheel 1: 'colour=red' is not a known setting"},
             Bad{"jammed", "wheel 1: 'jammed' is not a known flag (settings are key=value)"},
             Bad{"wheel-name.Z=X",
                 "wheel 1: 'wheel-name.Z=X' needs a wheel letter A to K after the dot"},
             Bad{"wheel-name.A=NINECHARS",
                 "wheel 1: 'wheel-name.A=NINECHARS' has a name longer than 8 bytes"},
             Bad{"filter-names.A=1/2/3/4/5/6/7/8/9",
                 "wheel 1: 'filter-names.A=1/2/3/4/5/6/7/8/9' expects at most 8 names"},
             Bad{"travel=-1", "wheel 1: 'travel=-1' expects milliseconds from 0 to 60000"},
             Bad{"serial=", "wheel 1: 'serial=' expects 1 to 64 characters"},
             Bad{"serial=a\tb", "wheel 1: 'serial=a\tb' expects printable characters"},
             Bad{"serial=a\x7F", "wheel 1: 'serial=a\x7F' expects printable characters"},
             Bad{"serial=a\xC2\x85", "wheel 1: 'serial=a\xC2\x85' expects printable characters"},
             Bad{"serial=\xC3", "wheel 1: 'serial=\xC3' expects UTF-8"},
             Bad{"serial=\xC0\xAF", "wheel 1: 'serial=\xC0\xAF' expects UTF-8"},
             Bad{"serial=\xED\xA0\x80", "wheel 1: 'serial=\xED\xA0\x80' expects UTF-8"},
             Bad{"serial=\xF4\x90\x80\x80", "wheel 1: 'serial=\xF4\x90\x80\x80' expects UTF-8"},
             Bad{"serial=W\xFF", "wheel 1: 'serial=W\xFF' expects UTF-8"},
             Bad{"vid=0x10000", "wheel 1: 'vid=0x10000' expects a number from 0 to 0xFFFF"},
         }) {
        error.clear();
        EXPECT_FALSE(tavosim::parse_wheels(b.text, error)) << b.text;
        // The full text is compared, so a change of wording in the parser has to be made here too;
        // the tool's tests repeat the 'filters=x' message.
        EXPECT_EQ(error, b.message);
    }
}

}  // namespace
