// The wheel session against simulated wheels: completion by position, time-out, busy
// refusal, a jam and its clearing, a wheel that falls silent and comes back, and
// sessions on threads. Where timing matters the session and the wheels share a clock
// that the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tavo/session.hpp"
#include "tavosim/hid.hpp"
#include "testhid/bus.hpp"

namespace {

using namespace std::chrono_literals;
using tavo::session::Connection;
using tavo::session::Event;
using tavo::session::EventKind;
using tavo::session::Failure;
using tavo::session::MotionKind;
using tavo::session::Session;
using tavo::session::Settings;
using tavo::session::TimePoint;
using tavosim::WheelBuilder;
using tavosim::WheelConfig;

// One bus serves the whole process, so wheels and open handles left by one test would be seen by
// the next.
testhid::Bus &bus() {
    return testhid::Bus::instance();
}

Settings serial(std::string text) {
    Settings settings;
    settings.serial = std::move(text);
    return settings;
}

// A simulated wheel whose cable can be pulled: its transfers fail (as they do with
// ENODEV on a hidraw node that has gone) and the bus no longer lists it.
class PluggableWheel : public testhid::Device {
  public:
    PluggableWheel(WheelConfig config, tavosim::Wheel::Clock clock)
        : wheel_(std::move(config), std::move(clock)) {}
    int transfer(testhid::Op op, std::span<unsigned char> buffer) override {
        if (failing > 0) {
            --failing;
            return -1;
        }
        return unplugged ? -1 : wheel_.transfer(op, buffer);
    }
    std::atomic<bool> unplugged{false};
    std::atomic<int> failing{0};  // this many transfers from now fail, then it answers

  private:
    tavosim::HidWheel wheel_;
};

// Keeps both ends of a simulated wheel: the device, to cut its transfers, and its place on the
// bus, to read the recorded calls, make transfers fail or detach it.
struct Plugged {
    std::shared_ptr<PluggableWheel> device;
    std::shared_ptr<testhid::Attached> attached;
};

// The bus entry takes its ids and serial number from the same config as the simulated wheel, so
// what a search finds and what the wheel reports agree.
Plugged plug(const WheelConfig &config, tavosim::Wheel::Clock clock) {
    auto device = std::make_shared<PluggableWheel>(config, std::move(clock));
    auto attached =
        bus().attach({config.vendor_id, config.product_id, config.serial_number, true}, device);
    return {device, attached};
}

void unplug(const Plugged &wheel) {
    // Transfers are cut before the wheel leaves the list, so at no moment does an unlisted wheel
    // still answer.
    wheel.device->unplugged = true;
    bus().detach(wheel.attached);
}

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override { bus().detach_all(); }
    void TearDown() override {
        // The session goes first, since it must close its handle before the count below. It also
        // may not live until the members are destroyed: events_ is declared after session_ and
        // would be gone before it, while the session's callback still writes there.
        session_.reset();
        EXPECT_EQ(bus().open_handles(), 0) << "the session left a handle open";
        bus().detach_all();
    }

    TimePoint now() const { return now_; }
    // Reads now_ at the time of each call, so the session and the wheels given this clock see the
    // same time whenever a test moves it. The lambda holds `this`, which is why the wheels are
    // detached before the fixture ends.
    tavosim::Wheel::Clock clock() {
        return [this] { return now_; };
    }
    // The `::` is needed: inside the class, plain `plug` finds this member and hides the free
    // function of two arguments.
    Plugged plug(const WheelConfig &config) { return ::plug(config, clock()); }

    // Builds a session on the test's clock without giving it a thread: its periodic work happens
    // when a test calls tick(), mostly through run_for(). Events are stored with their time since
    // the last mark().
    Session &start(Settings settings = {}) {
        session_ = std::make_unique<Session>(
            std::move(settings),
            [this](const Event &e) {
                events_.push_back({now_ - start_, e});
            },
            clock());
        return *session_;
    }

    // Runs the session for `duration` of the test's clock, one due step at a time.
    void run_for(std::chrono::milliseconds duration) {
        const TimePoint end = now_ + duration;
        while (true) {
            // tick() does what is due and returns when it next wants to run; the clock then jumps
            // straight there. A step due exactly at `end` still runs. The loop relies on that time
            // moving forward: a tick() that kept returning a moment not after now_ would never let
            // it finish.
            const TimePoint next = session_->tick();
            if (next > end) break;
            // A step that is already overdue must not turn the clock back.
            now_ = std::max(next, now_);
        }
        // The last jump may have stopped short of `end`, so the remaining time is added and one
        // more tick() runs there. With a duration of 0 this still delivers pending events.
        now_ = end;
        session_->tick();
    }

