#!/usr/bin/python3
"""How soon each way of driving a simulated wheel learns that it has arrived, beside the
peers, in one run (figures printed, not judged):

  - INDI: FILTER_SLOT set by a raw INDI client to FILTER_SLOT Ok, minus the travel, for
    indi_tavo_wheel and, in the same indiserver, indi_simulator_wheel (which travels a
    fixed 500 ms); with the HID transfers and the driver's CPU time per move;
  - Alpaca: PUT Position to the first GET Position showing the target, for a client
    polling every 1 ms, minus the travel;
  - the tool: `tavo-sim move N` from start to exit, minus the travel, and beside it the
    same run with --no-wait (its start, connection and command: the rest is the wait);
  - Python: `wheel.move(N)`, minus the travel.

Simulated wheels of eight slots with zero travel and 40 ms a slot (and 500 ms with
--full); moves of 1, 3 and 7 slots in turn, after one of each so that the hosts have
learned the wheel. The simulated travel is the arrival time.

  /usr/bin/python3 bench/arrival_peers.py --build build [--moves N] [--full]
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "tests" / "indi"))

FILTERS = 8
DISTANCES = (1, 3, 7)
PEER = "Filter Simulator"
PEER_TRAVEL_MS = 500


def wheels(travels: list[int]) -> str:
    return ";".join(f"serial=T{t},filters={FILTERS},travel={t}" for t in travels)


def targets(count: int) -> list[tuple[int, int]]:
    """(distance, target) for the warm-up moves and `count` measured ones, from slot 1."""
    out, position = [], 1
    for k in range(len(DISTANCES) + count):
        distance = DISTANCES[k % len(DISTANCES)]
        position = (position - 1 + distance) % FILTERS + 1
        out.append((distance, position))
    return out


def summary(late: list[float]) -> str:
    if not late:
        return "-"
    return f"{statistics.median(late):.1f} / {max(late):.1f}"


# ---- INDI ---------------------------------------------------------------------------


def indi(build: Path, travels: list[int], moves: int, rows: dict) -> None:
    os.environ["TAVO_INDI_DRIVER"] = str(build / "hosts" / "indi" / "indi_tavo_wheel")
    os.environ["TAVO_SIM_LIB_DIR"] = str(build / "sim" / "tavo-sim")
    import indi_harness
    from indi_harness import Monitor, Server, is_set, sim_state

    indi_harness.DRIVER = os.environ["TAVO_INDI_DRIVER"]
    indi_harness.SIM_LIB_DIR = os.environ["TAVO_SIM_LIB_DIR"]
    why = indi_harness.missing_tools()
    if why:
        print(f"INDI skipped: {why}")
        return
    peer = shutil.which("indi_simulator_wheel")
    work = tempfile.mkdtemp(prefix="tavo-arrival-indi-")
    state = os.path.join(work, "state")
    server = Server(work, drivers=(), fifo=True, sim=wheels(travels), env={"TAVO_SIM_STATE": state})
    monitor = Monitor(server.port)
    monitor.sock = _QuickAck(monitor.sock)  # from its next read on
    try:
        if peer:
            server.fifo_file.write("start indi_simulator_wheel\n")
            server.fifo_file.flush()
            server.connect(dev=PEER)
        for t in travels:
            server.start_driver(f"Wheel {t}")
        for t in travels:
            server.connect(dev=f"Wheel {t}", serial=f"T{t}")

        def move(dev: str, target: int) -> float:
            started = time.monotonic()
            monitor.send(f'<newNumberVector device="{dev}" name="FILTER_SLOT">'
                         f'<oneNumber name="FILTER_SLOT_VALUE">{target}</oneNumber></newNumberVector>\n')
            ok = monitor.wait_for(lambda e: is_set(dev, "FILTER_SLOT", "Ok")(e)
                                  and float(e[0].text.strip()) == target, 30, started)
            if ok is None:
                raise RuntimeError(f"{dev}: the move to {target} did not finish")
            return (ok[0] - started) * 1000

        pids = server.driver_pids()
        for t in travels:
            dev = f"Wheel {t}"
            late: list[float] = []
            plan = targets(moves)
            for distance, target in plan[: len(DISTANCES)]:
                move(dev, target)
            transfers = sim_state(state, f"T{t}")["transfers"]
            cpu = sum(_cpu_seconds(p) for p in pids)
            for distance, target in plan[len(DISTANCES):]:
                late.append(move(dev, target) - distance * t)
            transfers = sim_state(state, f"T{t}")["transfers"] - transfers
            cpu = sum(_cpu_seconds(p) for p in pids) - cpu
            rows.setdefault(t, {})["indi"] = late
            rows[t]["indi transfers"] = transfers / moves
            rows[t]["indi cpu"] = cpu * 1000 / moves
        if peer:
            position = int(float(server.value(f"{PEER}.FILTER_SLOT.FILTER_SLOT_VALUE") or 1))
            late = []
            for k in range(min(moves, 6)):
                position = position % FILTERS + 1
                late.append(move(PEER, position) - PEER_TRAVEL_MS)
            rows["peer"] = late
    finally:
        monitor.close()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


class _QuickAck:
    """A client socket that acknowledges at once what it reads. Without it, a reply that
    follows the one before within the client's delayed acknowledgement (40 ms) waits for
    it at indiserver (Nagle's algorithm): a zero-travel wheel's Ok would be timed 40 ms
    late, whatever the driver does."""

    def __init__(self, sock: socket.socket) -> None:
        self._sock = sock

    def recv(self, size: int) -> bytes:
        data = self._sock.recv(size)
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        return data

    def __getattr__(self, name: str) -> object:
        return getattr(self._sock, name)


def _cpu_seconds(pid: int) -> float:
    """The CPU time of a process, all its threads, in nanoseconds' resolution."""
    try:
        total = 0
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except OSError:
        return 0.0


# ---- Alpaca -------------------------------------------------------------------------


def alpaca(build: Path, travels: list[int], moves: int, rows: dict) -> None:
    binary = build / "hosts" / "alpaca" / "tavo-alpaca"
    if not binary.exists():
        print(f"Alpaca skipped: no {binary}")
        return
    work = tempfile.mkdtemp(prefix="tavo-arrival-alpaca-")
    env = dict(os.environ, LD_LIBRARY_PATH=str(build / "sim" / "tavo-sim"), TAVO_SIM=wheels(travels))
    env.pop("TAVO_SIM_STATE", None)
    proc = subprocess.Popen([str(binary), "--listen", "127.0.0.1:0", "--state", work], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        port = None
        assert proc.stderr is not None
        for line in proc.stderr:
            serving = re.search(r"serving \d+ filter wheel\(s\) on http://127\.0\.0\.1:(\d+)", line)
            if serving:
                port = int(serving.group(1))
                break
        if port is None:
            raise RuntimeError("tavo-alpaca did not start")
        threading.Thread(target=proc.stderr.read, daemon=True).start()  # never a full pipe
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        transaction = iter(range(1, 1 << 31))

        def call(method: str, path: str, body: str = "") -> dict:
            query = f"ClientID=1&ClientTransactionID={next(transaction)}"
            if method == "GET":
                conn.request("GET", f"{path}?{query}")
            else:
                conn.request("PUT", path, body=f"{body}&{query}" if body else query,
                             headers={"Content-Type": "application/x-www-form-urlencoded"})
            reply = conn.getresponse()
            return json.loads(reply.read())

        for n, t in enumerate(travels):
            base = f"/api/v1/filterwheel/{n}"
            call("PUT", f"{base}/connected", "Connected=true")
            late: list[float] = []
            for k, (distance, target) in enumerate(targets(moves)):
                started = time.monotonic()
                doc = call("PUT", f"{base}/position", f"Position={target - 1}")
                if doc.get("ErrorNumber"):
                    raise RuntimeError(f"PUT Position: {doc}")
                while True:
                    doc = call("GET", f"{base}/position")
                    seen = time.monotonic()
                    if doc.get("Value") == target - 1:
                        break
                    if seen - started > 30:
                        raise RuntimeError(f"wheel {n} did not arrive")
                    time.sleep(0.001)
                if k >= len(DISTANCES):
                    late.append((seen - started) * 1000 - distance * t)
            rows.setdefault(t, {})["alpaca"] = late
        conn.close()
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)
        shutil.rmtree(work, ignore_errors=True)


# ---- The tool and Python ------------------------------------------------------------


def timed(run: Callable[[], subprocess.CompletedProcess]) -> float:
    started = time.monotonic()
    result = run()
    if result.returncode != 0:
        raise RuntimeError(f"{result.args}: {result.stderr}")
    return (time.monotonic() - started) * 1000


def tool(build: Path, travels: list[int], moves: int, rows: dict) -> None:
    binary = build / "tools" / "tavo-sim"
    if not binary.exists():
        print(f"tool skipped: no {binary}")
        return
    for t in travels:
        work = tempfile.mkdtemp(prefix="tavo-arrival-tool-")
        env = dict(os.environ, TAVO_SIM=wheels([t]), TAVO_SIM_STATE=work)
        late, runs = [], []
        for k, (distance, target) in enumerate(targets(moves)):
            ms = timed(lambda: subprocess.run([str(binary), "move", str(target)], env=env,
                                              capture_output=True, text=True, timeout=60))
            if k >= len(DISTANCES):
                late.append(ms - distance * t)
            # The same run without the wait, to the slot it stands at: its start, its
            # connection and the command.
            back = timed(lambda: subprocess.run([str(binary), "move", str(target), "--no-wait"], env=env,
                                                capture_output=True, text=True, timeout=60))
            if k >= len(DISTANCES):
                runs.append(back)
        rows.setdefault(t, {})["tool"] = late
        rows[t]["tool run"] = runs
        shutil.rmtree(work, ignore_errors=True)


PYTHON_CHILD = r"""
import json, sys, time
import tavo
travel, plan = int(sys.argv[1]), json.loads(sys.argv[2])
warm = int(sys.argv[3])
late = []
with tavo.open() as wheel:
    for k, (distance, target) in enumerate(plan):
        started = time.monotonic()
        wheel.move(target)
        if k >= warm:
            late.append((time.monotonic() - started) * 1000 - distance * travel)
print(json.dumps(late))
"""


def python(build: Path, source: Path, travels: list[int], moves: int, rows: dict) -> None:
    library = build / "sim" / "tavo-sim" / "libtavo.so.1"
    if not library.exists():
        print(f"Python skipped: no {library}")
        return
    for t in travels:
        env = dict(os.environ, TAVO_SIM=wheels([t]), TAVO_LIBRARY=str(library),
                   PYTHONPATH=str(source / "python" / "src"))
        env.pop("TAVO_SIM_STATE", None)
        out = subprocess.run([sys.executable, "-c", PYTHON_CHILD, str(t), json.dumps(targets(moves)),
                              str(len(DISTANCES))], env=env, capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise RuntimeError(f"Python: {out.stderr}")
        rows.setdefault(t, {})["python"] = json.loads(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=Path, required=True, help="the build tree")
    parser.add_argument("--source", type=Path, default=SOURCE, help="the source tree of its Python package")
    parser.add_argument("--moves", type=int, default=9, help="measured moves per wheel and way")
    parser.add_argument("--full", action="store_true", help="with 500 ms a slot too")
    args = parser.parse_args()
    travels = [0, 40] + ([500] if args.full else [])
    rows: dict = {}
    indi(args.build, travels, args.moves, rows)
    alpaca(args.build, travels, args.moves, rows)
    tool(args.build, travels, args.moves, rows)
    python(args.build, args.source, travels, args.moves, rows)

    print(f"\nArrival seen after the simulated arrival, ms (median / max), {args.moves} moves of "
          f"1, 3, 7 slots in turn; times not judged:\n")
    print("| ms/slot | INDI raw client | INDI transfers/move | INDI driver CPU ms/move | "
          "Alpaca 1 ms poller | tavo-sim move | (tavo-sim move --no-wait) | Python move |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for t in travels:
        r = rows.get(t, {})
        transfers = f"{r['indi transfers']:.1f}" if "indi transfers" in r else "-"
        cpu = f"{r['indi cpu']:.2f}" if "indi cpu" in r else "-"
        print(f"| {t} | {summary(r.get('indi', []))} | {transfers} | {cpu} | "
              f"{summary(r.get('alpaca', []))} | {summary(r.get('tool', []))} | "
              f"{summary(r.get('tool run', []))} | {summary(r.get('python', []))} |")
    if "peer" in rows:
        print(f"\nindi_simulator_wheel in the same indiserver, after its {PEER_TRAVEL_MS} ms: "
              f"{summary(rows['peer'])} ms (median / max)")


if __name__ == "__main__":
    main()
