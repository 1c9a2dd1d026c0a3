#!/usr/bin/python3
"""Figures for indi_tavo_wheel beside Debian's indi_simulator_wheel, in one indiserver and
one run (printed, not judged; run by hand):

  - time from indi_setprop FILTER_SLOT to Ok, minus the travel time, 20 moves each
    (the simulator travels 500 ms whatever the distance; ours 50 ms per slot);
  - INDI messages a client gets per filter change (from the setprop to the next one);
  - time from a jam that persists (one slot into the move) to FILTER_SLOT Alert, after
    the driver's one retry, once a move has completed (the learned time-out) and before
    any has (the configured one, 30 s); a transient jam's move, retried, to Ok;
  - idle: the drivers' CPU time and the INDI messages a client gets per minute, and HID
    transfers per second counted by the simulated wheel itself (TAVO_SIM_STATE).

  TAVO_INDI_DRIVER=build/hosts/indi/indi_tavo_wheel TAVO_SIM_LIB_DIR=build/sim/tavo-sim \\
      /usr/bin/python3 tests/indi/figures.py [--idle SECONDS]

TAVO_FIGURES_VERBOSE=1 prints every move's figure too.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import indi_harness  # noqa: E402
from indi_harness import Monitor, Server, is_set, sim_state  # noqa: E402

TRAVEL_MS = 50
FILTERS = 8
PEER = "Filter Simulator"
PEER_TRAVEL_MS = 500
# Device name -> wheel serial number: moves, every move jammed, every move from the second
# on jammed, the first move jammed (once).
OURS = {"Wheel F": "F1", "Wheel J": "J1", "Wheel L": "L1", "Wheel T": "T1"}
WHEELS = (f"serial=F1,filters={FILTERS},travel={TRAVEL_MS};"
          f"serial=J1,filters={FILTERS},travel={TRAVEL_MS},jam-from=1;"
          f"serial=L1,filters={FILTERS},travel={TRAVEL_MS},jam-from=2;"
          f"serial=T1,filters={FILTERS},travel={TRAVEL_MS},jam=2")


def moves(server, monitor, dev, count, travel_of):
    """setprop -> Ok minus travel, in ms, for `count` moves to random other slots, and the
    INDI messages the device sent per move (from one setprop to the next)."""
    rng = random.Random(7)
    position = int(server.value(f"{dev}.FILTER_SLOT.FILTER_SLOT_VALUE"))
    late, starts = [], []
    for _ in range(count):
        target = rng.choice([s for s in range(1, FILTERS + 1) if s != position])
        started = time.monotonic()
        starts.append(started)
        server.set(f"{dev}.FILTER_SLOT.FILTER_SLOT_VALUE={target}")
        ok = monitor.wait_for(lambda e: is_set(dev, "FILTER_SLOT", "Ok")(e)
                              and e[0].text.strip() == str(target), 10, started)
        if ok is None:
            sys.exit(f"figures: {dev}: move to {target} did not finish")
        late.append((ok[0] - started) * 1000 - travel_of(position, target))
        if os.environ.get("TAVO_FIGURES_VERBOSE"):
            print(f"    {dev}: {position} -> {target}: {late[-1]:.1f} ms late")
        position = target
    time.sleep(0.5)  # what follows the last Ok
    starts.append(time.monotonic())
    records = monitor.find(lambda e: e.get("device") == dev and not e.tag.startswith("def"))
    sent = [sum(1 for t, _ in records if starts[k] <= t < starts[k + 1]) for k in range(count)]
    return late, sent


def jam_to_alert(server, monitor, dev, target):
    """Seconds from the jam (one slot into the move) to FILTER_SLOT Alert."""
    started = time.monotonic()
    server.set(f"{dev}.FILTER_SLOT.FILTER_SLOT_VALUE={target}")
    alert = monitor.wait_for(is_set(dev, "FILTER_SLOT", "Alert"), 90, started)  # two attempts
    if alert is None:
        sys.exit(f"figures: {dev}: the jam did not end in Alert")
    return alert[0] - started - TRAVEL_MS / 1000


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def driver_pid(server, executable):
    out = subprocess.run(["pgrep", "-g", str(server.proc.pid), "-f", executable],
                         capture_output=True, text=True, timeout=5)
    pids = [int(p) for p in out.stdout.split() if int(p) != server.proc.pid]
    return pids[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--moves", type=int, default=20)
    parser.add_argument("--idle", type=float, default=60.0, help="seconds of idle measuring")
    args = parser.parse_args()
    why = indi_harness.missing_tools()
    if why:
        sys.exit(f"figures: {why}")

    work = tempfile.mkdtemp(prefix="tavo-indi-figures-")
    state = os.path.join(work, "state")
    server = Server(work, drivers=(), fifo=True, sim=WHEELS, env={"TAVO_SIM_STATE": state})
    monitor = Monitor(server.port)
    try:
        server.fifo_file.write("start indi_simulator_wheel\n")
        server.fifo_file.flush()
        for dev in OURS:
            server.start_driver(dev)
        server.connect(dev=PEER)
        for dev, serial in OURS.items():
            server.connect(dev=dev, serial=serial)
        poll_ms = int(server.value("Wheel F.TAVO_TIMING.MOVING_POLL_MS"))

        ours = moves(server, monitor, "Wheel F", args.moves,
                     lambda a, b: ((b - a) % FILTERS) * TRAVEL_MS)
        peer = moves(server, monitor, PEER, args.moves, lambda a, b: PEER_TRAVEL_MS)
        print(f"moves: {args.moves} each; ours {TRAVEL_MS} ms per slot, moving poll {poll_ms} ms; "
              f"the simulator {PEER_TRAVEL_MS} ms a move")
        for name, (late, sent) in (("indi_tavo_wheel", ours), ("indi_simulator_wheel", peer)):
            print(f"  {name}: setprop to Ok minus travel: median {statistics.median(late):.1f} ms, "
                  f"max {max(late):.1f} ms; {statistics.mean(sent):.1f} INDI messages a move "
                  f"(min {min(sent)}, max {max(sent)})")

        assert server.move(2, dev="Wheel L")  # its first move completes: a time is learned
        learned = jam_to_alert(server, monitor, "Wheel L", 6)
        configured = jam_to_alert(server, monitor, "Wheel J", 6)
        print(f"a jam that persists, to Alert after the retry: {learned:.2f} s once a move has "
              f"completed (learned time-out), {configured:.2f} s before any has (configured)")
        assert server.move(2, dev="Wheel T")
        started = time.monotonic()
        assert server.move(6, dev="Wheel T", timeout=30)
        print(f"a transient jam (the second move's), retried: Ok {time.monotonic() - started:.2f} s "
              "after the setprop")

        time.sleep(2)  # past the last motion's settling
        pids = {"indi_tavo_wheel": driver_pid(server, os.path.basename(indi_harness.DRIVER)),
                "indi_simulator_wheel": driver_pid(server, "indi_simulator_wheel")}
        before = {name: cpu_seconds(pid) for name, pid in pids.items()}
        transfers = sim_state(state, "F1")["transfers"]
        t0 = time.monotonic()
        time.sleep(args.idle)
        t1 = time.monotonic()
        minutes = (t1 - t0) / 60
        transfers = sim_state(state, "F1")["transfers"] - transfers
        for name, dev in (("indi_tavo_wheel", "Wheel F"), ("indi_simulator_wheel", PEER)):
            cpu = cpu_seconds(pids[name]) - before[name]
            sent = len(monitor.find(lambda e: e.get("device") == dev, t0))
            print(f"idle {name}: CPU {100 * cpu / (t1 - t0):.3f}% of one core, "
                  f"{sent / minutes:.1f} INDI messages per minute for {dev}"
                  + ("" if dev == PEER else f", {transfers / (t1 - t0):.2f} HID transfers/s"))
        print("(the indi_tavo_wheel process named is one of three; the messages are one device's)")
    finally:
        monitor.close()
        server.stop()


if __name__ == "__main__":
    main()