    std::vector<EventKind> kinds() const {
        std::vector<EventKind> out;
        for (const auto &[at, e] : events_) {
            // Status events are left out: how many arrive depends on the polling, and the tests
            // compare the exact order of the others.
            if (e.kind != EventKind::status) out.push_back(e.kind);
        }
        return out;
    }
    // Searches from the newest event backwards. The pointer leads into events_, so it is good only
    // until another event is stored or mark() clears the list. When nothing matches, `at` keeps
    // its old value.
    const Event *last(EventKind kind, std::chrono::nanoseconds *at = nullptr) const {
        for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
            if (it->second.kind == kind) {
                if (at) *at = it->first;
                return &it->second;
            }
        }
        return nullptr;
    }
    void mark() {          // events and times from here on
        session_->tick();  // delivers what is pending
        events_.clear();
        start_ = now_;
    }

    TimePoint now_ = TimePoint{} + 1000h;
    // Initialised from now_, so it has to stay declared after it.
    TimePoint start_ = now_;
    std::unique_ptr<Session> session_;
    std::vector<std::pair<std::chrono::nanoseconds, Event>> events_;
};

TEST_F(SessionTest, ConnectsBySerialAndReadsDescriptionAndNames) {
    plug(WheelBuilder().serial(L"W1").build());
    plug(WheelBuilder()
             .serial(L"W2")
             .filters(7)
             .version(1, 0, 2)
             .description_bytes('Q', 9)
             .filter_names('I', {"Red", "", "Blue"})
             .build());
    // W2 is plugged in second, so finding it shows that the serial number decides and not the
    // order of the list.
    Session &session = start(serial("W2"));
    ASSERT_TRUE(session.connect()) << session.snapshot().last_motion.message;
    const auto s = session.snapshot();
    EXPECT_EQ(s.connection, Connection::connected);
    ASSERT_TRUE(s.wheel && s.status);
    EXPECT_EQ(s.wheel->serial, "W2");
    EXPECT_EQ(s.wheel->version_number(), 102);
    EXPECT_EQ(s.wheel->filter_count(), 7);
    EXPECT_EQ(s.wheel->description.byte5_char, 'Q');
    EXPECT_EQ(s.wheel->description.byte6_value, 9);
    EXPECT_EQ(s.wheel->letter, 'I');  // the first letter with seven names
    // Three names were given, but the list still has one entry for each of the seven filters.
    ASSERT_EQ(s.wheel->filter_names.size(), 7u);
    EXPECT_EQ(s.wheel->filter_label(1), "Red");
    EXPECT_EQ(s.wheel->filter_label(2), "Filter 2");  // the wheel's name is empty
    EXPECT_EQ(s.wheel->filter_label(4), "FilterI4");  // the simulator's own default
    EXPECT_EQ(s.status->position, 1);
    // Moves no time; it ticks the session so that the event from connect() is delivered before it
    // is checked.
    run_for(0ms);
    EXPECT_EQ(kinds(), std::vector{EventKind::connected});

    // The setting wins over the choice from the description.
    ASSERT_TRUE(session.set_letter('B'));
    EXPECT_EQ(session.snapshot().wheel->letter, 'B');
    EXPECT_EQ(session.snapshot().wheel->filter_label(6), "Filter 6");  // B has five names
    EXPECT_EQ(session.set_letter('L').failure, Failure::invalid_argument);
}

TEST_F(SessionTest, WithoutSerialTheFirstListedWheelIsOpened) {
    plug(WheelBuilder().serial(L"W1").build());
    plug(WheelBuilder().serial(L"W2").build());
    Session &session = start();
    ASSERT_TRUE(session.connect());
    EXPECT_EQ(session.snapshot().wheel->serial, "W1");
}

// Byte 5 is followed only where it suits the filter count: 'C' with 5 filters gives C, but 'F'
// with 5 gives A. Otherwise the count decides, as with 'x' and 8 filters, which gives F. The
// version matters too: 'J' with 7 filters gives J at 101 and A at 100.
TEST(ChooseLetter, FollowsByteFiveThenTheFilterCount) {
    struct Case {
        unsigned char byte5;
        int filters, version;
        char letter;
    } cases[] = {
        {'C', 5, 101, 'C'}, {'F', 5, 101, 'A'},  {'G', 8, 101, 'G'}, {'x', 8, 101, 'F'},
        {'J', 7, 101, 'J'}, {'I', 7, 101, 'I'},  {'J', 7, 100, 'A'}, {'S', 6, 101, 'A'},
        {'S', 9, 101, 'A'}, {0xC1, 5, 101, 'A'},
    };
    for (const auto &c : cases) {
        // Splits the version into its digits: 101 becomes 1, 0 and 1.
        tavo_description d{11,
                           static_cast<int16_t>(c.version / 100),
                           static_cast<int16_t>(c.version / 10 % 10),
                           static_cast<int16_t>(c.version % 10),
                           static_cast<int16_t>(c.filters),
                           c.byte5,
                           0};
        EXPECT_EQ(tavo::session::choose_letter(d), c.letter)
            << "byte 5 " << int{c.byte5} << ", " << c.filters << " filters, version " << c.version;
    }
}

