#include "tavo/motion.hpp"

#include <algorithm>
#include <cstdio>

namespace tavo::session {
namespace {

constexpr Milliseconds shortest_learned_timeout{2000};
constexpr int learned_margin = 3;
constexpr int lead_fraction = 32;  // the fast polls start E/32 before arrival E
constexpr Milliseconds longest_lead{25};

std::string seconds(Milliseconds ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
    return text;
}

}  // namespace

std::string motion_words(MotionKind kind, int target) {
    return kind == MotionKind::home ? std::string("homing")
                                    : "moving to slot " + std::to_string(target);
}

int travel(int from, int target, int filter_count) {
    if (filter_count < 1) return 0;
    if (from < 1 || from > filter_count) return filter_count;
    return ((target - from) % filter_count + filter_count) % filter_count;
}

Milliseconds motion_timeout(const MotionPlan &plan) {
    if (!plan.per_slot) return plan.configured_timeout;
    const Milliseconds expected =
        learned_margin * plan.distance * *plan.per_slot + plan.moving_poll;
    return std::max(shortest_learned_timeout, expected);
}

Motion::Motion(MotionPlan plan) : plan_(plan), timeout_(motion_timeout(plan_)) {}

Verdict Motion::feed(Milliseconds since, std::optional<int> position) {
    if (verdict_ != Verdict::pending) return verdict_;
    polled_ = true;
    read_failed_ = !position;
    if (position && *position == plan_.target) {
        if (at_target_++ == 0) first_at_target_ = since;
    } else {
        at_target_ = 0;
    }
    if (position && position != standing_) {
        // The wheel has stood here since the command when it never left its slot.
        const bool never_left = !standing_ && *position == plan_.from;
        standing_since_ = never_left ? Milliseconds(0) : since;
        standing_ = position;
    }
    if (at_target_ >= 2) return verdict_ = Verdict::arrived;
    // A wheel seen at its target is not failed on time: the confirming poll decides (a
    // host starved past the time-out would otherwise call a jam at the target).
    if (since < timeout_ || at_target_ == 1) return verdict_;
    const std::string where = standing_ ? "stopped at slot " + std::to_string(*standing_) +
                                              " for " + seconds(since - standing_since_)
                                        : "no status read for " + seconds(since);
    reason_ = motion_words(plan_.kind, plan_.target) + ": " + where + ", expected within " +
              seconds(timeout_) + (standing_ ? " (jammed?)" : "");
    return verdict_ = Verdict::failed;
}

Milliseconds Motion::next_poll(Milliseconds since) const {
    const Milliseconds fast = std::max(plan_.fast_poll, Milliseconds(1));
    Milliseconds next = (since / fast + 1) * fast;
    if (confirming()) {
        next = since + std::max(std::min(plan_.confirm_poll, plan_.moving_poll), Milliseconds(1));
    } else if (plan_.expected) {
        const Milliseconds expected = *plan_.expected;
        const Milliseconds lead = std::min(std::max(expected / lead_fraction, fast), longest_lead);
        const Milliseconds fast_from = std::max(expected - lead, Milliseconds(0));
        if (!polled_ && fast_from == Milliseconds(0)) {
            next = Milliseconds(0);  // expected within a fast poll: read at once
        } else if (since < fast_from) {
            const Milliseconds per_slot = expected / std::max(plan_.distance, 1);
            const Milliseconds step = std::min(std::max({per_slot, plan_.moving_poll, fast}),
                                               std::max(plan_.longest_poll, fast));
            // Just after each expected slot, so that a wheel a little late is seen too.
            const Milliseconds after = std::min(step / 8, longest_lead);
            const auto k = since < after + step ? 1 : (since - after) / step + 1;
            next = std::min(k * step + after, fast_from);
        } else {
            next = fast_from + ((since - fast_from) / fast + 1) * fast;
        }
    }
    // A failed read is read again soon, wherever the schedule stands.
    if (read_failed_) next = std::min(next, since + std::max(plan_.moving_poll, Milliseconds(1)));
    return next;
}

std::optional<Milliseconds> Motion::first_seen() const {
    if (verdict_ != Verdict::arrived) return std::nullopt;
    return first_at_target_;
}

void Arrivals::learn(MotionKind kind, int distance, Milliseconds first_seen) {
    if (kind == MotionKind::none || distance < 0) return;
    Kind &k = kinds_[kind == MotionKind::home ? 1 : 0];
    if (distance <= kept_distances) k.by_distance[static_cast<std::size_t>(distance)] = first_seen;
    if (distance > 0) k.latest = Latest{distance, first_seen};
}

std::optional<Milliseconds> Arrivals::predict(MotionKind kind, int distance) const {
    if (kind == MotionKind::none || distance < 0) return std::nullopt;
    const Kind &k = kinds_[kind == MotionKind::home ? 1 : 0];
    if (distance <= kept_distances) {
        if (const auto seen = k.by_distance[static_cast<std::size_t>(distance)]) return seen;
    }
    if (!k.latest) return std::nullopt;
    return k.latest->first_seen * distance / k.latest->distance;
}

std::optional<Milliseconds> Motion::per_slot() const {
    // From an unknown slot the wheel may have travelled less than the full turn counted,
    // which would teach too short a time.
    if (verdict_ != Verdict::arrived || plan_.distance < 1 || plan_.from == 0)
        return plan_.per_slot;
    // Rounded up: never below what was seen.
    const Milliseconds seen{(first_at_target_.count() + plan_.distance - 1) / plan_.distance};
    return plan_.per_slot ? std::max(*plan_.per_slot, seen) : seen;
}

}  // namespace tavo::session
