"""The library's result codes as enumerations, one per function of ``tavo.h``.

The negative codes mean what the library documents, so each has a name here. A home or
move completed with the wheel's own non-zero result byte is not among them: that byte's
meaning is the wheel's, and :class:`tavo.WheelRefused` carries it as a plain ``int``.
"""

from __future__ import annotations

import enum


class DescriptionCode(enum.IntEnum):
    """``get_tavo_description``."""

    HANDLE_UNUSABLE = -1
    READ_FAILED = -2
    INVALID_REPORT = -3


class StatusCode(enum.IntEnum):
    """``get_tavo_status``."""

    HANDLE_UNUSABLE = -1
    READ_FAILED = -2
    INVALID_REPORT = -3


class HomeCode(enum.IntEnum):
    """``home_tavo``."""

    SEND_FAILED = -1
    ACKNOWLEDGEMENT_READ_FAILED = -2
    OTHER_REPORT = -3
    RESULT_READ_FAILED = -4
    NOT_ACKNOWLEDGED = -5


class MoveCode(enum.IntEnum):
    """``move_tavo``."""

    HANDLE_UNUSABLE = -1
    DESCRIPTION_READ_FAILED = -2
    BEYOND_FILTER_COUNT = -3
    SEND_FAILED = -4
    ACKNOWLEDGEMENT_READ_FAILED = -5
    OTHER_REPORT = -6
    RESULT_READ_FAILED = -7
    NOT_ACKNOWLEDGED = -8


class ClearErrorCode(enum.IntEnum):
    """``clear_error_tavo``."""

    HANDLE_UNUSABLE = -1
    WRITE_FAILED = -2


class WheelNamesCode(enum.IntEnum):
    """``read_wheel_names_tavo``."""

    HANDLE_UNUSABLE = -1
    DESCRIPTION_READ_FAILED = -2
    NAME_READ_FAILED = -3


class FilterNamesCode(enum.IntEnum):
    """``read_filter_names_tavo``."""

    HANDLE_UNUSABLE = -1
    NO_SUCH_LETTER = -2
    NAME_READ_FAILED = -3


#: Each function's codes, by the C function's name.
CODES: dict[str, type[enum.IntEnum]] = {
    "get_tavo_description": DescriptionCode,
    "get_tavo_status": StatusCode,
    "home_tavo": HomeCode,
    "move_tavo": MoveCode,
    "clear_error_tavo": ClearErrorCode,
    "read_wheel_names_tavo": WheelNamesCode,
    "read_filter_names_tavo": FilterNamesCode,
}

#: The codes that say a transfer to the wheel failed (not a refusal or a bad reply).
TRANSFER_FAILURES: frozenset[tuple[str, int]] = frozenset(
    {
        ("get_tavo_description", DescriptionCode.READ_FAILED),
        ("get_tavo_status", StatusCode.READ_FAILED),
        ("home_tavo", HomeCode.SEND_FAILED),
        ("home_tavo", HomeCode.ACKNOWLEDGEMENT_READ_FAILED),
        ("home_tavo", HomeCode.RESULT_READ_FAILED),
        ("move_tavo", MoveCode.DESCRIPTION_READ_FAILED),
        ("move_tavo", MoveCode.SEND_FAILED),
        ("move_tavo", MoveCode.ACKNOWLEDGEMENT_READ_FAILED),
        ("move_tavo", MoveCode.RESULT_READ_FAILED),
        ("clear_error_tavo", ClearErrorCode.WRITE_FAILED),
        ("read_wheel_names_tavo", WheelNamesCode.DESCRIPTION_READ_FAILED),
    }
)


def code_of(function: str, code: int) -> int:
    """``code`` as a member of ``function``'s enumeration, or the int when it has no name."""
    codes = CODES.get(function)
    if codes is not None and code in codes._value2member_map_:
        return codes(code)
    return code