TEST_F(SessionTest, MoveCompletesWhenTheTargetShowsOnTwoPollsInARow) {
    plug(WheelBuilder().serial(L"W1").slot_time(150ms).build());
    Session &session = start(serial("W1"));
    ASSERT_TRUE(session.connect());
    mark();
    ASSERT_TRUE(session.move(4));
    EXPECT_TRUE(session.snapshot().moving());
    run_for(2s);
    std::chrono::nanoseconds arrived{};
    ASSERT_NE(last(EventKind::arrived, &arrived), nullptr);
    EXPECT_EQ(kinds(), (std::vector{EventKind::moving, EventKind::arrived}));
    // Three slots of 150 ms, nothing learned yet so polled fast: the poll at 450 ms sees
    // slot 4, the one 2 ms later confirms it.
    EXPECT_EQ(arrived, 452ms);
    const auto s = session.snapshot();
    EXPECT_FALSE(s.moving());
    EXPECT_EQ(s.status->position, 4);
    EXPECT_TRUE(s.last_motion.ok());
    EXPECT_EQ(s.motions_started, 1u);
}

// The times at which the status showed each new position, since mark().
std::vector<std::pair<int, std::chrono::milliseconds>> positions_seen(
    const std::vector<std::pair<std::chrono::nanoseconds, Event>> &events) {
    std::vector<std::pair<int, std::chrono::milliseconds>> out;
    for (const auto &[at, e] : events) {
        if (e.kind != EventKind::status || !e.snapshot.status) continue;
        const int position = e.snapshot.status->position;
        if (out.empty() || out.back().first != position)
            out.emplace_back(position, std::chrono::duration_cast<std::chrono::milliseconds>(at));
    }
    return out;
}

std::size_t status_reads(const testhid::Attached &wheel) {
    std::size_t n = 0;
    for (const auto &call : wheel.calls())
        n += call.op == testhid::Op::get_input_report && call.sent.at(0) == 10;
    return n;
}

TEST_F(SessionTest, OnceLearnedTheWheelIsReadWhenItsArrivalIsDue) {
    const auto wheel = plug(WheelBuilder().serial(L"W1").slot_time(150ms).build());
    Session &session = start(serial("W1"));
    ASSERT_TRUE(session.connect());
    ASSERT_TRUE(session.move(4));  // three slots: 450 ms, learned
    run_for(1s);
    ASSERT_TRUE(session.snapshot().last_motion.ok());

    mark();
    wheel.attached->clear_calls();
    ASSERT_TRUE(session.move(2));  // 4 -> 5 -> 1 -> 2, three slots again
    run_for(1s);
    std::chrono::nanoseconds arrived{};
    ASSERT_NE(last(EventKind::arrived, &arrived), nullptr);
    EXPECT_EQ(arrived, 452ms);
    // One slow poll just after each slot (an eighth of a slot) shows the wheel passing,
    // then fast polls from 14 ms before the arrival: 11 reads, where a 20 ms beat takes 24.
    EXPECT_EQ(positions_seen(events_), (std::vector<std::pair<int, std::chrono::milliseconds>>{
                                           {5, 168ms}, {1, 318ms}, {2, 450ms}}));
    EXPECT_EQ(status_reads(*wheel.attached), 11u);

    mark();
    ASSERT_TRUE(session.move(3));  // one slot, a distance not seen: predicted by scale
    run_for(1s);
    ASSERT_NE(last(EventKind::arrived, &arrived), nullptr);
    EXPECT_EQ(arrived, 152ms);

    // Plugged in again, a faster wheel: nothing learned holds, polled fast from the start.
    unplug(wheel);
    run_for(3s);
    const auto faster = plug(WheelBuilder().serial(L"W1").slot_time(110ms).build());
    run_for(1500ms);
    ASSERT_EQ(session.snapshot().connection, Connection::connected);
    mark();
    ASSERT_TRUE(session.move(4));
    run_for(1s);
    ASSERT_NE(last(EventKind::arrived, &arrived), nullptr);
    EXPECT_EQ(arrived, 332ms);
}

