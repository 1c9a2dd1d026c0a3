// How a move or a home is judged, apart from any clock or wheel: the session feeds it
// the status polls of one motion as (time since the command, position read or nothing
// when the read failed), and it answers whether the motion is still pending, has
// arrived or has failed, and why.
//
//   - Arrival: the target shows on two consecutive polls; a poll at another slot or a
//     failed read between two at the target breaks the run. Position alone decides:
//     what the status flags mean is the wheel's own affair.
//   - Time-out: a poll at or after it fails the motion unless it shows the target (then
//     the confirming poll decides). Before any motion of this wheel has completed, the
//     configured time-out.
//     Once one has, max(2 s, 3 x distance x per-slot time + one moving poll), where the
//     per-slot time is the slowest seen so far; so a jam is found in seconds, and a
//     wheel somewhat slower than it was (a cold morning) still has three times its time.
//   - Learning: a motion that arrives after travelling `distance` slots took at least
//     (first poll at the target) / distance per slot; the time kept is the slowest seen,
//     rounded up, never below what was seen.
//   - The poll schedule (next_poll()): the wheel is read when its arrival is due, not on
//     a fixed beat. With no expected arrival (nothing learned yet), every fast poll.
//     With one at E ms: slowly (just after each expected slot of travel, an eighth of a
//     slot later and at most 25 ms; at least one moving poll and at most one longest
//     poll apart) until a lead of E/32 (one fast poll to
//     25 ms) before E (at once when that is the command), then every fast poll until
//     the target shows or the time-out. A
//     wheel early is seen at the next poll; a late one is polled fast. The target seen
//     once is confirmed one confirming poll later; a failed read is read again within a
//     moving poll. Every time is counted from the command, so the schedule cannot drift.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavo::session {

using Milliseconds = std::chrono::milliseconds;

enum class MotionKind { none, move, home };

// The words for a motion: "moving to slot 5", "homing".
std::string motion_words(MotionKind kind, int target);

// Slots travelled from `from` to `target` on a wheel of `filter_count` slots turning one
// way (the wheel's direction); from 0 (unknown): a full turn.
int travel(int from, int target, int filter_count);

struct MotionPlan {
    MotionKind kind = MotionKind::move;
    int from = 0;  // the slot known before the command; 0: unknown
    int target = 1;
    int distance = 0;                      // slots to travel (travel())
    std::optional<Milliseconds> per_slot;  // learned so far for this wheel; none yet
    Milliseconds configured_timeout{30000};
    Milliseconds moving_poll{20};
    // When the wheel is expected at its target, since the command; none: poll fast.
    std::optional<Milliseconds> expected;
    Milliseconds fast_poll{2};        // near and after the expected arrival
    Milliseconds confirm_poll{2};     // from a first sight of the target to the next poll
    Milliseconds longest_poll{1000};  // the slow polls come at least this often
};

// When motions of a wheel arrive, learned from its own motions: the first poll at the
// target of the latest motion of each kind over each distance. A distance not seen yet
// is predicted from the latest motion of that kind, scaled by distance.
class Arrivals {
  public:
    void learn(MotionKind kind, int distance, Milliseconds first_seen);
    std::optional<Milliseconds> predict(MotionKind kind, int distance) const;
    void forget() { *this = Arrivals(); }

  private:
    static constexpr int kept_distances = 64;  // wheels have far fewer slots
    struct Latest {
        int distance = 0;
        Milliseconds first_seen{0};
    };
    struct Kind {
        std::array<std::optional<Milliseconds>, kept_distances + 1> by_distance{};
        std::optional<Latest> latest;
    };
    std::array<Kind, 2> kinds_{};  // move, home
};

// The time-out for a motion as the rules above give it.
Milliseconds motion_timeout(const MotionPlan &plan);

enum class Verdict { pending, arrived, failed };

class Motion {
  public:
    explicit Motion(MotionPlan plan);

    // One status poll, `since` the command; `position` none: the read failed. Polls
    // after a verdict change nothing.
    Verdict feed(Milliseconds since, std::optional<int> position);

    Verdict verdict() const { return verdict_; }
    // One poll at the target seen; the next poll decides (the session polls it soon).
    bool confirming() const { return verdict_ == Verdict::pending && at_target_ == 1; }
    // When the poll after one at `since` is due, since the command (the schedule above).
    Milliseconds next_poll(Milliseconds since) const;
    // The first poll at the target of a motion that arrived.
    std::optional<Milliseconds> first_seen() const;
    Milliseconds timeout() const { return timeout_; }
    // For a failure, what happened, e.g. "moving to slot 5: stopped at slot 4 for 2.0 s,
    // expected within 2.0 s (jammed?)"; empty otherwise.
    const std::string &reason() const { return reason_; }
    // The per-slot time to keep after this motion (the one given when nothing was learned).
    std::optional<Milliseconds> per_slot() const;
    const MotionPlan &plan() const { return plan_; }

  private:
    MotionPlan plan_;
    Milliseconds timeout_;
    Verdict verdict_ = Verdict::pending;
    int at_target_ = 0;                // consecutive polls at the target
    Milliseconds first_at_target_{0};  // the first of them
    std::optional<int> standing_;      // the last position read in this motion
    Milliseconds standing_since_{0};   // since when it has shown that position
    bool polled_ = false;              // a poll has been fed
    bool read_failed_ = false;         // the last poll's read failed
    std::string reason_;
};

}  // namespace tavo::session
