"""tavo.aio: the wheels under asyncio, the library called off the event loop, one lock per
wheel, and cancellation that leaves the wheel usable."""

from __future__ import annotations

import asyncio
import threading

import pytest

import tavo
import tavo.aio
from conftest import Recorder, child_env, dev_stderr, run_python


def test_move_home_status_and_errors() -> None:
    async def main() -> None:
        async with tavo.aio.open("AIO") as wheel:
            assert wheel.status().position == 1  # read at opening
            await wheel.move(3)
            assert wheel.status().position == 3 and (await wheel.read_status()).position == 3
            await wheel.home()
            assert wheel.status().position == 1
            assert (await wheel.description()).filter_count == 5
            assert (await wheel.filter_names("B"))[1] == "FilterB2"
            with pytest.raises(tavo.StepFailed) as caught:
                await wheel.move(6)
            assert caught.value.code is tavo.MoveCode.BEYOND_FILTER_COUNT
            with pytest.raises(tavo.WheelRefused):
                await wheel.move(0)
            assert "open" in repr(wheel)
        assert wheel.closed and "closed" in repr(wheel)
        with pytest.raises(tavo.HandleUnusable):
            await wheel.read_status()
        with pytest.raises(tavo.NoWheelFound):
            await tavo.aio.open("NOPE")
        assert "AIO" in [w.serial_number for w in await tavo.aio.list_wheels()]

    asyncio.run(main())


def test_changes_follow_a_motion(recorder: Recorder) -> None:
    async def main() -> list[tavo.Status]:
        wheel = await tavo.aio.open("AIO-SLOW")
        seen: list[tavo.Status] = []

        async def follow() -> None:
            async for status in wheel.changes(interval=0.02):
                seen.append(status)
                if status.position == 4 and not status.flag_1:
                    return

        follower = asyncio.create_task(follow())
        await wheel.move(4)  # three slots of 150 ms
        await asyncio.wait_for(follower, timeout=10)
        await wheel.close()
        return seen

    loop_thread = threading.get_ident()
    seen = asyncio.run(main())
    # Each change once, in order: at 1, on the way, then standing at 4.
    assert all(a != b for a, b in zip(seen, seen[1:]))
    positions = [s.position for s in seen]
    assert positions == sorted(positions) and positions[0] == 1 and positions[-1] == 4
    assert any(s.flag_1 for s in seen)
    assert recorder.threads and loop_thread not in recorder.threads


def test_calls_on_one_wheel_never_overlap(recorder: Recorder) -> None:
    async def main() -> None:
        async with tavo.aio.open("THREADS") as wheel:
            letters = "ABCDEFGH"
            names = await asyncio.gather(*(wheel.filter_names(letter) for letter in letters * 3))
            assert names == [[f"Filter{letter}{k}" for k in range(1, 6 if letter < "F" else 9)] for letter in letters * 3]
            await asyncio.gather(*(wheel.read_status() for _ in range(20)), wheel.wheel_names())

    asyncio.run(main())
    assert recorder.most_at_once == 1
    assert recorder.calls.count("read_filter_names_tavo") == 24


def test_a_cancelled_wait_leaves_the_wheel_usable() -> None:
    async def main() -> None:
        async with tavo.aio.open("AIO-CANCEL") as wheel:
            mover = asyncio.create_task(wheel.move(5))  # four slots of 300 ms
            async for status in wheel.changes(interval=0.02):
                assert status.position != 5 or status.flag_1, "the move ended before it was seen under way"
                if status.flag_1:
                    break  # on its way
            mover.cancel()
            with pytest.raises(asyncio.CancelledError):
                await mover
            await wheel.wait_for(5)  # the wheel travelled on
            assert wheel.status().position == 5
            await wheel.move(2)
            assert (await wheel.read_status()).position == 2

    asyncio.run(main())


def test_asyncio_debug_mode_finds_nothing() -> None:
    # -X dev: asyncio's debug mode (slow callbacks, never-awaited coroutines, unclosed
    # resources) with warnings made errors.
    code = """
import asyncio, tavo.aio

async def main():
    async with tavo.aio.open("D1") as wheel:
        await wheel.move(3)
        await wheel.home()
        task = asyncio.create_task(wheel.move(4))
        async for status in wheel.changes(interval=0.01):
            if status.flag_1 or status.position == 4:
                break  # under way (or, on a slow machine, there already)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        await wheel.wait_for(4)
        print("at", wheel.status().position)

asyncio.run(main())
"""
    result = run_python(code, child_env(TAVO_SIM="serial=D1,travel=30"), dev=True)
    assert (result.returncode, result.stdout, dev_stderr(result)) == (0, "at 4\n", "")