TEST_F(SessionTest, HomeOnAWheelSlowerThanOnePollPerSlotWaitsForSlotOne) {
    plug(WheelBuilder().serial(L"W1").slot_time(500ms).build());
    Session &session = start(serial("W1"));
    ASSERT_TRUE(session.connect());
    // Leaves slot 1 first, so that the way home has slots to pass.
    ASSERT_TRUE(session.move(3));
    run_for(3s);
    ASSERT_EQ(session.snapshot().status->position, 3);
    mark();
    ASSERT_TRUE(session.home());  // 3 -> 4 -> 5 -> 1: five polls on each slot
    run_for(3s);
    std::chrono::nanoseconds arrived{};
    ASSERT_NE(last(EventKind::arrived, &arrived), nullptr);
    // Three slots of 500 ms cannot take less. A session that took two equal readings of just any
    // slot for the end would report arrival long before, while still at slot 3.
    EXPECT_GE(arrived, 1500ms);
    EXPECT_EQ(session.snapshot().status->position, 1);
    EXPECT_EQ(last(EventKind::failed), nullptr);
}

TEST_F(SessionTest, IdleWheelGetsOneStatusReadPerIdlePeriod) {
    const auto wheel = plug(WheelBuilder().serial(L"W1").build());
    Session &session = start(serial("W1"));
    ASSERT_TRUE(session.connect());
    // Discards the transfers made by connect(), so the count below holds idle reads alone.
    wheel.attached->clear_calls();
    run_for(10s);
    const auto calls = wheel.attached->calls();
    // Ten reads in 10 s is one per second; the read due exactly at 10 s is included.
    EXPECT_EQ(calls.size(), 10u);
    for (const auto &call : calls) {
        EXPECT_EQ(call.op, testhid::Op::get_input_report);
        // The first byte sent is the report number, and 10 is the status report.
        EXPECT_EQ(call.sent.at(0), 10);
    }
}

TEST_F(SessionTest, JamTimesOutRefusesCommandsMeanwhileAndClears) {
    const auto wheel = plug(WheelBuilder().serial(L"W1").slot_time(100ms).jam_on_move(1).build());
    Session &session = start(serial("W1"));
    ASSERT_TRUE(session.connect());
    mark();
    ASSERT_TRUE(session.move(4));  // jams one slot into the move, at slot 2
    // The wheel has stood at slot 2 since 100 ms, but 29 s is still inside the 30 s time-out, so
    // standing still is not yet a failure.
    run_for(29s);
    EXPECT_EQ(last(EventKind::failed), nullptr);

    // While the motion runs, commands are refused with no transfer, not queued.
    const auto before = wheel.attached->calls().size();
    // `before` was taken just above and is compared after the loop, so a refusal that touched the
    // wheel in any way would show.
    for (auto result : {session.move(3), session.home(), session.clear_error()}) {
        EXPECT_EQ(result.failure, Failure::busy);
        EXPECT_NE(result.message.find("busy moving to slot 4"), std::string::npos)
            << result.message;
    }
    EXPECT_EQ(wheel.attached->calls().size(), before);

    // Brings the motion to 30.1 s, just past the time-out. Slot 2 was reached at 0.1 s, hence the
    // 29.9 s standing still in the message.
    run_for(1100ms);
    const Event *failed = last(EventKind::failed);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->result.failure, Failure::timeout);
    EXPECT_NE(failed->result.message.find("wheel W1: moving to slot 4"), std::string::npos);
    // Nothing learned yet: the configured time-out held.
    EXPECT_NE(failed->result.message.find("stopped at slot 2 for 29.9 s, expected within 30.0 s "
                                          "(jammed?)"),
              std::string::npos)
        << failed->result.message;
    EXPECT_EQ(session.snapshot().last_motion.failure, Failure::timeout);

    // The jammed wheel refuses with its own code until the error is cleared.
    const auto refused = session.move(4);
    EXPECT_EQ(refused.failure, Failure::wheel);
    EXPECT_EQ(refused.code, tavosim::in_error);
    ASSERT_TRUE(session.clear_error());
    ASSERT_TRUE(session.move(4));
    // From slot 2 to slot 4 is two slots of 100 ms; the jam was set for the first move and does
    // not return.
    run_for(1s);
    EXPECT_EQ(session.snapshot().status->position, 4);
    EXPECT_TRUE(session.snapshot().last_motion.ok());
}

