"""How a move or a home is judged, by the same rules as the hosts' wheel session.

A pure tracker: it is fed the status polls of one motion as (seconds since the command,
position read, or None when the read failed) and says whether the motion is pending,
has arrived or has failed, and why. It reads no clock and calls no library, so its
rules are tested on their own, against the table of cases the session replays too.

- Arrival: the target shows on two consecutive polls; a poll at another slot or a
  failed read between two at the target breaks the run. Position alone decides.
- Time-out: before any motion of this wheel has completed, the configured time-out.
  Once one has, max(2 s, 3 x distance x per-slot time + one moving poll), where the
  per-slot time is the slowest seen so far.
- Learning: a motion that arrives after travelling ``distance`` slots took at least
  (first poll at the target) / distance per slot; the slowest seen is kept, rounded up
  to a whole millisecond.
- The poll schedule (:meth:`Motion.next_poll_ms`): the wheel is read when its arrival is
  due. With no expected arrival (nothing learned yet), every fast poll. With one at E ms:
  just after each expected slot of travel (an eighth of a slot, at most 25 ms, later; at
  least one moving poll and at most one longest poll apart) until E/32 (one fast poll to 25 ms) before E (at once when that is the
  command), then every fast poll until the
  target shows or the time-out. The target seen once is confirmed one confirming poll
  later; a failed read is read again within a moving poll. Every time counts from the
  command, so the schedule does not drift. :class:`Arrivals` gives E.
"""

from __future__ import annotations

import enum
import math
from dataclasses import dataclass

#: Polls in a row that must show the target before a motion counts as complete.
POLLS_AT_TARGET = 2

#: The slot a homed wheel stands at.
HOME_SLOT = 1

_SHORTEST_LEARNED_TIMEOUT_MS = 2000
_LEARNED_MARGIN = 3
_LEAD_FRACTION = 32  # the fast polls start E/32 before the expected arrival E
_LONGEST_LEAD_MS = 25


class Verdict(enum.Enum):
    """Where a motion stands after a poll."""

    PENDING = "pending"
    ARRIVED = "arrived"
    FAILED = "failed"


def travel(start: int | None, target: int, filter_count: int) -> int:
    """Slots from ``start`` to ``target`` turning one way; a full turn from an unknown slot."""
    if filter_count < 1:
        return 0
    if start is None or not 1 <= start <= filter_count:
        return filter_count
    return (target - start) % filter_count


@dataclass(frozen=True)
class MotionPlan:
    """One motion: ``home`` or a move to ``target``, with what is known before it."""

    home: bool
    start: int | None  # the slot known before the command
    target: int
    distance: int
    per_slot_ms: int | None  # learned so far for this wheel
    configured_timeout_ms: int
    moving_poll_ms: int
    expected_ms: int | None = None  # when the wheel is expected at its target; None: poll fast
    fast_poll_ms: int = 2  # near and after the expected arrival
    confirm_poll_ms: int = 2  # from a first sight of the target to the next poll
    longest_poll_ms: int = 1000  # the slow polls come at least this often

    @property
    def timeout_ms(self) -> int:
        """The time-out that applies to this motion."""
        if self.per_slot_ms is None:
            return self.configured_timeout_ms
        expected = _LEARNED_MARGIN * self.distance * self.per_slot_ms + self.moving_poll_ms
        return max(_SHORTEST_LEARNED_TIMEOUT_MS, expected)

    @property
    def words(self) -> str:
        """``homing``, or ``moving to slot N``."""
        return "homing" if self.home else f"moving to slot {self.target}"


def _seconds(ms: float) -> str:
    return f"{ms / 1000:.1f} s"


