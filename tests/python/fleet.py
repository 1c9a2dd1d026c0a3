"""The simulated wheels of the test process, set in TAVO_SIM before the library loads.

A simulated wheel lives as long as the process, so a wheel whose state a test spoils
(a jam, a fault that has set in) serves that one test only.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

import tavo


@dataclass(frozen=True)
class StepCase:
    """A wheel whose fault makes `operation` fail at a named step of `function`."""

    serial: str
    settings: str
    operation: Callable[[tavo.Wheel], object]
    function: str
    code: int


def _silent(passes: int) -> str:
    # The test reads the status once first (one transfer); then `passes` transfers of
    # the operation go through and the next one fails.
    return f"silent-after={passes + 1}"


# Every failed step reached from Python: silent wheels stopping at each transfer that
# matters, a bad acknowledge, and what the library itself refuses.
STEP_CASES = [
    StepCase("S-DESC", _silent(0), lambda w: w.description(), "get_tavo_description", -2),
    StepCase("S-STATUS", _silent(0), lambda w: w.status(), "get_tavo_status", -2),
    StepCase("S-HOME-SEND", _silent(0), lambda w: w.home(wait=False), "home_tavo", -1),
    StepCase("S-HOME-RESULT", _silent(2), lambda w: w.home(wait=False), "home_tavo", -4),
    StepCase("S-MOVE-DESC", _silent(0), lambda w: w.move(2, wait=False), "move_tavo", -2),
    StepCase("S-MOVE-SEND", _silent(1), lambda w: w.move(2, wait=False), "move_tavo", -4),
    StepCase("S-MOVE-RESULT", _silent(3), lambda w: w.move(2, wait=False), "move_tavo", -7),
    StepCase("S-CLEAR", _silent(0), lambda w: w.clear_error(), "clear_error_tavo", -2),
    StepCase("S-NAMES-VERSION", _silent(0), lambda w: w.wheel_names(), "get_tavo_description", -2),
    StepCase("S-NAMES-DESC", _silent(1), lambda w: w.wheel_names(), "read_wheel_names_tavo", -2),
    StepCase("S-NAMES-SECOND", _silent(2 + 3), lambda w: w.wheel_names(), "read_wheel_names_tavo", -3),
    StepCase("S-FILTERS", _silent(1), lambda w: w.filter_names("A"), "read_filter_names_tavo", -3),
    StepCase("ACK-HOME", "bad-ack", lambda w: w.home(wait=False), "home_tavo", -5),
    StepCase("ACK-MOVE", "bad-ack", lambda w: w.move(2, wait=False), "move_tavo", -8),
    StepCase("BEYOND", "filters=5", lambda w: w.move(6, wait=False), "move_tavo", -3),
    StepCase("NO-LETTER", "", lambda w: w.filter_names("L"), "read_filter_names_tavo", -2),
    StepCase("OLD-NO-I", "version=1.0.0", lambda w: w.filter_names("I"), "read_filter_names_tavo", -2),
]

@dataclass(frozen=True)
class RefusalCase:
    """A wheel that completes `operation` with its own non-zero result byte `code`."""

    serial: str
    operation: Callable[[tavo.Wheel], object]
    function: str
    code: int


def _set_off(wheel: tavo.Wheel) -> None:
    # Two slots on from where the wheel stands, without waiting.
    wheel.move((wheel.status().position + 1) % 5 + 1, wait=False)


def _home_while_travelling(wheel: tavo.Wheel) -> None:
    _set_off(wheel)
    wheel.home()


def _move_while_travelling(wheel: tavo.Wheel) -> None:
    _set_off(wheel)
    wheel.move(1)


# The simulated wheel's codes: 1 busy (still travelling), 2 no such slot; 3 (in error)
# is reached by the jam test.
REFUSAL_CASES = [
    RefusalCase("R-SLOT", lambda w: w.move(0), "move_tavo", 2),
    RefusalCase("R-HOME", _home_while_travelling, "home_tavo", 1),
    RefusalCase("R-MOVE", _move_while_travelling, "move_tavo", 1),
]

# Wheels for the other tests, by serial number.
WHEELS = {
    "FAST": "travel=20",  # version 1.0.1: eleven letters
    "OLD": "version=1.0.0,filters=7,travel=0,wheel-name.A=Red,wheel-name.C=,filter-names.F=L/R/G/B/Ha/O3/S2/Dk",
    "SLOW": "travel=250",
    "JAM": "travel=20,jam=1",
    "LONG": "travel=400",
    "THREADS": "travel=0,version=1.1.0",
    "LOCKED": "refuse-open",  # listed, but cannot be opened
    "GONE": "silent-after=1",  # one status read, then no answer
    "GONE-MOVING": "travel=100,silent-after=6",  # a move (4 transfers), two polls, gone
    "BLIP": "travel=0",  # the test fails one of its transfers
    "SPAWN": "travel=0",
    "JAM-LATER": "travel=20,jam=2",
    "AIO": "travel=30",
    "AIO-SLOW": "travel=150",
    "AIO-CANCEL": "travel=300",  # for child processes, whose fleets are their own
    "WAIT-FOR": "travel=700",
}


def tavo_sim() -> str:
    """The TAVO_SIM value for the whole fleet."""
    wheels = [f"serial={case.serial}" + (f",{case.settings}" if case.settings else "") for case in STEP_CASES]
    wheels += [f"serial={case.serial},travel=300" for case in REFUSAL_CASES]
    wheels += [f"serial={serial},{settings}" for serial, settings in WHEELS.items()]
    return ";".join(wheels)


def serials() -> list[str]:
    """Every serial number of the fleet, in TAVO_SIM's order."""
    return [case.serial for case in STEP_CASES] + [case.serial for case in REFUSAL_CASES] + list(WHEELS)
