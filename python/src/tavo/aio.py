"""The wheels for asyncio programs.

>>> import asyncio, tavo.aio
>>> async def main() -> None:                       # doctest: +SKIP
...     async with tavo.aio.open("W1") as wheel:
...         await wheel.move(3)
...         print(wheel.status().position)
>>> asyncio.run(main())                             # doctest: +SKIP
3

Every library call runs in a worker thread (``asyncio.to_thread``), under the wheel's one
lock, so the event loop never waits for a wheel and calls on one wheel never overlap;
different wheels run at once. Waiting for a motion sleeps in the event loop between
status polls, by the same rules as :meth:`tavo.Wheel.move`. Cancelling a wait leaves
the wheel usable: a library call already under way finishes in its thread, the wheel
travels on, and the next call (``await wheel.wait_for(slot)``, say) sees where it is.
The failures are those of :mod:`tavo`, every one a :class:`tavo.TavoError`.
"""

from __future__ import annotations

import asyncio
from types import TracebackType
from typing import AsyncIterator, Generator

from . import Description, HandleUnusable, Status, WheelInfo, _Waiting
from . import Wheel as _SyncWheel
from . import list_wheels as _list_wheels
from . import open as _open

# `open` is left out, as in tavo: `from tavo.aio import *` must not hide the built-in.
__all__ = ["CHANGES_INTERVAL", "Wheel", "list_wheels"]

#: Seconds between two status reads of :meth:`Wheel.changes` by default.
CHANGES_INTERVAL = 0.1


async def list_wheels() -> list[WheelInfo]:
    """Every attached wheel, as :func:`tavo.list_wheels` lists them."""
    return await asyncio.to_thread(_list_wheels)


def open(serial: str | None = None) -> _Opening:  # noqa: A001 - tavo.aio.open, as tavo.open
    """Opens a wheel as :func:`tavo.open` does: ``async with tavo.aio.open(serial) as wheel``,
    or ``wheel = await tavo.aio.open(serial)`` (then close it with ``await wheel.close()``)."""
    return _Opening(serial)


class _Opening:
    """What :func:`open` returns: awaitable, and an async context manager."""

    def __init__(self, serial: str | None) -> None:
        self._serial = serial
        self._wheel: Wheel | None = None

    async def _open(self) -> Wheel:
        sync = await asyncio.to_thread(_open, self._serial)
        wheel = Wheel(sync)
        try:
            await wheel.read_status()
        except BaseException:
            await wheel.close()
            raise
        return wheel

    def __await__(self) -> Generator[object, None, Wheel]:
        return self._open().__await__()

    async def __aenter__(self) -> Wheel:
        self._wheel = await self._open()
        return self._wheel

    async def __aexit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        if self._wheel is not None:
            await self._wheel.close()


class Wheel:
    """An open wheel for asyncio; made by :func:`open`."""

    def __init__(self, wheel: _SyncWheel) -> None:
        self._wheel = wheel

    def __repr__(self) -> str:
        return repr(self._wheel).replace("<tavo.Wheel", "<tavo.aio.Wheel", 1)

    @property
    def serial_number(self) -> str | None:
        """The serial number the wheel was opened with (None if it has none)."""
        return self._wheel.serial_number

    @property
    def closed(self) -> bool:
        """True once the wheel has been closed (by :meth:`close`, or on a disconnection)."""
        return self._wheel.closed

    @property
    def connected(self) -> bool:
        """False once the wheel has stopped answering (see :class:`tavo.Disconnected`)."""
        return self._wheel.connected

    @property
    def sync(self) -> _SyncWheel:
        """The :class:`tavo.Wheel` underneath (its calls block: use them from threads)."""
        return self._wheel

    async def close(self) -> None:
        """Closes the wheel (waiting in a thread for a call under way to finish)."""
        await asyncio.to_thread(self._wheel.close)

    def status(self) -> Status:
        """The status last read: at opening, by a poll of a motion or :meth:`changes`, or by
        :meth:`read_status`. It reads nothing, so it does not block."""
        last = self._wheel._handle.last_status
        if last is None:  # not for a wheel from open(), which reads the status at once
            raise HandleUnusable(f"wheel {self.serial_number}: no status has been read yet")
        return last

    async def read_status(self) -> Status:
        """Reads the status now."""
        return await asyncio.to_thread(self._wheel.status)

    async def description(self) -> Description:
        """Reads the description report."""
        return await asyncio.to_thread(self._wheel.description)

    async def wheel_names(self) -> dict[str, str]:
        """The wheel names by letter, as :meth:`tavo.Wheel.wheel_names`."""
        return await asyncio.to_thread(self._wheel.wheel_names)

    async def filter_names(self, letter: str) -> list[str]:
        """The filter names of ``letter``, as :meth:`tavo.Wheel.filter_names`."""
        return await asyncio.to_thread(self._wheel.filter_names, letter)

    async def clear_error(self) -> None:
        """Clears the wheel's error."""
        await asyncio.to_thread(self._wheel.clear_error)

    async def move(self, position: int, wait: bool = True, timeout: float = 30.0) -> None:
        """Moves to filter ``position``; with ``wait``, returns once the wheel stands there."""
        if not wait:
            await asyncio.to_thread(self._wheel.move, position, False, timeout)
            return
        await self._wait(await asyncio.to_thread(self._wheel._begin_move, position, timeout))

    async def home(self, wait: bool = True, timeout: float = 30.0) -> None:
        """Homes the wheel; with ``wait``, returns once it stands at slot 1."""
        if not wait:
            await asyncio.to_thread(self._wheel.home, False, timeout)
            return
        await self._wait(await asyncio.to_thread(self._wheel._begin_home, timeout))

    async def wait_for(self, position: int, timeout: float = 30.0) -> None:
        """Waits for a motion under way to arrive at ``position``, as :meth:`tavo.Wheel.wait_for`."""
        await self._wait(await asyncio.to_thread(self._wheel._begin_wait, position, timeout))

    async def _wait(self, waiting: _Waiting) -> None:
        while (delay := await asyncio.to_thread(self._wheel._poll, waiting)) is not None:
            await asyncio.sleep(delay)

    async def changes(self, interval: float = CHANGES_INTERVAL) -> AsyncIterator[Status]:
        """The status at once, then each status that differs from the one before.

        Polls every ``interval`` seconds until the wheel is closed (then the iteration
        ends) or a failure is raised; break out of the loop to stop.
        """
        if not interval > 0:
            raise ValueError(f"interval must be positive, not {interval}")
        last: Status | None = None
        while True:
            try:
                status = await self.read_status()
            except HandleUnusable:  # closed meanwhile
                return
            if status != last:
                yield status
                last = status
            await asyncio.sleep(interval)

    async def __aenter__(self) -> Wheel:
        return self

    async def __aexit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        await self.close()
