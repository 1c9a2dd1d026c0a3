"""Motorised filter wheels over USB HID, through libtavo.so.

A thin layer over the library's C interface (``tavo.h``) with ctypes: list the wheels,
open one, read its description, status and names, home and move it, and wait until it
stands where it was sent. The library is loaded on first use, by its SONAME
``libtavo.so.1`` or from the file named by the environment variable ``TAVO_LIBRARY``.

Every failure the package raises is a :class:`TavoError`; ``tavo.aio`` offers the same
wheels to asyncio programs.

>>> import tavo
>>> with tavo.open() as wheel:        # doctest: +SKIP
...     wheel.move(3)
...     print(wheel.status().position)
3
"""

from __future__ import annotations

import copy
import ctypes
import math
import threading
import time
import weakref
from dataclasses import dataclass
from typing import Any, Callable

from . import _native
from ._codes import (
    ClearErrorCode,
    DescriptionCode,
    FilterNamesCode,
    HomeCode,
    MoveCode,
    StatusCode,
    WheelNamesCode,
    code_of,
    TRANSFER_FAILURES,
)
from ._errors import (
    Disconnected,
    HandleUnusable,
    LibraryNotFound,
    NoWheelFound,
    OpenFailed,
    StepFailed,
    TavoError,
    WaitTimeout,
    WheelRefused,
)
from ._motion import HOME_SLOT, Arrivals, Motion, MotionPlan, Verdict, travel

__version__ = "1.0.0"

# `open` is left out on purpose: `from tavo import *` must not hide the built-in.
# Call it as tavo.open().
__all__ = [
    "ClearErrorCode",
    "Description",
    "DescriptionCode",
    "Disconnected",
    "FilterNamesCode",
    "HOME_SLOT",
    "HandleUnusable",
    "HomeCode",
    "LibraryNotFound",
    "MoveCode",
    "NoWheelFound",
    "OpenFailed",
    "FAST_POLL_INTERVAL",
    "POLL_INTERVAL",
    "Status",
    "StatusCode",
    "StepFailed",
    "TavoError",
    "WaitTimeout",
    "Wheel",
    "WheelInfo",
    "WheelNamesCode",
    "WheelRefused",
    "filter_count_of_letter",
    "list_wheels",
]

#: Seconds between two status reads while waiting for a motion whose arrival is far, at
#: the least (the wheel is read when its arrival is due: see :meth:`Wheel.wait_for`).
POLL_INTERVAL = 0.02

#: Seconds between two status reads close to and after the expected arrival, and all the
#: way while nothing is learned.
FAST_POLL_INTERVAL = 0.002

#: Seconds to the poll that confirms a first sight of the target.
CONFIRM_INTERVAL = 0.002

_MOVING_POLL_MS = round(POLL_INTERVAL * 1000)
_FAST_POLL_MS = round(FAST_POLL_INTERVAL * 1000)
_CONFIRM_POLL_MS = round(CONFIRM_INTERVAL * 1000)

#: The hint an OpenFailed gives: on Linux the usual cause is the hidraw node's access.
OPEN_HINT = (
    "is the udev rule 70-tavo.rules installed (it gives the user at the seat and the group"
    " plugdev access to the wheel's /dev/hidraw node), and was the wheel plugged in again"
    " since? Another program holding the wheel open can cause this too"
)

_FILTERS_OF_LETTER = {**dict.fromkeys("ABCDE", 5), **dict.fromkeys("FGH", 8), **dict.fromkeys("IJK", 7)}


