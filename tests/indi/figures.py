#!/usr/bin/python3
"""Figures for indi_tavo_wheel on a simulated wheel under a real indiserver (printed, not
judged; run by hand):

  - time from indi_setprop FILTER_SLOT to Ok, minus the wheel's travel time (20 moves);
  - HID transfers per second while connected and idle, counted by the simulated wheel
    itself (TAVO_SIM_STATE keeps its transfer count in a file after every transfer);
  - with --cpu, the driver's CPU time over 30 s while connected and idle, from /proc.

  TAVO_INDI_DRIVER=build/hosts/indi/indi_tavo_wheel TAVO_SIM_LIB_DIR=build/sim/tavo-sim \\
      /usr/bin/python3 tests/indi/figures.py [--cpu]
"""

import argparse
import os
import random
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import indi_harness  # noqa: E402
from indi_harness import DEV, Monitor, Server, is_set, sim_state  # noqa: E402

TRAVEL_MS = 50
FILTERS = 8


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--moves", type=int, default=20)
    parser.add_argument("--idle", type=float, default=10.0, help="seconds of idle transfer counting")
    parser.add_argument("--cpu", action="store_true", help="also measure idle CPU over 30 s")
    args = parser.parse_args()
    why = indi_harness.missing_tools()
    if why:
        sys.exit(f"figures: {why}")

    work = tempfile.mkdtemp(prefix="tavo-indi-figures-")
    state = os.path.join(work, "state")
    server = Server(work, sim=f"serial=F1,filters={FILTERS},travel={TRAVEL_MS}", env={"TAVO_SIM_STATE": state})
    monitor = Monitor(server.port)
    try:
        server.connect()
        poll_ms = int(server.value(f"{DEV}.TAVO_TIMING.MOVING_POLL_MS"))
        idle_ms = int(server.value(f"{DEV}.POLLING_PERIOD.PERIOD_MS"))

        # Moves: from the setprop (and from Busy, the wheel having accepted) to Ok.
        rng = random.Random(7)
        position = 1
        from_setprop, from_busy = [], []
        for _ in range(args.moves):
            target = rng.choice([s for s in range(1, FILTERS + 1) if s != position])
            travel = ((target - position) % FILTERS) * TRAVEL_MS / 1000
            started = time.monotonic()
            server.set(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE={target}")
            busy = monitor.wait_for(is_set(DEV, "FILTER_SLOT", "Busy"), 10, started)
            ok = monitor.wait_for(lambda e: is_set(DEV, "FILTER_SLOT", "Ok")(e)
                                  and e[0].text.strip() == str(target), 10, started)
            if busy is None or ok is None:
                sys.exit(f"figures: move to {target} did not finish")
            from_setprop.append((ok[0] - started - travel) * 1000)
            from_busy.append((ok[0] - busy[0] - travel) * 1000)
            position = target
        print(f"moves: {args.moves}, travel {TRAVEL_MS} ms per slot, moving poll {poll_ms} ms")
        for name, values in (("indi_setprop to Ok", from_setprop), ("Busy to Ok", from_busy)):
            print(f"  {name}, minus travel: median {statistics.median(values):.1f} ms, "
                  f"max {max(values):.1f} ms (target <= {poll_ms + 20} ms)")

        # Idle: transfers counted by the wheel.
        time.sleep(2 * idle_ms / 1000)
        before, t0 = sim_state(state)["transfers"], time.monotonic()
        time.sleep(args.idle)
        after, t1 = sim_state(state)["transfers"], time.monotonic()
        rate = (after - before) / (t1 - t0)
        print(f"idle: {after - before} transfers in {t1 - t0:.1f} s = {rate:.2f}/s "
              f"(idle poll {idle_ms} ms: target {1000 / idle_ms:.2f}/s, one status read per poll)")

        if args.cpu:
            (pid,) = server.driver_pids()
            ticks = os.sysconf("SC_CLK_TCK")

            def cpu():
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                return (int(fields[11]) + int(fields[12])) / ticks

            c0, t0 = cpu(), time.monotonic()
            time.sleep(30)
            c1, t1 = cpu(), time.monotonic()
            print(f"idle CPU: {c1 - c0:.2f} s in {t1 - t0:.1f} s = {100 * (c1 - c0) / (t1 - t0):.3f}% "
                  f"of one core (target < 1%)")
        else:
            print("idle CPU: not measured (30 s; add --cpu)")
    finally:
        monitor.close()
        server.stop()


if __name__ == "__main__":
    main()
