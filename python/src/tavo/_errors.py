"""The exceptions of the tavo package: one class per kind of failure."""

from __future__ import annotations


class TavoError(Exception):
    """Base of every failure the wheels and the library report."""


class NoWheelFound(TavoError, LookupError):
    """``tavo.open()`` found no wheel (none attached, or none with that serial number)."""


class HandleUnusable(TavoError):
    """The wheel's handle cannot be used: the wheel has been closed."""


class StepFailed(TavoError):
    """A step of a library call failed; ``step`` says which, ``code`` is the library's code.

    ``function`` is the C function that returned ``code`` (for instance ``move_tavo``).
    """

    def __init__(self, message: str, function: str, code: int, step: str) -> None:
        super().__init__(message)
        self.function = function
        self.code = code
        self.step = step


class WheelRefused(TavoError):
    """The wheel completed a home or move request with a non-zero result byte ``code``."""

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