TEST_F(SessionTest, OnceAMotionCompletedAJamFailsWithinTheLearnedTimeOut) {
    // The jam waits for the second move, so that the first can complete and teach the session its
    // time per slot.
    plug(WheelBuilder().serial(L"W1").slot_time(100ms).jam_on_move(2).build());
    Session &session = start(serial("W1"));
    ASSERT_TRUE(session.connect());
    ASSERT_TRUE(session.move(3));  // two slots: 100 ms each, seen at the poll at 200 ms
    run_for(1s);
    ASSERT_TRUE(session.snapshot().last_motion.ok());
    EXPECT_EQ(session.snapshot().per_slot, 100ms);

    mark();
    ASSERT_TRUE(session.move(2));  // four slots, 3 -> 4 -> 5 -> 1 -> 2; jams at slot 4
    // The learned time gives 3 x 4 x 100 + 20 = 1220 ms, which is less than 2 s, so the lower
    // limit of 2 s applies.
    EXPECT_EQ(session.snapshot().motion_timeout, 2000ms);  // max(2 s, 3 x 4 x 100 ms + 20 ms)
    run_for(5s);
    std::chrono::nanoseconds at{};
    const Event *failed = last(EventKind::failed, &at);
    ASSERT_NE(failed, nullptr);
    // Far sooner than the 30 s that hold when nothing has been learned. Slot 4 was reached at 100
    // ms, which leaves the 1.9 s in the message.
    EXPECT_EQ(at, 2000ms);
    EXPECT_EQ(failed->result.failure, Failure::timeout);
    EXPECT_EQ(failed->result.message,
              "wheel W1: moving to slot 2: stopped at slot 4 for 1.9 s, expected within 2.0 s "
              "(jammed?)");
    EXPECT_EQ(session.snapshot().per_slot, 100ms);  // a failure teaches nothing
}

TEST_F(SessionTest, AFailedReadBetweenTwoPollsAtTheTargetDoesNotCount) {
    const auto wheel = plug(WheelBuilder().serial(L"W1").slot_time(100ms).build());
    Session &session = start(serial("W1"));
    ASSERT_TRUE(session.connect());
    mark();
    ASSERT_TRUE(session.move(2));
    run_for(100ms);                    // the poll at 100 ms sees slot 2
    wheel.attached->fail_transfer(1);  // the one meant to confirm it fails
    run_for(1s);
    std::chrono::nanoseconds arrived{};
    ASSERT_NE(last(EventKind::arrived, &arrived), nullptr);
    EXPECT_EQ(arrived, 106ms);  // 102 fails; 104 sees it again and 106 confirms
}

TEST_F(SessionTest, RefusalsBeforeAnyTransfer) {
    const auto wheel = plug(WheelBuilder().serial(L"W1").build());
    Session &session = start(serial("W1"));
    EXPECT_EQ(session.move(1).failure, Failure::not_connected);
    EXPECT_EQ(session.home().failure, Failure::not_connected);
    ASSERT_TRUE(session.connect());
    wheel.attached->clear_calls();
    // The wheel has five slots. 65536 and 65537 cut to 16 bits would be 0 and 1, so the last would
    // pass as a real slot unless the range is checked on the full int.
    for (int slot : {0, 6, -1, 65536, 65537}) {
        const auto result = session.move(slot);
        EXPECT_EQ(result.failure, Failure::invalid_argument) << slot;
        EXPECT_NE(result.message.find("outside 1..5"), std::string::npos) << result.message;
    }
    // All five refusals were made by the session, with nothing sent to the wheel.
    EXPECT_TRUE(wheel.attached->calls().empty());
}

TEST_F(SessionTest, WheelUnpluggedDuringAMoveIsLostAndComesBackRedescribed) {
    const auto first = plug(WheelBuilder().serial(L"W1").slot_time(100ms).build());
    Session &session = start(serial("W1"));
    ASSERT_TRUE(session.connect());
    mark();
    ASSERT_TRUE(session.move(3));
    run_for(50ms);
    unplug(first);
    run_for(1100ms);  // lost once the first failed read is lost_span old
    EXPECT_EQ(kinds(),
              (std::vector{EventKind::moving, EventKind::failed, EventKind::disconnected}));
    EXPECT_EQ(last(EventKind::failed)->result.failure, Failure::disconnected);
    EXPECT_NE(last(EventKind::disconnected)->result.message.find("stopped answering"),
              std::string::npos);
    auto s = session.snapshot();
    EXPECT_EQ(s.connection, Connection::lost);
    EXPECT_EQ(bus().open_handles(), 0);
    ASSERT_TRUE(s.wheel);  // what was known is kept while the wheel is away
    EXPECT_EQ(session.move(2).failure, Failure::not_connected);

    run_for(3s);  // still away
    EXPECT_EQ(session.snapshot().connection, Connection::lost);

    // It comes back with more filters: described anew.
    plug(WheelBuilder().serial(L"W1").filters(8).filter_names('F', {"L", "R", "G", "B"}).build());
    run_for(1500ms);
    s = session.snapshot();
    ASSERT_EQ(s.connection, Connection::connected);
    EXPECT_EQ(s.wheel->filter_count(), 8);
    EXPECT_EQ(s.wheel->letter, 'F');
    EXPECT_EQ(s.wheel->filter_label(2), "R");
    EXPECT_EQ(kinds().back(), EventKind::connected);
    ASSERT_TRUE(session.move(7));
    run_for(1s);
    EXPECT_EQ(session.snapshot().status->position, 7);
    EXPECT_EQ(bus().open_handles(), 1);
}

