"""The package on simulated wheels: every method, every kind of failure, waiting, threads."""

from __future__ import annotations

import ctypes.util
import gc
import threading
import time
from typing import Any, Callable, cast

import pytest

import fleet
import tavo
from conftest import SIM_LIBRARY, Opener, Recorder, child_env, run_python
from tavo import _native


def test_list_wheels_lists_the_fleet_in_order() -> None:
    wheels = tavo.list_wheels()
    assert [w.serial_number for w in wheels] == fleet.serials()
    assert {(w.vendor_id, w.product_id) for w in wheels} == {(0x10C4, 0x82CD)}


def test_description_status_and_names(open_wheel: Opener) -> None:
    old = open_wheel("OLD")
    assert (old.serial_number, old.vendor_id, old.product_id) == ("OLD", 0x10C4, 0x82CD)
    assert old.description() == tavo.Description((1, 0, 0), 100, 7, ord("S"), 0)
    assert old.status() == tavo.Status(False, False, True, 1, 1)
    # Version 100: eight letters; an empty name in between stays.
    assert old.wheel_names() == {
        "A": "Red", "B": "Wheel B", "C": "", "D": "Wheel D",
        "E": "Wheel E", "F": "Wheel F", "G": "Wheel G", "H": "Wheel H",
    }  # fmt: skip
    assert old.filter_names("F") == ["L", "R", "G", "B", "Ha", "O3", "S2", "Dk"]
    assert old.filter_names("E") == [f"FilterE{k}" for k in range(1, 6)]

    new = open_wheel("THREADS")  # version 1.1.0
    assert new.description().version_number == 110
    assert list(new.wheel_names()) == list("ABCDEFGHIJK")
    assert new.filter_names("K") == [f"FilterK{k}" for k in range(1, 8)]


@pytest.mark.parametrize("case", fleet.STEP_CASES, ids=[case.serial for case in fleet.STEP_CASES])
def test_failed_step_is_named(open_wheel: Opener, case: fleet.StepCase) -> None:
    wheel = open_wheel(case.serial)
    wheel.status()  # the one transfer before a silent wheel's fault sets in
    with pytest.raises(tavo.StepFailed) as caught:
        case.operation(wheel)
    error = caught.value
    assert (error.function, error.code) == (case.function, case.code)
    assert error.step == _native.STEPS[case.function][case.code]
    assert error.step in str(error) and case.serial in str(error) and str(case.code) in str(error)


def test_move_and_home_wait_until_the_wheel_stands_there(open_wheel: Opener) -> None:
    wheel = open_wheel("SLOW")
    wheel.home()
    wheel.move(4, wait=False)  # three slots of 250 ms ahead
    travelling = wheel.status()
    assert travelling.flag_1 and travelling.position != 4

    wheel.wait_for(4)
    assert wheel.status().position == 4

    seen: list[tavo.Status] = []
    homing = threading.Thread(target=wheel.home)  # 4 -> 5 -> 1: two slots
    started = time.monotonic()
    homing.start()
    time.sleep(0.1)
    seen.append(wheel.status())  # the wheel is free for others while home() waits
    homing.join(timeout=10)
    assert not homing.is_alive()
    assert seen[0].flag_1 and seen[0].position in (4, 5)
    assert wheel.status().position == 1
    # Arrived after 500 ms of travel, confirmed by a second poll soon after.
    assert time.monotonic() - started >= 0.5 + tavo.CONFIRM_INTERVAL


def test_jam_times_out_then_refuses_until_cleared(open_wheel: Opener) -> None:
    wheel = open_wheel("JAM")
    with pytest.raises(tavo.WaitTimeout) as caught:
        wheel.move(3, timeout=0.5)  # the first move jams one slot on, at 2
    assert (caught.value.target, caught.value.last_position) == (3, 2)
    assert "slot 2" in str(caught.value) and isinstance(caught.value, TimeoutError)
    assert wheel.status().flag_2

    with pytest.raises(tavo.WheelRefused) as refused:
        wheel.move(3)
    assert (refused.value.function, refused.value.code) == ("move_tavo", 3)
    assert str(refused.value).endswith(
        'the wheel refused with code 3 (an earlier error not cleared?): call clear_error(), or run "tavo clear"'
    )

    wheel.clear_error()
    wheel.move(3)
    assert wheel.status() == tavo.Status(False, False, True, 3, 3)


