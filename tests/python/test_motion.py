"""The waiting rules: the session's own table of motion cases, replayed on the Python tracker,
and the learned time-out on a simulated wheel."""

from __future__ import annotations

import json
import re
from typing import Any

import pytest

import tavo
from conftest import SOURCE_DIR, Opener
from tavo._motion import Motion, MotionPlan, Verdict, travel

CASES: list[dict[str, Any]] = json.loads((SOURCE_DIR / "tests" / "session" / "motion_cases.json").read_text())["cases"]


@pytest.mark.parametrize("case", CASES, ids=[case["name"] for case in CASES])
def test_the_sessions_motion_cases(case: dict[str, Any]) -> None:
    plan = MotionPlan(
        home=case["command"] == "home",
        start=case["from"],
        target=case["target"],
        distance=case["distance"],
        per_slot_ms=case["per_slot_ms"],
        configured_timeout_ms=case["configured_timeout_ms"],
        moving_poll_ms=case["moving_poll_ms"],
    )
    motion = Motion(plan)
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
