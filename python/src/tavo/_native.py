"""The C interface of libtavo.so as ctypes declarations, in one place.

The records mirror ``include/tavo.h`` field for field; the tests compile a small C
program against the header and compare every size and offset with these classes.
The words for each function's result codes are taken from the header's tables.
"""

from __future__ import annotations

import atexit
import ctypes
import os
import threading
from typing import Callable

from ._errors import LibraryNotFound

#: The library's SONAME: what is loaded unless ``TAVO_LIBRARY`` names a file.
SONAME = "libtavo.so.1"

#: Every wheel carries these ids (``TAVO_VENDOR_ID``, ``TAVO_PRODUCT_ID``).
VENDOR_ID = 0x10C4
PRODUCT_ID = 0x82CD

#: Slots of the two name tables (``TAVO_WHEEL_NAME_SLOTS``, ``TAVO_FILTER_NAME_SLOTS``).
WHEEL_NAME_SLOTS = 11
FILTER_NAME_SLOTS = 8


class wheel_info(ctypes.Structure):
    """One entry of the list made by ``enumerate_wheels()``."""


wheel_info._fields_ = [
    ("vendor_id", ctypes.c_uint16),
    ("product_id", ctypes.c_uint16),
    ("serial_number", ctypes.c_wchar_p),
    ("next", ctypes.POINTER(wheel_info)),
]


class tavo_device(ctypes.Structure):
    """The handle of an open wheel; ``device`` is HIDAPI's device, read only by the library."""

    _fields_ = [
        ("vendor_id", ctypes.c_uint16),
        ("product_id", ctypes.c_uint16),
        ("serial_number", ctypes.c_wchar_p),
        ("device", ctypes.c_void_p),
    ]


class tavo_description(ctypes.Structure):
    """The decoded description report (input report 11)."""

    _fields_ = [
        ("report_id", ctypes.c_uint16),
        ("version_major", ctypes.c_int16),
        ("version_minor", ctypes.c_int16),
        ("version_revision", ctypes.c_int16),
        ("filter_count", ctypes.c_int16),
        ("byte5_char", ctypes.c_ubyte),
        ("byte6_value", ctypes.c_uint16),
    ]


class tavo_status(ctypes.Structure):
    """The decoded status report (input report 10)."""

    _fields_ = [
        ("report_id", ctypes.c_uint16),
        ("flag_1", ctypes.c_ubyte),
        ("flag_2", ctypes.c_ubyte),
        ("flag_3", ctypes.c_ubyte),
        ("position", ctypes.c_uint16),
        ("byte5_value", ctypes.c_uint16),
    ]


class name_slot(ctypes.Structure):
    """One name: up to eight bytes and a terminating 0."""

    _fields_ = [("name", ctypes.c_char * 9)]


#: Every record of the header, by its C name.
RECORDS: dict[str, type[ctypes.Structure]] = {
    "wheel_info": wheel_info,
    "tavo_device": tavo_device,
    "tavo_description": tavo_description,
    "tavo_status": tavo_status,
    "name_slot": name_slot,
}

_WheelInfoPointer = ctypes.POINTER(wheel_info)
_DevicePointer = ctypes.POINTER(tavo_device)

#: The twelve functions: name -> (result type, argument types).
PROTOTYPES: dict[str, tuple[object, list[object]]] = {
    "enumerate_wheels": (_WheelInfoPointer, []),
    "wheels_free_enumeration": (None, [_WheelInfoPointer]),
    "open_tavo": (_DevicePointer, [ctypes.c_uint16, ctypes.c_uint16, ctypes.c_wchar_p]),
    "close_tavo": (None, [_DevicePointer]),
    "exit_tavo": (ctypes.c_int, []),
    "get_tavo_description": (ctypes.c_int, [_DevicePointer, ctypes.POINTER(tavo_description)]),
    "get_tavo_status": (ctypes.c_int, [_DevicePointer, ctypes.POINTER(tavo_status)]),
    "home_tavo": (ctypes.c_int, [_DevicePointer]),
    "move_tavo": (ctypes.c_int, [_DevicePointer, ctypes.c_uint16]),
    "clear_error_tavo": (ctypes.c_int, [_DevicePointer]),
    "read_wheel_names_tavo": (ctypes.c_int, [_DevicePointer, ctypes.POINTER(name_slot)]),
    "read_filter_names_tavo": (
        ctypes.c_int,
        [_DevicePointer, ctypes.c_char, ctypes.POINTER(name_slot)],
    ),
}