@pytest.mark.parametrize("case", fleet.REFUSAL_CASES, ids=[case.serial for case in fleet.REFUSAL_CASES])
def test_wheel_refuses_with_its_code(open_wheel: Opener, case: fleet.RefusalCase) -> None:
    wheel = open_wheel(case.serial)
    with pytest.raises(tavo.WheelRefused) as caught:
        case.operation(wheel)
    assert (caught.value.function, caught.value.code) == (case.function, case.code)
    assert str(caught.value).endswith(f"the wheel refused with code {case.code}")


CLOSED_CALLS: list[Callable[[tavo.Wheel], object]] = [
    lambda w: w.description(),
    lambda w: w.status(),
    lambda w: w.home(),
    lambda w: w.move(1),
    lambda w: w.wait_for(1),
    lambda w: w.clear_error(),
    lambda w: w.wheel_names(),
    lambda w: w.filter_names("A"),
]


@pytest.mark.parametrize("operation", CLOSED_CALLS)
def test_closed_wheel_is_unusable(recorder: Recorder, operation: Callable[[tavo.Wheel], object]) -> None:
    with tavo.open("FAST") as wheel:
        assert not wheel.closed
    assert wheel.closed and recorder.calls == ["open_tavo", "close_tavo"]
    wheel.close()  # a second close does nothing
    with pytest.raises(tavo.HandleUnusable):
        operation(wheel)
    assert recorder.calls == ["open_tavo", "close_tavo"]


@pytest.mark.parametrize(
    ("operation", "error"),
    [
        (lambda w: w.move(-1), ValueError),
        (lambda w: w.move(65536), ValueError),
        (lambda w: w.move(2.0), TypeError),
        (lambda w: w.move(True), TypeError),
        (lambda w: w.move("2"), TypeError),
        (lambda w: w.move(2, timeout=0), ValueError),
        (lambda w: w.home(timeout="1"), TypeError),
        (lambda w: w.filter_names("AB"), ValueError),
        (lambda w: w.filter_names(""), ValueError),
        (lambda w: w.filter_names("Ä"), ValueError),
        (lambda w: w.filter_names(65), TypeError),
        (lambda w: w.filter_names(b"A"), TypeError),
        (lambda w: tavo.open(cast(Any, 42)), TypeError),
    ],
)
def test_bad_arguments_fail_before_any_call(
    open_wheel: Opener, recorder: Recorder, operation: Callable[[Any], object], error: type[Exception]
) -> None:
    wheel = open_wheel("FAST")
    del recorder.calls[:]
    with pytest.raises(error):
        operation(wheel)
    assert recorder.calls == []


def test_open_unknown_serial_finds_no_wheel() -> None:
    with pytest.raises(tavo.NoWheelFound, match="NOPE"):
        tavo.open("NOPE")


def test_forgotten_wheel_is_closed_by_its_finaliser(recorder: Recorder) -> None:
    wheel = tavo.open("FAST")
    wheel.status()
    del wheel
    gc.collect()
    assert recorder.calls == ["open_tavo", "get_tavo_status", "close_tavo"]


def test_threads_sharing_a_wheel_never_overlap(open_wheel: Opener, recorder: Recorder) -> None:
    wheel = open_wheel("THREADS")
    letters = "ABCDEFGH"
    expected = {letter: wheel.filter_names(letter) for letter in letters}
    names = wheel.wheel_names()
    failures: list[BaseException] = []

    def hammer(letter: str) -> None:
        try:
            for round_ in range(15):
                assert wheel.filter_names(letter) == expected[letter]
                assert wheel.wheel_names() == names
                target = 1 + (round_ + ord(letter)) % 5
                wheel.move(target, wait=False)  # travel 0: there at once
                assert 1 <= wheel.status().position <= 5
        except BaseException as error:  # noqa: BLE001 - reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=hammer, args=(letter,)) for letter in letters]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []
    assert recorder.most_at_once == 1
    assert recorder.calls.count("read_filter_names_tavo") == len(letters) * (1 + 15)