TEST_F(SessionTest, OtherWheelsAreNotTakenForTheLostOne) {
    const auto w1 = plug(WheelBuilder().serial(L"W1").build());
    plug(WheelBuilder().serial(L"W2").build());
    Session &session = start();  // no serial: the first wheel, W1
    ASSERT_TRUE(session.connect());
    unplug(w1);
    // W2 stays listed all this time. Although no serial number was set, the session keeps to the
    // wheel it first opened.
    run_for(5s);
    const auto s = session.snapshot();
    EXPECT_EQ(s.connection, Connection::lost);
    EXPECT_EQ(s.wheel->serial, "W1");
}

TEST_F(SessionTest, UnknownSerialIsNamedAndCanBeWaitedFor) {
    plug(WheelBuilder().serial(L"W1").build());
    Session &session = start(serial("W9"));
    auto result = session.connect();
    EXPECT_EQ(result.failure, Failure::not_found);
    EXPECT_NE(result.message.find("no wheel found with serial number W9"), std::string::npos);
    EXPECT_EQ(session.snapshot().connection, Connection::disconnected);
    // A plain failed connect() neither goes on looking nor produces an event.
    run_for(3s);
    EXPECT_TRUE(kinds().empty());

    // The result is the same failure, but the state becomes `lost` instead of `disconnected`: from
    // here the ticks go on looking for the wheel.
    EXPECT_EQ(session.connect(/*keep_looking=*/true).failure, Failure::not_found);
    EXPECT_EQ(session.snapshot().connection, Connection::lost);
    plug(WheelBuilder().serial(L"W9").build());
    run_for(1500ms);
    EXPECT_EQ(session.snapshot().connection, Connection::connected);
    EXPECT_EQ(kinds(), std::vector{EventKind::connected});
}

TEST_F(SessionTest, DisconnectEndsTheMotionAndTheLooking) {
    plug(WheelBuilder().serial(L"W1").slot_time(100ms).build());
    Session &session = start(serial("W1"));
    ASSERT_TRUE(session.connect());
    ASSERT_TRUE(session.move(5));
    // Clears the `moving` event, so that what follows holds just what disconnect() causes.
    mark();
    session.disconnect();
    // The wheel is still on the bus throughout, so a session that went on looking would connect
    // again within this time.
    run_for(5s);
    EXPECT_EQ(kinds(), (std::vector{EventKind::failed, EventKind::disconnected}));
    // A disconnect that was asked for carries an ok result, unlike a lost wheel, whose event tells
    // what went wrong.
    EXPECT_TRUE(last(EventKind::disconnected)->result.ok());
    EXPECT_EQ(session.snapshot().connection, Connection::disconnected);
    EXPECT_EQ(bus().open_handles(), 0);
}

TEST_F(SessionTest, WheelThatFailsToAnswerOnceIsNotLost) {
    const auto wheel = plug(WheelBuilder().serial(L"W1").build());
    Session &session = start(serial("W1"));
    ASSERT_TRUE(session.connect());
    // Single failures, each followed by an answer: the count starts again every time.
    for (int k = 0; k < 3; ++k) {
        wheel.attached->fail_transfer(1);  // one status read fails, the next succeeds
        run_for(1100ms);
    }
    EXPECT_EQ(session.snapshot().connection, Connection::connected);
    EXPECT_EQ(last(EventKind::disconnected), nullptr);
}

TEST_F(SessionTest, LostAfterExactlyTwoFailedTransfersInARow) {
    for (const int failures : {1, 2}) {
        SCOPED_TRACE(failures);
        const auto wheel = plug(WheelBuilder().serial(L"W1").build());
        Settings settings = serial("W1");
        settings.lost_span = 0ms;  // two failed transfers are a loss at once
        Session &session = start(settings);
        ASSERT_TRUE(session.connect());
        mark();
        wheel.device->failing = failures;
        run_for(1500ms);
        EXPECT_EQ(wheel.device->failing, 0);
        EXPECT_EQ(last(EventKind::disconnected) != nullptr, failures == 2);
        session_.reset();
        bus().detach_all();
    }
}