#: What each negative result code of each operation means, from the header's tables.
STEPS: dict[str, dict[int, str]] = {
    "get_tavo_description": {
        -1: "the handle is not usable",
        -2: "reading the description report failed",
        -3: "the wheel sent an invalid description report",
    },
    "get_tavo_status": {
        -1: "the handle is not usable",
        -2: "reading the status report failed",
        -3: "the wheel sent an invalid status report",
    },
    "home_tavo": {
        -1: "sending the home request failed",
        -2: "reading the home acknowledgement failed",
        -3: "the wheel answered the home request with another report",
        -4: "reading the home result failed",
        -5: "the wheel did not acknowledge the home",
    },
    "move_tavo": {
        -1: "the handle is not usable",
        -2: "reading the description before the move failed",
        -3: "the position is beyond the wheel's filter count",
        -4: "sending the move request failed",
        -5: "reading the move acknowledgement failed",
        -6: "the wheel answered the move request with another report",
        -7: "reading the move result failed",
        -8: "the wheel did not acknowledge the move",
    },
    "clear_error_tavo": {
        -1: "the handle is not usable",
        -2: "writing the clear-error report failed",
    },
    "read_wheel_names_tavo": {
        -1: "the handle is not usable",
        -2: "reading the description before the names failed",
        -3: "reading a wheel name failed",
    },
    "read_filter_names_tavo": {
        -1: "the handle is not usable",
        -2: "reading the description failed, or the wheel has no such letter"
        " (I to K need a version number above 100)",
        -3: "reading a filter name failed",
    },
}


def step_words(function: str, code: int) -> str:
    """The header's words for ``code`` returned by ``function``."""
    return STEPS.get(function, {}).get(code, f"failed with code {code}")


_lock = threading.Lock()
_library: ctypes.CDLL | None = None
_before_exit: list[Callable[[], None]] = []


def library() -> ctypes.CDLL:
    """The loaded library, loading it on first use.

    ``TAVO_LIBRARY`` names the file to load; without it the SONAME is looked up the
    usual way (``LD_LIBRARY_PATH``, then the system's library folders). Loading also
    arranges for ``exit_tavo()`` to run once at interpreter exit. Raises
    :class:`LibraryNotFound`, saying where it looked, when the library cannot be loaded.
    """
    global _library
    with _lock:
        if _library is None:
            path = os.environ.get("TAVO_LIBRARY") or SONAME
            try:
                lib = ctypes.CDLL(path)
            except OSError as error:
                raise _not_found(path, str(error)) from None
            for name, (restype, argtypes) in PROTOTYPES.items():
                function = getattr(lib, name)
                function.restype = restype
                function.argtypes = argtypes
            _library = lib
            atexit.register(_exit, lib)
        return _library


def _not_found(path: str, reason: str) -> LibraryNotFound:
    if os.environ.get("TAVO_LIBRARY"):
        where = f"the file TAVO_LIBRARY names, {path!r}"
    else:
        searched = os.environ.get("LD_LIBRARY_PATH") or "(unset)"
        where = (
            f"{path!r} on LD_LIBRARY_PATH {searched} and in the system's library folders"
            " (ldconfig's cache); set TAVO_LIBRARY to the library's file to load another"
        )
    return LibraryNotFound(f"cannot load the TAVO library: looked for {where}: {reason}", path, reason)


def before_exit(hook: Callable[[], None]) -> None:
    """Runs ``hook`` at interpreter exit before ``exit_tavo()`` (used to close wheels)."""
    _before_exit.append(hook)


def _exit(lib: ctypes.CDLL) -> None:
    for hook in _before_exit:
        hook()
    lib.exit_tavo()
