"""tavo-alpaca on simulated wheels under load, under many short connections, and killed
while it saves its settings. Loopback only; every loop is bounded in count and time.

Figures are printed (pytest -s, or the CTest log with -rs) for the closing notes; the
assertions are the behaviour: no failed request, every move complete, memory and
descriptors steady, settings never torn.
"""
import http.client
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "alpaca"))
from test_server import FW, Server  # noqa: E402  (the server as the Alpaca tests run it)

WRK = os.environ["TAVO_WRK"]
SLOTS = 8


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled_fds(pid, want, limit=5.0):
    """The descriptor count once connections the clients closed are gone too."""
    deadline = time.monotonic() + limit
    count = fd_count(pid)
    while count != want and time.monotonic() < deadline:
        time.sleep(0.1)
        count = fd_count(pid)
    return count


def idle_fds(pid, limit=5.0):
    """The descriptor count once it holds still (connections just closed are gone)."""
    deadline = time.monotonic() + limit
    count = fd_count(pid)
    while time.monotonic() < deadline:
        time.sleep(0.3)
        again = fd_count(pid)
        if again == count:
            return count
        count = again
    return count


def wrk(port, seconds, connections=64):
    out = subprocess.run(
        [WRK, "-t", "4", "-c", str(connections), "-d", f"{seconds}s", "--latency",
         f"http://127.0.0.1:{port}{FW}/0/position"],
        capture_output=True, text=True, timeout=seconds + 30).stdout
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return requests, int(bad.group(1)) if bad else 0, errors.groups() if errors else None, out


@pytest.fixture
def server(tmp_path):
    s = Server(tmp_path, f"serial=S1,filters={SLOTS},travel=40")
    s.put(f"{FW}/0/connected", "Connected=true")
    yield s
    s.proc.send_signal(signal.SIGTERM)
    assert s.proc.wait(10) == 0


def test_polling_under_load_while_the_wheel_moves_through_every_slot(server):
    pid = server.proc.pid
    wrk(server.port, 5)  # warm-up: threads, buffers and connections made once
    fds_warm = idle_fds(pid)
    rss_warm = rss_kib(pid)

    moves, failures = [], []
    stop = threading.Event()

    def mover():
        target = 0
        while not stop.is_set():
            target = (target + 1) % SLOTS
            started = time.monotonic()
            doc = server.put(f"{FW}/0/position", f"Position={target}")
            if doc["ErrorNumber"] != 0:
                failures.append(doc)
                return
            while server.get(f"{FW}/0/position")["Value"] != target:
                if time.monotonic() - started > 10:
                    failures.append(f"move to {target} never completed")
                    return
                time.sleep(0.02)
            moves.append(time.monotonic() - started)

    thread = threading.Thread(target=mover)
    thread.start()
    # (63: with the mover's, the 64 connections one address may hold)
    requests, bad, errors, out = wrk(server.port, 30, connections=63)
    stop.set()
    thread.join(15)
    time.sleep(1)
    rss_after, fds_after = rss_kib(pid), settled_fds(pid, fds_warm)
    print(f"\nsoak: {requests} requests in 30 s over 64 connections, {bad} not 2xx, socket "
          f"errors {errors}; {len(moves)} moves, longest {max(moves):.2f} s; RSS "
          f"{rss_warm} -> {rss_after} KiB; descriptors {fds_warm} -> {fds_after}")
    assert bad == 0 and errors is None, out
    assert not failures, failures
    assert len(moves) >= SLOTS, "the wheel did not go round every slot"
    assert abs(rss_after - rss_warm) <= 2048, (rss_warm, rss_after)
    assert fds_after == fds_warm


def test_many_short_connections_are_all_served_and_none_stays_open(server):
    pid = server.proc.pid
    baseline = idle_fds(pid)
    results = []
    lock = threading.Lock()
    go = threading.Barrier(200)

    def one(i):
        go.wait(10)
        # (from four loopback addresses: one may hold 64 connections)
        source = (f"127.0.0.{2 + i % 4}", 0)
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20,
                                          source_address=source)
        try:
            conn.request("GET", "/management/apiversions", headers={"Connection": "close"})
            reply = conn.getresponse()
            outcome = reply.status == 200 and json.loads(reply.read())["Value"] == [1]
        except OSError as error:
            outcome = repr(error)
        finally:
            conn.close()
        with lock:
            results.append(outcome)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(200)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    took = time.monotonic() - started
    after = settled_fds(pid, baseline)
    print(f"\nshort connections: 200 at once in {took:.2f} s; descriptors {baseline} -> {after}")
    assert results.count(True) == 200, [r for r in results if r is not True][:5]
    assert after == baseline


def test_settings_are_never_torn_by_a_kill_while_saving(tmp_path):
    """Settings written through the API while the server is killed (SIGKILL) at a random
    moment, a hundred times: each time the file parses and holds either the settings it
    held before or ones being written, and the next server starts with them."""
    rng = random.Random(1234)
    settings = tmp_path / "alpaca.json"
    path = "/setup/v1/filterwheel/0/settings"
    for round_ in range(100):
        s = Server(tmp_path, "serial=S1,filters=5,travel=0")
        before = focus_offsets(settings)
        status, doc = s.request("GET", path)
        assert status == 200 and doc["FocusOffsets"] == (before or [0] * 5), (round_, doc, before)
        sent = []  # every value put, in order; the last may be cut short by the kill
        stop = threading.Event()

        def writer():
            n = 0
            while not stop.is_set():
                n += 1
                offsets = [round_ * 1000 + n, -n, n % 7, 0, round_]
                sent.append(offsets)
                try:
                    status, _ = s.request("PUT", path, "FocusOffsets=" + ",".join(map(str, offsets)))
                except OSError:
                    return  # killed mid-request
                assert status == 200

        thread = threading.Thread(target=writer)
        thread.start()
        time.sleep(rng.uniform(0.0, 0.3))
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait(5)
        stop.set()
        thread.join(10)
        kept = focus_offsets(settings)  # never torn: always parses
        assert kept == before or kept in sent[-2:], (round_, kept, before, sent[-2:])
        strays = [p.name for p in tmp_path.iterdir() if ".corrupt-" in p.name]
        assert not strays, strays


def focus_offsets(settings):
    """The focus offsets of the one wheel in the settings file (None before any)."""
    if not settings.exists():
        return None
    wheels = json.loads(settings.read_text()).get("wheels", {})
    for wheel in (wheels.values() if isinstance(wheels, dict) else wheels):
        return wheel.get("focus_offsets") or None
    return None
