"""When a motion is over, by the same rules as the wheel session of the hosts.

A pure tracker: it is fed the positions that status polls read, with the time since
the command, and says whether the wheel has arrived, is still on its way, or has taken
too long. It reads no clock and calls no library, so the rules are tested on their own
against the table of cases the session shares.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass

#: Polls in a row that must show the target before a motion counts as complete.
POLLS_AT_TARGET = 2

#: The slot a homed wheel stands at.
HOME_SLOT = 1


class Outcome(enum.Enum):
    """What one poll says about a motion."""

    MOVING = "moving"
    ARRIVED = "arrived"
    TIMED_OUT = "timed out"


@dataclass
class MotionTracker:
    """One motion to ``target`` (``HOME_SLOT`` for a home), allowed ``timeout`` seconds."""

    target: int
    timeout: float
    in_a_row: int = 0
    last_position: int | None = None

    def observe(self, elapsed: float, position: int) -> Outcome:
        """Takes the position one poll read ``elapsed`` seconds after the command."""
        self.last_position = position
        self.in_a_row = self.in_a_row + 1 if position == self.target else 0
        if self.in_a_row >= POLLS_AT_TARGET:
            return Outcome.ARRIVED
        if elapsed >= self.timeout:
            return Outcome.TIMED_OUT
        return Outcome.MOVING