class Motion:
    """The verdict on one motion, poll by poll."""

    def __init__(self, plan: MotionPlan) -> None:
        self.plan = plan
        self.timeout_ms = plan.timeout_ms
        self.verdict = Verdict.PENDING
        self.reason = ""
        self.last_position: int | None = None
        self._at_target = 0
        self._first_at_target_ms = 0.0
        self._standing_since_ms = 0.0
        self._polled = False
        self._read_failed = False

    @property
    def confirming(self) -> bool:
        """One poll at the target seen: the next poll decides (poll it soon)."""
        return self.verdict is Verdict.PENDING and self._at_target == 1

    def feed(self, since_ms: float, position: int | None) -> Verdict:
        """One status poll ``since_ms`` after the command; polls after a verdict change nothing."""
        if self.verdict is not Verdict.PENDING:
            return self.verdict
        self._polled = True
        self._read_failed = position is None
        if position is not None and position == self.plan.target:
            if self._at_target == 0:
                self._first_at_target_ms = since_ms
            self._at_target += 1
        else:
            self._at_target = 0
        if position is not None and position != self.last_position:
            # The wheel has stood here since the command when it never left its slot.
            never_left = self.last_position is None and position == self.plan.start
            self._standing_since_ms = 0.0 if never_left else since_ms
            self.last_position = position
        if self._at_target >= POLLS_AT_TARGET:
            self.verdict = Verdict.ARRIVED
        elif since_ms >= self.timeout_ms and self._at_target == 0:
            # (seen at the target, the confirming poll decides, whatever the time)
            if self.last_position is None:
                where = f"no status read for {_seconds(since_ms)}"
            else:
                where = f"stopped at slot {self.last_position} for {_seconds(since_ms - self._standing_since_ms)}"
            jammed = "" if self.last_position is None else " (jammed?)"
            self.reason = f"{self.plan.words}: {where}, expected within {_seconds(self.timeout_ms)}{jammed}"
            self.verdict = Verdict.FAILED
        return self.verdict

    def next_poll_ms(self, since_ms: int) -> int:
        """When the poll after one at ``since_ms`` is due, in milliseconds since the command."""
        plan = self.plan
        fast = max(plan.fast_poll_ms, 1)
        following = (since_ms // fast + 1) * fast
        if self.confirming:
            following = since_ms + max(min(plan.confirm_poll_ms, plan.moving_poll_ms), 1)
        elif plan.expected_ms is not None:
            lead = min(max(plan.expected_ms // _LEAD_FRACTION, fast), _LONGEST_LEAD_MS)
            fast_from = max(plan.expected_ms - lead, 0)
            if not self._polled and fast_from == 0:
                following = 0  # expected within a fast poll: read at once
            elif since_ms < fast_from:
                per_slot = plan.expected_ms // max(plan.distance, 1)
                step = min(max(per_slot, plan.moving_poll_ms, fast), max(plan.longest_poll_ms, fast))
                # Just after each expected slot, so that a wheel a little late is seen too.
                after = min(step // 8, _LONGEST_LEAD_MS)
                k = 1 if since_ms < after + step else (since_ms - after) // step + 1
                following = min(k * step + after, fast_from)
            else:
                following = fast_from + ((since_ms - fast_from) // fast + 1) * fast
        if self._read_failed:  # read again soon, wherever the schedule stands
            following = min(following, since_ms + max(plan.moving_poll_ms, 1))
        return following

    def first_seen_ms(self) -> float | None:
        """The first poll at the target of a motion that arrived."""
        return self._first_at_target_ms if self.verdict is Verdict.ARRIVED else None

    def per_slot_ms(self) -> int | None:
        """The per-slot time to keep after this motion."""
        # From an unknown slot the wheel may have travelled less than the full turn
        # counted, which would teach too short a time.
        if self.verdict is not Verdict.ARRIVED or self.plan.distance < 1 or self.plan.start is None:
            return self.plan.per_slot_ms
        seen = math.ceil(self._first_at_target_ms / self.plan.distance)
        return seen if self.plan.per_slot_ms is None else max(self.plan.per_slot_ms, seen)


class Arrivals:
    """When motions of a wheel arrive: the first poll at the target of the latest motion
    of each kind (move, home) over each distance; a distance not seen yet is predicted
    from the latest motion of that kind, scaled by distance."""

    _KEPT_DISTANCES = 64

    def __init__(self) -> None:
        self._by_distance: dict[tuple[bool, int], int] = {}
        self._latest: dict[bool, tuple[int, int]] = {}

    def learn(self, home: bool, distance: int, first_seen_ms: float) -> None:
        """Keeps the arrival of a motion that travelled ``distance`` slots from a known slot."""
        if distance < 0:
            return
        seen = int(first_seen_ms)
        if distance <= self._KEPT_DISTANCES:
            self._by_distance[(home, distance)] = seen
        if distance > 0:
            self._latest[home] = (distance, seen)

    def predict(self, home: bool, distance: int) -> int | None:
        """When a motion over ``distance`` slots is expected to arrive; None: not known."""
        if distance < 0:
            return None
        if (home, distance) in self._by_distance:
            return self._by_distance[(home, distance)]
        if home not in self._latest:
            return None
        latest_distance, seen = self._latest[home]
        return seen * distance // latest_distance