// A silence shorter than lost_span is not a loss, however many reads fail in it: the motion
// goes on and arrives. A longer one is a loss, declared once the first failed read of the
// run is lost_span old. An answer between two silences starts the span again.
TEST_F(SessionTest, OnlyASilenceOfLostSpanLosesTheWheel) {
    struct Case {
        std::vector<std::chrono::milliseconds> silences;  // each followed by 30 ms of answers
        bool lost;
    };
    const Case cases[] = {
        {{100ms}, false},        {{500ms}, false}, {{900ms}, false},
        {{600ms, 600ms}, false}, {{1100ms}, true}, {{5s}, true},
    };
    for (const Case &c : cases) {
        const auto wheel = plug(WheelBuilder().serial(L"W1").slot_time(100ms).build());
        Session &session = start(serial("W1"));
        ASSERT_TRUE(session.connect());
        mark();
        ASSERT_TRUE(session.move(4));
        run_for(50ms);
        const auto silent_from = now() - start_;
        for (const auto silence : c.silences) {
            wheel.device->unplugged = true;
            run_for(silence);
            wheel.device->unplugged = false;
            run_for(30ms);
        }
        run_for(1s);
        const std::string label = ::testing::PrintToString(c.silences);
        std::chrono::nanoseconds lost_at{};
        const Event *lost = last(EventKind::disconnected, &lost_at);
        EXPECT_EQ(lost != nullptr, c.lost) << label;
        if (c.lost) {
            // The first failed read is the first poll of the silence (within a moving poll).
            EXPECT_GE(lost_at - silent_from, 1000ms) << label;
            EXPECT_LE(lost_at - silent_from, 1000ms + 2 * 20ms) << label;
            EXPECT_EQ(last(EventKind::failed)->result.failure, Failure::disconnected) << label;
        } else {
            EXPECT_NE(last(EventKind::arrived), nullptr) << label;
            EXPECT_EQ(last(EventKind::failed), nullptr) << label;
            EXPECT_EQ(session.snapshot().status->position, 4) << label;
        }
        session_.reset();
        events_.clear();
        bus().detach_all();
    }
}

TEST_F(SessionTest, FailuresAreCountedFromZeroAfterAReopen) {
    const auto first = plug(WheelBuilder().serial(L"W1").build());
    Session &session = start(serial("W1"));
    ASSERT_TRUE(session.connect());
    unplug(first);
    run_for(3s);
    ASSERT_EQ(session.snapshot().connection, Connection::lost);
    const auto back = plug(WheelBuilder().serial(L"W1").build());
    for (int k = 0; k < 200 && session.snapshot().connection != Connection::connected; ++k)
        run_for(10ms);
    ASSERT_EQ(session.snapshot().connection, Connection::connected);
    mark();
    // The first read after the replug fails: one failure, not one more than before.
    back.device->failing = 1;
    run_for(3s);
    EXPECT_EQ(back.device->failing, 0);
    EXPECT_EQ(last(EventKind::disconnected), nullptr);
    EXPECT_EQ(session.snapshot().connection, Connection::connected);
}

TEST_F(SessionTest, ClearingTheErrorBringsTheNextPollForward) {
    plug(WheelBuilder().serial(L"W1").slot_time(100ms).jam_on_move(1).build());
    Settings settings = serial("W1");
    settings.motion_timeout = 500ms;
    Session &session = start(settings);
    ASSERT_TRUE(session.connect());
    ASSERT_TRUE(session.move(4));
    run_for(600ms);
    ASSERT_EQ(session.snapshot().last_motion.failure, Failure::timeout);
    ASSERT_TRUE(session.snapshot().status->flag_2);  // in error
    mark();
    ASSERT_TRUE(session.clear_error());
    run_for(100ms);
    std::chrono::nanoseconds at{};
    const Event *status = last(EventKind::status, &at);
    ASSERT_NE(status, nullptr) << "the cleared error is not shown within 0.1 s";
    EXPECT_FALSE(status->snapshot.status->flag_2);
    EXPECT_LE(at, 20ms);  // one moving poll, not the idle period
}

// ---- On the session's own thread, with the real clock -------------------------------

// Waits for a predicate over the events a session delivered.
class Recorder {
  public:
    // Called on the session's thread, so the lists are changed under the lock, and the thread's id
    // is kept with each event for the check at the end of the test.
    void operator()(const Event &e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
    }
    // `n` counts arrivals since the recorder was made, not since this call. The condition is
    // tested before sleeping as well, so an arrival that came earlier is not missed. Returns false
    // when the limit runs out.
    bool wait_for_arrivals(std::size_t n, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit,
                                 [&] { return count_locked(EventKind::arrived) >= n; });
    }
    std::size_t count(EventKind kind) const {
        std::lock_guard lock(mutex_);
        return count_locked(kind);
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    // The caller must hold mutex_. The wait above has it locked while it tests its condition, and
    // locking a std::mutex again from the same thread is not allowed, so count() cannot be used
    // there.
    std::size_t count_locked(EventKind kind) const {
        std::size_t n = 0;
        for (const auto &e : events_) n += e.kind == kind;
        return n;
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<std::thread::id> threads_;
};

// Every exchange on the wheel whole: a feature report sent is read back twice before
// anything else reaches the wheel.
void expect_exchanges_whole(const std::vector<testhid::Call> &calls) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op != testhid::Op::send_feature_report) {
            // Read-backs that belong to a send are stepped over below, so one met here has no send
            // directly before it. Other calls, such as status reads, may stand between exchanges.
            EXPECT_NE(calls[i].op, testhid::Op::get_feature_report)
                << "a read-back out of place at " << i;
            continue;
        }
        // Guards the two reads that follow: a send among the last two calls fails here and leaves
        // the function instead of reading past the end.
        ASSERT_LT(i + 2, calls.size());
        for (std::size_t k = 1; k <= 2; ++k) {
            EXPECT_EQ(calls[i + k].op, testhid::Op::get_feature_report) << "exchange at " << i;
            // The first byte is the report number; a read-back for another report means that two
            // exchanges were mixed.
            EXPECT_EQ(calls[i + k].sent.at(0), calls[i].sent.at(0)) << "exchange at " << i;
        }
        // Steps over the two read-backs, and the loop's own ++i then reaches the next call: a send
        // at 4 continues at 7.
        i += 2;
    }
}

