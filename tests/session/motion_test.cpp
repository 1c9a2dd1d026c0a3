// The judge of one motion, replayed over the table of cases in motion_cases.json (its
// "_format" key describes the fields; the Python package replays the same file).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tavo/motion.hpp"

namespace {

using nlohmann::json;
using tavo::session::Milliseconds;
using tavo::session::Motion;
using tavo::session::MotionKind;
using tavo::session::MotionPlan;
using tavo::session::Verdict;

// A JSON null stands for "no value" throughout the table; a value that is neither null nor a
// number makes `get<int>` throw, which fails the test.
std::optional<int> optional_int(const json &value) {
    return value.is_null() ? std::nullopt : std::optional<int>(value.get<int>());
}

// An unknown name is reported by the EXPECT and then read as pending. ASSERT is no choice here,
// since it returns without a value and so only fits void functions.
Verdict verdict_named(const std::string &name) {
    if (name == "arrived") return Verdict::arrived;
    if (name == "failed") return Verdict::failed;
    EXPECT_EQ(name, "pending");
    return Verdict::pending;
}

// The file is parsed afresh on each call. If it can't be opened or read as JSON, or lacks the key,
// the library throws and gtest reports the test as failed.
json table(const char *key) {
    std::ifstream file(TAVO_MOTION_CASES);
    return json::parse(file).at(key);
}

// An absent key and a null one both give nullopt, so a case may simply omit a field.
std::optional<Milliseconds> optional_ms(const json &c, const char *key) {
    const auto ms = c.contains(key) ? optional_int(c.at(key)) : std::nullopt;
    return ms ? std::optional<Milliseconds>(*ms) : std::nullopt;
}

MotionPlan plan_of(const json &c) {
    MotionPlan plan;
    // Only "home" is told apart; any other command text is replayed as a move.
    plan.kind = c.at("command") == "home" ? MotionKind::home : MotionKind::move;
    // A null start becomes slot 0, which is outside the 1-based slots.
    plan.from = optional_int(c.at("from")).value_or(0);
    plan.target = c.at("target");
    plan.distance = c.at("distance");
    plan.per_slot = optional_ms(c, "per_slot_ms");
    // These two are dereferenced unchecked, so every case must give both as numbers.
    plan.configured_timeout = *optional_ms(c, "configured_timeout_ms");
    plan.moving_poll = *optional_ms(c, "moving_poll_ms");
    plan.expected = optional_ms(c, "expected_ms");
    // Each of these three keeps the default that MotionPlan sets when the case leaves it out.
    plan.fast_poll = optional_ms(c, "fast_poll_ms").value_or(plan.fast_poll);
    plan.confirm_poll = optional_ms(c, "confirm_poll_ms").value_or(plan.confirm_poll);
    plan.longest_poll = optional_ms(c, "longest_poll_ms").value_or(plan.longest_poll);
    return plan;
}

TEST(Motion, ReplaysEveryCaseOfTheTable) {
    const json cases = table("cases");
    ASSERT_FALSE(cases.empty());
    for (const json &c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        Motion motion(plan_of(c));
        EXPECT_EQ(motion.timeout().count(), c.at("motion_timeout_ms").get<int>());
        std::optional<std::size_t> decided;
        const json &polls = c.at("polls");
        for (std::size_t i = 0; i < polls.size(); ++i) {
            // A poll is a pair of elapsed milliseconds and slot, the slot being null for a read
            // that failed.
            const Verdict v =
                motion.feed(Milliseconds(polls[i].at(0).get<int>()), optional_int(polls[i].at(1)));
            // Only the first decision is recorded, as a 0-based poll index. Feeding goes on after
            // it, so the checks below also show whether later polls disturb the result.
            if (v != Verdict::pending && !decided) decided = i;
        }
        EXPECT_EQ(motion.verdict(), verdict_named(c.at("outcome")));
        EXPECT_EQ(decided, c.at("decided_at").is_null()
                               ? std::nullopt
                               : std::optional<std::size_t>(c.at("decided_at").get<std::size_t>()));
        EXPECT_EQ(motion.reason(),
                  c.at("message").is_null() ? "" : c.at("message").get<std::string>());
        const auto learned = motion.per_slot();
        EXPECT_EQ(learned ? std::optional<int>(static_cast<int>(learned->count())) : std::nullopt,
                  optional_int(c.at("per_slot_after_ms")));
    }
}

// What the case's wheel shows at `at`: none while its reads fail.
std::optional<int> shown(const json &c, int at) {
    // Each span is half-open: with [100, 200] the reads at 100 and 199 fail and the one at 200
    // succeeds.
    if (c.contains("reads_fail")) {
        for (const json &span : c.at("reads_fail"))
            if (at >= span.at(0).get<int>() && at < span.at(1).get<int>()) return std::nullopt;
    }
    // The last change already due wins, so changes must be listed in time order. From slot 1 with
    // changes [150, 2] and [300, 3], time 299 shows 2 and time 300 shows 3.
    int slot = c.at("from").get<int>();
    for (const json &change : c.at("wheel"))
        if (at >= change.at(0).get<int>()) slot = change.at(1).get<int>();
    return slot;
}

TEST(Motion, PollsWhenTheArrivalIsDue) {
    const json cases = table("schedules");
    ASSERT_FALSE(cases.empty());
    for (const json &c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        Motion motion(plan_of(c));
        // Maps a 0-based poll index to the milliseconds by which that poll runs late.
        std::map<std::size_t, int> late;
        if (c.contains("late"))
            for (const json &l : c.at("late"))
                late[l.at(0).get<std::size_t>()] = l.at(1).get<int>();
        std::vector<int> polls;
        Milliseconds since{0};
        // The cap turns a schedule that never decides into a failed check instead of an endless
        // loop.
        while (motion.verdict() == Verdict::pending && polls.size() < 100000) {
            // The time carried over includes any delay, so the next poll is planned from when the
            // last one really ran, and the wheel is read at that time too.
            since = motion.next_poll(since);
            if (const auto delay = late.find(polls.size()); delay != late.end())
                since += Milliseconds(delay->second);
            polls.push_back(static_cast<int>(since.count()));
            motion.feed(since, shown(c, polls.back()));
        }
        const auto first = c.at("first_polls_ms").get<std::vector<int>>();
        // Must stop the test here, as the iterator range below would otherwise run past the end of
        // a shorter list.
        ASSERT_GE(polls.size(), first.size());
        EXPECT_EQ(std::vector<int>(polls.begin(), polls.begin() + std::ssize(first)), first);
        EXPECT_EQ(polls.size(), c.at("polls").get<std::size_t>());
        EXPECT_EQ(motion.verdict(), verdict_named(c.at("outcome")));
        EXPECT_EQ(polls.back(), c.at("decided_ms").get<int>());
        EXPECT_EQ(motion.reason(),
                  c.at("message").is_null() ? "" : c.at("message").get<std::string>());
    }
}

TEST(Motion, ArrivalsArePredictedFromTheLatestMotions) {
    using tavo::session::Arrivals;
    Arrivals arrivals;
    EXPECT_EQ(arrivals.predict(MotionKind::move, 3), std::nullopt);  // nothing learned
    arrivals.learn(MotionKind::move, 3, Milliseconds(450));
    arrivals.learn(MotionKind::move, 1, Milliseconds(170));  // a start-up cost per motion
    EXPECT_EQ(arrivals.predict(MotionKind::move, 3), Milliseconds(450));  // as seen
    // The one-slot motion came last, so 2 x 170 = 340; scaling the three-slot one would give 300.
    EXPECT_EQ(arrivals.predict(MotionKind::move, 2), Milliseconds(340));  // the latest, scaled
    EXPECT_EQ(arrivals.predict(MotionKind::home, 3), std::nullopt);       // homes apart
    arrivals.learn(MotionKind::move, 3, Milliseconds(300));  // the latest of a distance holds
    EXPECT_EQ(arrivals.predict(MotionKind::move, 3), Milliseconds(300));
    // 300 ms over three slots is 100 ms a slot, times 500.
    EXPECT_EQ(arrivals.predict(MotionKind::move, 500), Milliseconds(50000));  // beyond the table
    arrivals.forget();
    EXPECT_EQ(arrivals.predict(MotionKind::move, 3), std::nullopt);
}

// Slot numbers only rise and wrap after the last: 4 to 1 of 5 passes 5, so two slots. A start
// outside 1..count (0 of 7, 9 of 8) counts as a full turn, and a count of zero gives no travel.
TEST(Motion, TravelRunsOneWayRoundTheWheel) {
    struct Case {
        int from, target, count, slots;
    } const table[] = {
        {1, 4, 5, 3}, {4, 1, 5, 2}, {3, 3, 5, 0}, {5, 1, 5, 1},
        {0, 1, 7, 7}, {9, 1, 8, 8}, {2, 1, 0, 0},
    };
    for (const auto &c : table) {
        EXPECT_EQ(tavo::session::travel(c.from, c.target, c.count), c.slots)
            << c.from << " -> " << c.target << " of " << c.count;
    }
}

}  // namespace