def test_two_wheels_run_at_once(open_wheel: Opener) -> None:
    # While one thread waits for a long move, another wheel is moved and homed.
    slow, fast = open_wheel("LONG"), open_wheel("FAST")
    mover = threading.Thread(target=slow.move, args=(5,))  # 1 -> 5: four slots, 1.6 s
    mover.start()
    started = time.monotonic()
    fast.move(3)
    fast.home()
    elapsed = time.monotonic() - started
    assert mover.is_alive() and slow.status().flag_1 and elapsed < 1.2
    mover.join(timeout=10)
    assert not mover.is_alive() and slow.status().position == 5


# A child process per set-up: TAVO_SIM and TAVO_LIBRARY are read once, at first use.
PROBE = """
import tavo
try:
    print([w.serial_number for w in tavo.list_wheels()])
    with tavo.open() as wheel:
        print("opened", wheel.serial_number)
except tavo.TavoError as error:
    print(type(error).__name__, error)
"""


@pytest.mark.parametrize(
    ("env", "expected"),
    [
        ({"TAVO_SIM": ""}, "[]\nNoWheelFound no wheel found\n"),
        ({"TAVO_SIM": None}, "['SIM-0001']\nopened SIM-0001\n"),
        ({"TAVO_SIM": "no-serial;serial=B"}, "[None, 'B']\nopened None\n"),
        (
            {"TAVO_SIM": "serial=X", "TAVO_LIBRARY": str(SIM_LIBRARY), "LD_LIBRARY_PATH": None},
            "['X']\nopened X\n",
        ),
        (
            {"TAVO_LIBRARY": "/nonexistent/libtavo.so.1"},
            "LibraryNotFound cannot load the TAVO library: looked for the file TAVO_LIBRARY names,"
            " '/nonexistent/libtavo.so.1': /nonexistent/libtavo.so.1: cannot open shared object file",
        ),
        (
            {"TAVO_LIBRARY": None, "LD_LIBRARY_PATH": "/nonexistent"},
            "LibraryNotFound cannot load the TAVO library: looked for 'libtavo.so.1' on LD_LIBRARY_PATH"
            " /nonexistent and in the system's library folders (ldconfig's cache); set TAVO_LIBRARY",
        ),
        (
            {"TAVO_SIM": "serial=L,refuse-open;serial=M"},
            "['L', 'M']\nOpenFailed wheel 'L' is listed but could not be opened: is the udev rule 70-tavo.rules",
        ),
    ],
    ids=["no-wheel", "default-wheel", "no-serial", "tavo-library", "missing-library", "library-not-on-path",
         "refused-open"],  # fmt: skip
)
def test_process_set_ups(env: dict[str, str | None], expected: str) -> None:
    if env.get("LD_LIBRARY_PATH") == "/nonexistent" and ctypes.util.find_library("tavo"):
        pytest.skip("a libtavo.so.1 is installed on this system")
    result = run_python(PROBE, child_env(**env))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(expected)


@pytest.mark.parametrize(
    ("script", "expected"),
    [
        ("a = tavo.open('A'); b = tavo.open('B'); a.status()", ["close_tavo", "close_tavo", "exit_tavo"]),
        ("with tavo.open('A') as a: a.status()", ["close_tavo", "exit_tavo"]),
        ("tavo.list_wheels()", ["exit_tavo"]),
    ],
    ids=["forgotten-wheels", "closed-wheel", "no-wheel-opened"],
)
def test_exit_closes_wheels_then_releases_the_library(script: str, expected: list[str]) -> None:
    code = f"""
import tavo
from tavo import _native
lib = _native.library()
for name in ("close_tavo", "exit_tavo"):
    def make(name, original=getattr(lib, name)):
        def traced(*args):
            print(name, flush=True)
            return original(*args)
        return traced
    setattr(lib, name, make(name))
{script}
"""
    result = run_python(code, child_env(TAVO_SIM="serial=A;serial=B"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == expected
