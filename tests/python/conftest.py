"""Shared set-up: the simulated library, the fleet, and helpers for child processes."""

from __future__ import annotations

import ctypes
import os
import re
import subprocess
import sys
import threading
from pathlib import Path
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator

import pytest

SOURCE_DIR = Path(os.environ.get("TAVO_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("TAVO_BUILD_DIR", SOURCE_DIR / "build" / "python"))
SIM_LIBRARY = Path(os.environ.get("TAVO_SIM_LIBRARY", BUILD_DIR / "sim" / "tavo-sim" / "libtavo.so.1"))
PYTHON = os.environ.get("TAVO_PYTHON3", "/usr/bin/python3")
PACKAGE_SRC = SOURCE_DIR / "python" / "src"

# Run from a plain shell too: find the package and the simulated library without CTest.
if str(PACKAGE_SRC) not in sys.path:
    sys.path.insert(0, str(PACKAGE_SRC))
if str(SIM_LIBRARY.parent) not in os.environ.get("LD_LIBRARY_PATH", "").split(":"):
    os.environ["TAVO_LIBRARY"] = str(SIM_LIBRARY)

import fleet  # noqa: E402  (imports tavo, which loads nothing yet)
import tavo  # noqa: E402
from tavo import _native  # noqa: E402

os.environ["TAVO_SIM"] = fleet.tavo_sim()


def child_env(**changes: str | None) -> dict[str, str]:
    """This process's environment for a child, with `changes` (None removes a variable)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE_SRC), env.get("PYTHONPATH")]))
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def run_python(
    code: str, env: dict[str, str], timeout: float = 60, dev: bool = False
) -> subprocess.CompletedProcess[str]:
    """Runs `code` with Debian's Python in a child process; `dev`: in its development mode
    (`-X dev`) with warnings made errors."""
    flags = ["-X", "dev", "-W", "error"] if dev else []
    return subprocess.run(
        [PYTHON, *flags, "-c", code], env=env, capture_output=True, text=True, timeout=timeout, check=False
    )


def dev_stderr(result: subprocess.CompletedProcess[str]) -> str:
    """What a child run with `dev` wrote to stderr, less asyncio's slow-callback notes: on a
    loaded machine a stall of the whole process is no fault of the code."""
    return "".join(
        line for line in result.stderr.splitlines(keepends=True)
        if not re.fullmatch(r"Executing <.*> took \d+\.\d+ seconds\n?", line)
    )  # fmt: skip


Opener = Callable[[str], tavo.Wheel]


@pytest.fixture
def open_wheel() -> Iterator[Opener]:
    """Opens wheels by serial number and closes them after the test."""
    opened: list[tavo.Wheel] = []

    def opener(serial: str) -> tavo.Wheel:
        wheel = tavo.open(serial)
        opened.append(wheel)
        return wheel

    yield opener
    for wheel in opened:
        wheel.close()


@dataclass
class Recorder:
    """The library calls made while a test ran, and whether calls on one handle overlapped."""

    calls: list[str] = field(default_factory=list)
    most_at_once: int = 0
    threads: set[int] = field(default_factory=set)  # the threads the calls were made in
    _active: dict[int, int] = field(default_factory=dict)
    _lock: threading.Lock = field(default_factory=threading.Lock)

    def wrap(self, name: str, function: Callable[..., Any]) -> Callable[..., Any]:
        def recorded(*args: Any) -> Any:
            key = _handle_key(args)
            with self._lock:
                self.calls.append(name)
                self.threads.add(threading.get_ident())
                self._active[key] = self._active.get(key, 0) + 1
                self.most_at_once = max(self.most_at_once, self._active[key])
            try:
                return function(*args)  # ctypes lets go of the GIL here
            finally:
                with self._lock:
                    self._active[key] -= 1

        return recorded


def _handle_key(args: tuple[Any, ...]) -> int:
    # Calls on a wheel take its handle first; the others share key 0.
    if args and isinstance(args[0], ctypes.POINTER(_native.tavo_device)) and args[0]:
        return ctypes.addressof(args[0].contents)
    return 0


@pytest.fixture
def recorder(monkeypatch: pytest.MonkeyPatch) -> Recorder:
    """Records every call into the library (the twelve functions) during the test."""
    lib = _native.library()
    record = Recorder()
    for name in _native.PROTOTYPES:
        monkeypatch.setattr(lib, name, record.wrap(name, getattr(lib, name)))
    return record
