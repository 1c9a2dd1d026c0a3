// The judge of one motion, replayed over the table of cases in motion_cases.json (its
// "_format" key describes the fields; the Python package replays the same file).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tavo/motion.hpp"

namespace {

using nlohmann::json;
using tavo::session::Milliseconds;
using tavo::session::Motion;
using tavo::session::MotionKind;
using tavo::session::MotionPlan;
using tavo::session::Verdict;

// A JSON null stands for "no value", such as a poll that gave no position; get<int>() on it would
// throw.
std::optional<int> optional_int(const json &value) {
    return value.is_null() ? std::nullopt : std::optional<int>(value.get<int>());
}

// A name outside the three fails the test through EXPECT_EQ, yet still returns a verdict so that
// the remaining cases are replayed.
Verdict verdict_named(const std::string &name) {
    if (name == "arrived") return Verdict::arrived;
    if (name == "failed") return Verdict::failed;
    EXPECT_EQ(name, "pending");
    return Verdict::pending;
}

json cases() {
    // A file that cannot be opened makes parse() throw, and a missing "cases" key makes at()
    // throw, so neither passes for an empty table.
    std::ifstream file(TAVO_MOTION_CASES);
    return json::parse(file).at("cases");
}

TEST(Motion, ReplaysEveryCaseOfTheTable) {
    const json table = cases();
    // Without this an empty table would let the loop below pass having checked nothing.
    ASSERT_FALSE(table.empty());
    for (const json &c : table) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        MotionPlan plan;
        plan.kind = c.at("command") == "home" ? MotionKind::home : MotionKind::move;
        // An unknown start becomes 0, which is no slot on the wheel.
        plan.from = optional_int(c.at("from")).value_or(0);
        plan.target = c.at("target");
        plan.distance = c.at("distance");
        if (auto per_slot = optional_int(c.at("per_slot_ms")))
            plan.per_slot = Milliseconds(*per_slot);
        plan.configured_timeout = Milliseconds(c.at("configured_timeout_ms").get<int>());
        plan.moving_poll = Milliseconds(c.at("moving_poll_ms").get<int>());

        Motion motion(plan);
        // Read before the first feed(): the time-out follows from the plan alone.
        EXPECT_EQ(motion.timeout().count(), c.at("motion_timeout_ms").get<int>());
        std::optional<std::size_t> decided;
        const json &polls = c.at("polls");
        for (std::size_t i = 0; i < polls.size(); ++i) {
            const Verdict v =
                motion.feed(Milliseconds(polls[i].at(0).get<int>()), optional_int(polls[i].at(1)));
            // Keeps the index of the first deciding poll. The polls after it are still fed, so the
            // check of verdict() below also shows that they do not overturn the decision.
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

TEST(Motion, TravelRunsOneWayRoundTheWheel) {
    // Slots are counted upwards with a wrap: 4 to 1 of 5 passes 5 and reaches 1, two slots. A
    // start that is not on the wheel counts as a full turn (0 to 1 of 7 is 7, 9 to 1 of 8 is 8),
    // and a wheel of 0 slots gives 0.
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