TEST(SessionThreads, TwoSessionsAtOnceWithCallsFromManyThreads) {
    // This test does not use the fixture, so it clears the shared bus itself, here and at the end.
    bus().detach_all();
    std::vector<Plugged> wheels;
    for (const wchar_t *serial : {L"T1", L"T2"}) {
        wheels.push_back(::plug(WheelBuilder().serial(serial).slot_time(2ms).build(),
                                std::chrono::steady_clock::now));
    }
    // Declared before the sessions so that it outlives them: their callbacks write here until they
    // are destroyed, also when an ASSERT leaves the test early.
    Recorder recorders[2];
    std::vector<std::unique_ptr<Session>> sessions;
    for (int k = 0; k < 2; ++k) {
        Settings settings = serial(k == 0 ? "T1" : "T2");
        settings.moving_poll = 1ms;
        settings.idle_poll = 3ms;
        settings.motion_timeout = 5s;
        // The callback holds a reference to this one recorder. Capturing `k` by reference instead
        // would dangle once the loop is over.
        sessions.push_back(std::make_unique<Session>(
            settings, [&recorder = recorders[k]](const Event &e) { recorder(e); }));
        ASSERT_TRUE(sessions.back()->connect());
        sessions.back()->start();
    }

    std::atomic<bool> go{true};
    std::vector<std::thread> callers;
    for (unsigned t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread starts.
        callers.emplace_back([&, t] {
            // Seeded with the thread's number, so each caller draws the same commands in every
            // run; only the way they interleave differs.
            std::mt19937 random(t);
            // The results are ignored because refusals are expected here: a move often meets a
            // motion that another caller started.
            while (go) {
                Session &s = *sessions[random() % 2];
                switch (random() % 5) {
                    case 0:
                        (void)s.move(static_cast<int>(random() % 5) + 1);
                        break;
                    case 1:
                        (void)s.home();
                        break;
                    case 2:
                        (void)s.clear_error();
                        break;
                    case 3:
                        (void)s.set_letter(static_cast<char>('A' + random() % 5));
                        break;
                    default:
                        (void)s.snapshot();
                }
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    go = false;
    // The callers are joined before the next ASSERT. Leaving the test with a std::thread still
    // joinable would end the whole program.
    for (auto &t : callers) t.join();

    // Both still work, and every exchange on either wheel stayed whole.
    for (int k = 0; k < 2; ++k) {
        // Waits up to 200 x 10 ms = 2 s for a motion the callers left running, since a move during
        // it would be refused as busy.
        for (int tries = 0; tries < 200 && sessions[k]->snapshot().moving(); ++tries) {
            std::this_thread::sleep_for(10ms);
        }
        // Taken before the move, so the wait below asks for one arrival more than there were.
        const auto arrived = recorders[k].count(EventKind::arrived);
        ASSERT_TRUE(sessions[k]->move(3)) << k;
        EXPECT_TRUE(recorders[k].wait_for_arrivals(arrived + 1, 10s)) << k;
        EXPECT_EQ(sessions[k]->snapshot().status->position, 3);
    }
    // Ends the sessions before anything is judged, so that no further transfer or event can alter
    // the records read below.
    sessions.clear();
    EXPECT_EQ(bus().open_handles(), 0);
    for (int k = 0; k < 2; ++k) {
        expect_exchanges_whole(wheels[static_cast<std::size_t>(k)].attached->calls());
        const auto threads = recorders[k].threads();
        ASSERT_FALSE(threads.empty());
        for (const auto id : threads) {
            EXPECT_EQ(id, threads.front()) << "events come on the session's own thread";
            // connect() was called from the test's thread, but its event too has to come on the
            // session's own.
            EXPECT_NE(id, std::this_thread::get_id());
        }
    }
    bus().detach_all();
}

}  // namespace
