"""The exceptions of the tavo package: one class per kind of failure.

Every exception the package raises for a failure of the library, a wheel or a wait is a
:class:`TavoError`. All of them survive pickling with their attributes, so that they
cross process boundaries (``multiprocessing``, ``concurrent.futures``) unchanged.
"""

from __future__ import annotations

from typing import Any


def _rebuild(cls: type[TavoError], args: tuple[Any, ...], state: dict[str, Any]) -> TavoError:
    # Made without calling __init__, whose signature differs from class to class.
    error = cls.__new__(cls)
    error.args = args
    error.__dict__.update(state)
    return error


class TavoError(Exception):
    """Base of every failure the wheels and the library report."""

    def __reduce__(self) -> tuple[Any, ...]:
        return (_rebuild, (type(self), self.args, dict(self.__dict__)))


class LibraryNotFound(TavoError, OSError):
    """The library could not be loaded; ``path`` is what was tried, ``reason`` why not.

    ``path`` is the value of ``TAVO_LIBRARY`` when it is set, else the SONAME looked up
    on ``LD_LIBRARY_PATH`` and in the system's library folders.
    """

    def __init__(self, message: str, path: str, reason: str) -> None:
        super().__init__(message)
        self.path = path
        self.reason = reason

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class NoWheelFound(TavoError, LookupError):
    """``tavo.open()`` found no wheel (none attached, or none with that serial number)."""


class OpenFailed(TavoError):
    """The wheel is listed but could not be opened (most often: no permission).

    ``serial_number`` is the listed wheel's serial number (None if it has none).
    """

    def __init__(self, message: str, serial_number: str | None) -> None:
        super().__init__(message)
        self.serial_number = serial_number


class HandleUnusable(TavoError):
    """The wheel's handle cannot be used: the wheel has been closed."""


class StepFailed(TavoError):
    """A step of a library call failed; ``step`` says which, ``code`` is the library's code.

    ``function`` is the C function that returned ``code`` (for instance ``move_tavo``);
    ``code`` is a member of that function's code enumeration (an ``int``).
    """

    def __init__(self, message: str, function: str, code: int, step: str) -> None:
        super().__init__(message)
        self.function = function
        self.code = code
        self.step = step


class Disconnected(StepFailed):
    """The wheel stopped answering: a transfer failed and so did the next one.

    The wheel is then closed (``Wheel.connected`` is False) and every later call on it
    raises this again; open it anew with ``tavo.open()`` once it is back. ``function``,
    ``code`` and ``step`` are those of the first failure.
    """


class WheelRefused(TavoError):
    """The wheel completed a home or move request with a non-zero result byte ``code``.

    The byte's meaning is the wheel's own, so ``code`` is a plain ``int``.
    """

    def __init__(self, message: str, function: str, code: int) -> None:
        super().__init__(message)
        self.function = function
        self.code = code


class WaitTimeout(TavoError, TimeoutError):
    """Waiting for a motion ran out of time; ``last_position`` is the slot last seen.

    ``last_position`` is None when no status was read before the time ran out.
    """

    def __init__(self, message: str, target: int, last_position: int | None) -> None:
        super().__init__(message)
        self.target = target
        self.last_position = last_position

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""