def __getattr__(name: str) -> Any:
    # `import tavo` then `tavo.aio`: asyncio is imported only by those who use it.
    if name == "aio":
        import importlib

        return importlib.import_module(".aio", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def filter_count_of_letter(letter: str) -> int:
    """How many filter names a wheel letter has: 5 for A..E, 8 for F..H, 7 for I..K (else 0)."""
    return _FILTERS_OF_LETTER.get(letter, 0)


@dataclass(frozen=True)
class WheelInfo:
    """One attached wheel as listed by :func:`list_wheels`."""

    serial_number: str | None
    vendor_id: int
    product_id: int


@dataclass(frozen=True)
class Description:
    """A wheel's description report.

    ``version`` is (major, minor, revision); ``version_number`` is 100 x major + 10 x minor
    + revision, the number the library compares with 100 to tell how many wheel letters a
    wheel has. ``byte5_char`` and ``byte6_value`` are passed on uninterpreted.
    """

    version: tuple[int, int, int]
    version_number: int
    filter_count: int
    byte5_char: int
    byte6_value: int


@dataclass(frozen=True)
class Status:
    """A wheel's status report: three flags, the position byte and byte 5, uninterpreted.

    (The simulated wheel means by the flags: travelling, in error, homed; by
    ``byte5_value`` the slot it is heading for.)
    """

    flag_1: bool
    flag_2: bool
    flag_3: bool
    position: int
    byte5_value: int


def list_wheels() -> list[WheelInfo]:
    """Every attached wheel, in the order the HID layer lists them (empty if none)."""
    lib = _native.library()
    head = lib.enumerate_wheels()
    try:
        found = []
        entry = head
        while entry:
            record = entry.contents
            found.append(WheelInfo(record.serial_number, record.vendor_id, record.product_id))
            entry = record.next
        return found
    finally:
        lib.wheels_free_enumeration(head)


def open(serial: str | None = None) -> Wheel:  # noqa: A001 - mirrors the built-in's role
    """Opens the wheel with serial number ``serial``, or the first one listed.

    Raises :class:`NoWheelFound` when there is no such wheel (or none at all),
    :class:`OpenFailed` when it is listed but cannot be opened, and ``TypeError`` when
    ``serial`` is not a str or None.
    """
    if serial is not None and not isinstance(serial, str):
        raise TypeError(f"serial must be a str or None, not {type(serial).__name__}")
    lib = _native.library()
    vendor_id, product_id = _native.VENDOR_ID, _native.PRODUCT_ID
    if serial is None:
        wheels = list_wheels()
        if not wheels:
            raise NoWheelFound("no wheel found")
        vendor_id, product_id, serial = wheels[0].vendor_id, wheels[0].product_id, wheels[0].serial_number
    handle = lib.open_tavo(vendor_id, product_id, serial)
    if not handle:
        if not any(w.serial_number == serial for w in list_wheels()):
            raise NoWheelFound("no wheel found" if serial is None else f"no wheel with serial number {serial!r} found")
        raise OpenFailed(f"wheel {serial!r} is listed but could not be opened: {OPEN_HINT}", serial)
    return Wheel._adopt(lib, handle)


class _Handle:
    """The handle of one wheel with the lock that serialises every call on it."""

    def __init__(self, lib: ctypes.CDLL, pointer: Any) -> None:
        self.lib = lib
        self.pointer: Any = pointer
        self.lock = threading.Lock()
        # The first failure of a lost wheel; None while it answers.
        self.lost: Disconnected | None = None
        # Learned from the wheel: its filter count, and the slowest time per slot seen.
        self.filter_count: int | None = None
        self.per_slot_ms: int | None = None
        self.arrivals = Arrivals()  # when its motions arrive, since it was opened
        self.last_status: Status | None = None  # the status last read

    def close(self) -> None:
        with self.lock:
            self.close_locked()

    def close_locked(self) -> None:
        pointer, self.pointer = self.pointer, None
        if pointer:
            self.lib.close_tavo(pointer)


_open_handles: weakref.WeakSet[_Handle] = weakref.WeakSet()
_registered = False


def _close_all() -> None:
    # At interpreter exit, before exit_tavo(): close every wheel still open.
    for handle in list(_open_handles):
        handle.close()


class Wheel:
    """An open wheel. Use it as a context manager, or call :meth:`close`.

    Every call on the wheel's handle is made under the wheel's own lock, so threads
    may share one Wheel; different wheels run independently. A wheel that is
    forgotten is closed when it is garbage-collected, and at interpreter exit at
    the latest.
    """

    def __init__(self) -> None:
        raise TypeError("wheels are opened with tavo.open()")

    @classmethod
    def _adopt(cls, lib: ctypes.CDLL, pointer: Any) -> Wheel:
        global _registered
        wheel = cls.__new__(cls)
        record = pointer.contents
        wheel.serial_number = record.serial_number
        wheel.vendor_id = record.vendor_id
        wheel.product_id = record.product_id
        wheel._handle = _Handle(lib, pointer)
        finalizer = weakref.finalize(wheel, wheel._handle.close)
        finalizer.atexit = False  # closed by _close_all, before exit_tavo()
        wheel._finalizer = finalizer
        _open_handles.add(wheel._handle)
        if not _registered:
            _native.before_exit(_close_all)
            _registered = True
        return wheel

    serial_number: str | None
    """The serial number the wheel was opened with (None if it has none)."""
    vendor_id: int
    product_id: int
    _handle: _Handle
    _finalizer: Callable[[], object]  # a weakref.finalize (generic in newer typesheds)

    def __repr__(self) -> str:
        state = "disconnected" if self._handle.lost else "closed" if self.closed else "open"
        return f"<tavo.Wheel {self.serial_number!r} {state}>"

    def __enter__(self) -> Wheel:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        """True once the wheel has been closed (by :meth:`close`, or on a disconnection)."""
        return not self._handle.pointer

    @property
    def connected(self) -> bool:
        """False once the wheel has stopped answering (see :class:`Disconnected`)."""
        return self._handle.lost is None

    def close(self) -> None:
        """Closes the wheel. Closing a closed wheel does nothing."""
        self._finalizer()

    # ---- calls on the handle -------------------------------------------------------

    def _call(self, function: str, *args: Any) -> int:
        """Calls ``function`` on the handle under the lock (the lock must not be held)."""
        with self._handle.lock:
            return self._call_locked(function, *args)

    def _call_locked(self, function: str, *args: Any) -> int:
        handle = self._handle
        if handle.lost is not None:
            raise copy.copy(handle.lost)
        if not handle.pointer:
            raise HandleUnusable(f"wheel {self.serial_number}: the wheel is closed")
        result: int = getattr(handle.lib, function)(handle.pointer, *args)
        if result < 0 and (function, result) in TRANSFER_FAILURES:
            self._probe_locked(function, result)
        return result

    def _probe_locked(self, function: str, code: int) -> None:
        # A failed transfer may be a one-off; a second one in a row (a status read made
        # at once) means the wheel has stopped answering, as the hosts' session counts it.
        probe = _native.tavo_status()
        if self._handle.lib.get_tavo_status(self._handle.pointer, ctypes.byref(probe)) >= 0:
            return
        step = _native.step_words(function, code)
        lost = Disconnected(
            f"wheel {self.serial_number}: the wheel stopped answering ({step}: {function} {code});"
            " open it again once it is back",
            function,
            code_of(function, code),
            step,
        )
        self._handle.lost = lost
        self._handle.close_locked()
        raise lost

    def _fail(self, what: str, function: str, code: int) -> StepFailed:
        step = _native.step_words(function, code)
        return StepFailed(
            f"wheel {self.serial_number}: {what}: {step} ({function} {code})", function, code_of(function, code), step
        )

    def _checked(self, what: str, function: str, *args: Any, locked: bool = False) -> None:
        call: Callable[..., int] = self._call_locked if locked else self._call
        code = call(function, *args)
        if code < 0:
            raise self._fail(what, function, code)
        if code > 0:
            # Code 3 is how a wheel in error refuses: the same hint as the tool's.
            hint = ' (an earlier error not cleared?): call clear_error(), or run "tavo clear"' if code == 3 else ""
            raise WheelRefused(
                f"wheel {self.serial_number}: {what}: the wheel refused with code {code}{hint}", function, code
            )

    def description(self) -> Description:
        """Reads the wheel's description report."""
        record = _native.tavo_description()
        self._checked("reading the description", "get_tavo_description", ctypes.byref(record))
        return _description(record)

    def status(self) -> Status:
        """Reads the wheel's status report."""
        record = _native.tavo_status()
        self._checked("reading the status", "get_tavo_status", ctypes.byref(record))
        status = Status(
            bool(record.flag_1), bool(record.flag_2), bool(record.flag_3), record.position, record.byte5_value
        )
        self._handle.last_status = status
        return status

    def home(self, wait: bool = True, timeout: float = 30.0) -> None:
        """Homes the wheel; with ``wait``, until it stands at slot 1 (see :meth:`wait_for`).

        Raises :class:`StepFailed`, :class:`WheelRefused` when the wheel's result byte is
        not 0, and :class:`WaitTimeout`.
        """
        if not wait:
            _check_timeout(timeout)
            self._checked("homing", "home_tavo")
            return
        self._wait(self._begin_home(timeout))

    def move(self, position: int, wait: bool = True, timeout: float = 30.0) -> None:
        """Moves the wheel to filter ``position``; with ``wait``, until it stands there.

        ``position`` must be an int from 0 to 65535 (``ValueError``, ``TypeError``); the
        library refuses one beyond the filter count (:class:`StepFailed`), and the wheel
        may refuse with its own code (:class:`WheelRefused`).
        """
        if not wait:
            _check_position(position)
            _check_timeout(timeout)
            self._checked(f"moving to {position}", "move_tavo", position)
            return
        self._wait(self._begin_move(position, timeout))

    def wait_for(self, position: int, timeout: float = 30.0) -> None:
        """Waits until the status shows ``position`` on two polls in a row.

        For a motion started with ``wait=False``: where it started is not known, so a
        time-out learned from earlier motions is given a full turn of the wheel. The
        status is read at once, then every :data:`FAST_POLL_INTERVAL` seconds (as for
        every motion whose arrival is not known; :meth:`move` and :meth:`home` read
        slowly while arrival is far, once what the wheel's motions take is learned, by the
        hosts' own schedule); the lock is taken for each read only, so
        other threads may use the wheel meanwhile. Raises :class:`WaitTimeout`, naming
        the slot last seen, when the wheel has not arrived in time.
        """
        self._wait(self._begin_wait(position, timeout))

    # ---- motions, in steps that tavo.aio shares: begin, then poll until arrival ----

    def _begin_home(self, timeout: float) -> _Waiting:
        _check_timeout(timeout)
        return self._start(HOME_SLOT, timeout, home=True)

    def _begin_move(self, position: int, timeout: float) -> _Waiting:
        _check_position(position)
        _check_timeout(timeout)
        return self._start(position, timeout, home=False)

    def _begin_wait(self, position: int, timeout: float) -> _Waiting:
        _check_position(position)
        _check_timeout(timeout)
        with self._handle.lock:
            plan = self._plan_locked(None, position, timeout, home=False, learn=False)
        return _Waiting(Motion(plan), time.monotonic(), learn=False)

    def _filter_count_locked(self) -> int:
        if self._handle.filter_count is None:
            record = _native.tavo_description()
            self._checked("reading the description", "get_tavo_description", ctypes.byref(record), locked=True)
            self._handle.filter_count = int(record.filter_count)
        return self._handle.filter_count

    def _plan_locked(self, start: int | None, target: int, timeout: float, home: bool, learn: bool) -> MotionPlan:
        per_slot = self._handle.per_slot_ms
        distance = travel(start, target, self._filter_count_locked()) if per_slot is not None or learn else 0
        # From an unknown slot the travel is not known either: polled fast all the way.
        expected = None if start is None else self._handle.arrivals.predict(home, distance)
        return MotionPlan(
            home,
            start,
            target,
            distance,
            per_slot,
            math.ceil(timeout * 1000),
            _MOVING_POLL_MS,
            expected_ms=expected,
            fast_poll_ms=_FAST_POLL_MS,
            confirm_poll_ms=_CONFIRM_POLL_MS,
        )

    def _start(self, target: int, timeout: float, home: bool) -> _Waiting:
        """Sends the command, after reading where the wheel stands: the motion to wait for."""
        with self._handle.lock:
            record = _native.tavo_status()
            start: int | None = None
            try:
                self._checked("reading the status", "get_tavo_status", ctypes.byref(record), locked=True)
                start = int(record.position)
            except Disconnected:
                raise
            except StepFailed:
                pass  # where it starts is unknown: a full turn counts
            plan = self._plan_locked(start, target, timeout, home=home, learn=True)
            if home:
                self._checked("homing", "home_tavo", locked=True)
            else:
                self._checked(f"moving to {target}", "move_tavo", target, locked=True)
            return _Waiting(Motion(plan), time.monotonic(), learn=True)

    def _poll(self, waiting: _Waiting) -> float | None:
        """One status poll of the motion: None once it has arrived, else the seconds to
        the next poll. Raises :class:`WaitTimeout` when it has failed."""
        try:
            position: int | None = self.status().position
        except Disconnected:
            raise
        except StepFailed:
            position = None  # a failed read breaks a run at the target, nothing more
        motion = waiting.motion
        since_ms = (time.monotonic() - waiting.started) * 1000
        verdict = motion.feed(since_ms, position)
        if verdict is Verdict.ARRIVED:
            if waiting.learn:
                self._handle.per_slot_ms = motion.per_slot_ms()
                first_seen = motion.first_seen_ms()
                if motion.plan.start is not None and first_seen is not None:
                    self._handle.arrivals.learn(motion.plan.home, motion.plan.distance, first_seen)
            return None
        if verdict is Verdict.FAILED:
            raise WaitTimeout(f"wheel {self.serial_number}: {motion.reason}", motion.plan.target, motion.last_position)
        # Counted from the command, so that late polls do not add up.
        due = waiting.started + motion.next_poll_ms(int(since_ms)) / 1000
        return max(due - time.monotonic(), 0.0)

    def _wait(self, waiting: _Waiting) -> None:
        while (delay := self._poll(waiting)) is not None:
            time.sleep(delay)

    def clear_error(self) -> None:
        """Clears the wheel's error."""
        self._checked("clearing the error", "clear_error_tavo")

    def wheel_names(self) -> dict[str, str]:
        """The wheel names by letter: A..H up to version number 100, A..K above.

        An empty name is kept as ''. Names are decoded as Latin-1 (one character per byte).
        """
        table = (_native.name_slot * _native.WHEEL_NAME_SLOTS)()
        record = _native.tavo_description()
        with self._handle.lock:  # one wheel, one moment: the version and the names together
            self._checked("reading the description", "get_tavo_description", ctypes.byref(record), locked=True)
            self._checked("reading the wheel names", "read_wheel_names_tavo", table, locked=True)
        count = 8 if _description(record).version_number <= 100 else _native.WHEEL_NAME_SLOTS
        return {chr(ord("A") + k): _name(table[k]) for k in range(count)}

    def filter_names(self, letter: str) -> list[str]:
        """The filter names of wheel letter ``letter``: 5 for A..E, 8 for F..H, 7 for I..K.

        ``letter`` must be a str of one ASCII character (``TypeError``, ``ValueError``);
        a letter the wheel does not have fails in the library (:class:`StepFailed`).
        """
        if not isinstance(letter, str):
            raise TypeError(f"letter must be a str, not {type(letter).__name__}")
        if len(letter) != 1 or not letter.isascii():
            raise ValueError(f"letter must be one ASCII character, not {letter!r}")
        table = (_native.name_slot * _native.FILTER_NAME_SLOTS)()
        self._checked(f"reading the filter names of {letter}", "read_filter_names_tavo", letter.encode(), table)
        return [_name(table[k]) for k in range(filter_count_of_letter(letter))]


@dataclass
class _Waiting:
    """A motion being waited for: its verdict, when its command was sent, whether it teaches."""

    motion: Motion
    started: float
    learn: bool


def _check_position(position: int) -> None:
    if isinstance(position, bool) or not isinstance(position, int):
        raise TypeError(f"position must be an int, not {type(position).__name__}")
    if not 0 <= position <= 0xFFFF:
        raise ValueError(f"position {position} is outside 0..65535")


def _description(record: _native.tavo_description) -> Description:
    version = (record.version_major, record.version_minor, record.version_revision)
    return Description(
        version,
        100 * version[0] + 10 * version[1] + version[2],
        record.filter_count,
        record.byte5_char,
        record.byte6_value,
    )


def _name(slot: _native.name_slot) -> str:
    raw: bytes = slot.name
    return raw.decode("latin-1")


def _check_timeout(timeout: float) -> None:
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number, not {type(timeout).__name__}")
    if not timeout > 0:
        raise ValueError(f"timeout must be positive, not {timeout}")
