"""The waiting rules: the session's own table of motion cases, replayed on the Python tracker,
and the learned time-out on a simulated wheel."""

from __future__ import annotations

import json
import re
import time
from typing import Any

import pytest

import tavo
from conftest import SOURCE_DIR, Opener
from tavo._motion import Arrivals, Motion, MotionPlan, Verdict, travel

TABLE: dict[str, Any] = json.loads((SOURCE_DIR / "tests" / "session" / "motion_cases.json").read_text())
CASES: list[dict[str, Any]] = TABLE["cases"]
SCHEDULES: list[dict[str, Any]] = TABLE["schedules"]

_SCHEDULE_FIELDS = ("expected_ms", "fast_poll_ms", "confirm_poll_ms", "longest_poll_ms")


def _plan(case: dict[str, Any]) -> MotionPlan:
    return MotionPlan(
        home=case["command"] == "home",
        start=case["from"],
        target=case["target"],
        distance=case["distance"],
        per_slot_ms=case["per_slot_ms"],
        configured_timeout_ms=case["configured_timeout_ms"],
        moving_poll_ms=case["moving_poll_ms"],
        **{field: case[field] for field in _SCHEDULE_FIELDS if field in case},
    )


@pytest.mark.parametrize("case", CASES, ids=[case["name"] for case in CASES])
def test_the_sessions_motion_cases(case: dict[str, Any]) -> None:
    motion = Motion(_plan(case))
    assert motion.timeout_ms == case["motion_timeout_ms"]
    decided_at = None
    for index, (since, position) in enumerate(case["polls"]):
        verdict = motion.feed(since, position)
        if verdict is not Verdict.PENDING and decided_at is None:
            decided_at = index
    assert (motion.verdict.value, decided_at) == (case["outcome"], case["decided_at"])
    assert (motion.reason or None) == case["message"]
    if case["outcome"] != "pending":
        assert motion.per_slot_ms() == case["per_slot_after_ms"]


def _shown(case: dict[str, Any], at: int) -> int | None:
    """What the case's wheel shows at ``at``: None while its reads fail."""
    if any(begin <= at < end for begin, end in case.get("reads_fail", [])):
        return None
    slot: int = case["from"]
    for since, position in case["wheel"]:
        if at >= since:
            slot = position
    return slot


@pytest.mark.parametrize("case", SCHEDULES, ids=[case["name"] for case in SCHEDULES])
def test_the_sessions_poll_schedules(case: dict[str, Any]) -> None:
    motion = Motion(_plan(case))
    late = dict(case.get("late", []))
    polls: list[int] = []
    since = 0
    while motion.verdict is Verdict.PENDING and len(polls) < 100000:
        since = motion.next_poll_ms(since) + late.get(len(polls), 0)
        polls.append(since)
        motion.feed(since, _shown(case, since))
    first = case["first_polls_ms"]
    assert (polls[: len(first)], len(polls)) == (first, case["polls"])
    assert (motion.verdict.value, polls[-1]) == (case["outcome"], case["decided_ms"])
    assert (motion.reason or None) == case["message"]


def test_arrivals_are_predicted_from_the_latest_motions() -> None:
    arrivals = Arrivals()
    assert arrivals.predict(False, 3) is None  # nothing learned
    arrivals.learn(False, 3, 450.7)
    arrivals.learn(False, 1, 170)  # a start-up cost per motion
    assert [arrivals.predict(False, d) for d in (3, 2)] == [450, 340]  # as seen; the latest, scaled
    assert arrivals.predict(True, 3) is None  # homes apart
    arrivals.learn(False, 3, 300)
    assert (arrivals.predict(False, 3), arrivals.predict(False, 500)) == (300, 50000)


def test_wait_for_after_a_learned_motion_allows_for_its_travel(open_wheel: Opener) -> None:
    # 700 ms a slot: the first move teaches it; a move of three slots then takes 2.1 s,
    # more than the learned time-out's floor, and wait_for (where the wheel starts is not
    # known) must allow for the travel, not fail it at 2.0 s.
    wheel = open_wheel("WAIT-FOR")
    wheel.move(2)
    wheel.move(5, wait=False)
    started = time.monotonic()
    wheel.wait_for(5)
    assert wheel.status().position == 5
    assert time.monotonic() - started >= 2.0


@pytest.mark.parametrize(
    ("start", "target", "count", "distance"),
    [(1, 4, 5, 3), (4, 2, 5, 3), (3, 3, 5, 0), (None, 1, 5, 5), (9, 1, 7, 7), (2, 1, 0, 0)],
)
def test_travel_turns_one_way(start: int | None, target: int, count: int, distance: int) -> None:
    assert travel(start, target, count) == distance


def test_a_jam_after_a_learned_motion_is_found_in_seconds(open_wheel: Opener) -> None:
    # travel=20 ms a slot, the second move jams: what the first move taught (3 x 2 slots x
    # about a poll period) is below the 2 s floor, so the jam is named after 2 s, not 30 s.
    wheel = open_wheel("JAM-LATER")
    wheel.move(2)
    with pytest.raises(tavo.WaitTimeout) as caught:
        wheel.move(4)  # jams one slot on, at 3
    error = caught.value
    assert (error.target, error.last_position) == (4, 3)
    found = re.search(r"moving to slot 4: stopped at slot 3 for [\d.]+ s, expected within ([\d.]+) s \(jammed\?\)", str(error))
    assert found is not None, str(error)
    # 2.0 s on an idle machine; longer only when the polls that taught it came late.
    assert 2.0 <= float(found.group(1)) < 30.0
