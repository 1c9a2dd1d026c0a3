"""Every failure is a TavoError, of a class that says what happened, and survives pickling."""

from __future__ import annotations

import multiprocessing
import os
import pickle
from concurrent.futures import ProcessPoolExecutor
from typing import Any, Callable

import pytest

import tavo
import tavo.aio
from conftest import Opener, Recorder
from tavo import _codes, _native


def test_listed_wheel_that_cannot_be_opened_is_open_failed() -> None:
    with pytest.raises(tavo.OpenFailed) as caught:
        tavo.open("LOCKED")
    assert caught.value.serial_number == "LOCKED"
    assert "listed but could not be opened" in str(caught.value) and "70-tavo.rules" in str(caught.value)
    assert not isinstance(caught.value, tavo.NoWheelFound)
    with pytest.raises(tavo.NoWheelFound):
        tavo.open("NOT-LISTED")


def test_wheel_that_stops_answering_is_disconnected(open_wheel: Opener, recorder: Recorder) -> None:
    wheel = open_wheel("GONE")
    wheel.status()
    assert wheel.connected and "open" in repr(wheel)
    del recorder.calls[:]
    with pytest.raises(tavo.Disconnected) as caught:
        wheel.status()
    error = caught.value
    assert isinstance(error, tavo.StepFailed)
    assert (error.function, error.code) == ("get_tavo_status", tavo.StatusCode.READ_FAILED)
    assert "stopped answering" in str(error) and "GONE" in str(error)
    assert not wheel.connected and repr(wheel) == "<tavo.Wheel 'GONE' disconnected>"
    # Closed on the spot: later calls fail the same way without reaching the library.
    assert recorder.calls == ["get_tavo_status", "get_tavo_status", "close_tavo"]  # the failure and its probe
    with pytest.raises(tavo.Disconnected, match="stopped answering"):
        wheel.move(2)
    assert recorder.calls[-1] == "close_tavo"
    wheel.close()


def test_wheel_lost_during_a_wait_is_disconnected(open_wheel: Opener) -> None:
    wheel = open_wheel("GONE-MOVING")
    with pytest.raises(tavo.Disconnected):
        wheel.move(5)  # four slots of 100 ms: gone on the way
    assert not wheel.connected


def test_one_failed_transfer_is_a_step_failure_not_a_disconnection(
    open_wheel: Opener, monkeypatch: pytest.MonkeyPatch
) -> None:
    wheel = open_wheel("BLIP")
    lib = _native.library()
    real = lib.get_tavo_status
    failures = [-2]

    def blip(*args: Any) -> int:
        result: int = failures.pop() if failures else real(*args)
        return result

    monkeypatch.setattr(lib, "get_tavo_status", blip)
    with pytest.raises(tavo.StepFailed) as caught:
        wheel.status()
    assert type(caught.value) is tavo.StepFailed
    assert wheel.connected and wheel.status().position == 1


def test_codes_are_the_librarys_enumerations_and_cover_its_tables() -> None:
    assert set(_codes.CODES) == set(_native.STEPS)
    for function, codes in _codes.CODES.items():
        assert {int(member) for member in codes} == set(_native.STEPS[function]), function
    assert {function for function, _ in _codes.TRANSFER_FAILURES} <= set(_native.STEPS)
    assert _codes.code_of("move_tavo", -3) is tavo.MoveCode.BEYOND_FILTER_COUNT
    assert type(_codes.code_of("move_tavo", -99)) is int


@pytest.mark.parametrize("module", ["tavo", "tavo.aio"])
def test_star_import_keeps_the_builtin_open(module: str) -> None:
    namespace: dict[str, Any] = {}
    exec(f"from {module} import *", namespace)
    assert "open" not in namespace and namespace["__builtins__"]["open"] is open
    assert "Wheel" in namespace and "list_wheels" in namespace
    assert callable(tavo.open) and callable(tavo.aio.open)


# Failures made for real in a child process of a process pool: each child has a fleet
# of its own, so the wheels it spoils are its own.
def _fail(case: str) -> None:
    if case == "library":
        os.environ["TAVO_LIBRARY"] = "/nonexistent/libtavo.so.1"  # before this child loads it
        _native.library()
    operations: dict[str, Callable[[], object]] = {
        "no-wheel": lambda: tavo.open("NOPE"),
        "open-failed": lambda: tavo.open("LOCKED"),
        "closed": lambda: _closed().status(),
        "step": lambda: tavo.open("SPAWN").move(6),
        "refused": lambda: tavo.open("SPAWN").move(0),
        "timeout": lambda: tavo.open("JAM").move(3, timeout=0.05),  # jams at 2 after 20 ms
        "disconnected": lambda: [tavo.open("GONE").status() for _ in range(2)],
    }
    operations[case]()


def _closed() -> tavo.Wheel:
    wheel = tavo.open("SPAWN")
    wheel.close()
    return wheel


PICKLED: list[tuple[str, type[tavo.TavoError], dict[str, object]]] = [
    ("library", tavo.LibraryNotFound, {"path": "/nonexistent/libtavo.so.1"}),
    ("no-wheel", tavo.NoWheelFound, {}),
    ("open-failed", tavo.OpenFailed, {"serial_number": "LOCKED"}),
    ("closed", tavo.HandleUnusable, {}),
    ("step", tavo.StepFailed, {"function": "move_tavo", "code": tavo.MoveCode.BEYOND_FILTER_COUNT}),
    ("refused", tavo.WheelRefused, {"function": "move_tavo", "code": 2}),
    ("timeout", tavo.WaitTimeout, {"target": 3, "last_position": 2}),
    ("disconnected", tavo.Disconnected, {"function": "get_tavo_status", "code": tavo.StatusCode.READ_FAILED}),
]


def test_every_failure_crosses_a_process_pool_intact() -> None:
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=2, mp_context=context, max_tasks_per_child=1) as pool:
        futures = {case: pool.submit(_fail, case) for case, _, _ in PICKLED}
        errors = {case: future.exception(timeout=120) for case, future in futures.items()}
    for case, cls, attributes in PICKLED:
        error = errors[case]
        assert type(error) is cls, (case, error)
        assert isinstance(error, tavo.TavoError) and str(error), case
        for name, value in attributes.items():
            assert getattr(error, name) == value, (case, name)
            assert type(getattr(error, name)) is type(value), (case, name)
        again = pickle.loads(pickle.dumps(error))
        assert (type(again), again.args, again.__dict__) == (cls, error.args, error.__dict__)
