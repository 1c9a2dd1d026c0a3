#!/usr/bin/env python3
"""GET position under wrk: tavo-alpaca with one simulated wheel beside a bare
cpp-httplib endpoint answering a constant JSON document of the same size.

Prints a markdown table: requests/s and p99 latency of both, their ratio, errors, and
the HID transfers per second the server made during the run (counted by a preloaded
library) beside its rate when idle. Loopback only. `--seconds 2` is the short CI run.
Exit status 1 when a run had errors; times are reported, not judged.
"""
import argparse
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def start(command, env, pattern):
    proc = subprocess.Popen(command, env=env, stderr=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, text=True)
    found = {}
    ready = threading.Event()

    def read():
        for line in proc.stderr:
            match = re.search(pattern, line)
            if match and not ready.is_set():
                found["port"] = int(match.group(1))
                ready.set()
        ready.set()
    threading.Thread(target=read, daemon=True).start()
    if not ready.wait(10) or "port" not in found:
        proc.kill()
        sys.exit(f"{command[0]} did not start")
    return proc, found["port"]


def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
    conn.request(method, path, body=body, headers=headers)
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    return data


def wrk(port, path, seconds, connections):
    out = subprocess.run(
        ["wrk", "-t", "4", "-c", str(connections), "-d", f"{seconds}s", "--latency",
         "--timeout", "5s", f"http://127.0.0.1:{port}{path}"],
        capture_output=True, text=True, timeout=seconds + 30).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    value, unit = re.search(r"\s99%\s+([\d.]+)(us|ms|s)\b", out).groups()
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors += int(non2xx.group(1)) if non2xx else 0
    return rate, float(value) * UNITS[unit], errors


def transfers(path):
    try:
        with open(path) as f:
            return int(f.read().strip() or 0)
    except FileNotFoundError:
        return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--server", required=True)
    p.add_argument("--baseline", required=True)
    p.add_argument("--counter", required=True, help="the transfer-counting preload library")
    p.add_argument("--sim", required=True, help="folder of the simulated libtavo.so.1")
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--connections", type=int, default=64)
    a = p.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        count_file = os.path.join(tmp, "transfers")
        env = dict(os.environ, LD_LIBRARY_PATH=a.sim, TAVO_SIM="serial=B1",
                   LD_PRELOAD=a.counter, TAVO_TRANSFER_COUNT_FILE=count_file)
        server, port = start([a.server, "--listen", "127.0.0.1:0", "--state", tmp], env,
                             r"on http://127\.0\.0\.1:(\d+)")
        baseline = None
        try:
            path = "/api/v1/filterwheel/0/position"
            request(port, "PUT", "/api/v1/filterwheel/0/connected", "Connected=true")
            body = request(port, "GET", path)
            assert json.loads(body)["ErrorNumber"] == 0, body
            time.sleep(1)

            idle_start, t0 = transfers(count_file), time.monotonic()
            time.sleep(a.seconds)
            idle_rate = (transfers(count_file) - idle_start) / (time.monotonic() - t0)

            busy_start, t0 = transfers(count_file), time.monotonic()
            rate, p99, errors = wrk(port, path, a.seconds, a.connections)
            busy_rate = (transfers(count_file) - busy_start) / (time.monotonic() - t0)

            baseline, base_port = start([a.baseline, str(len(body))], dict(os.environ),
                                        r"on http://127\.0\.0\.1:(\d+)")
            assert len(request(base_port, "GET", path)) == len(body)
            base_rate, base_p99, base_errors = wrk(base_port, path, a.seconds, a.connections)
        finally:
            server.terminate()
            server.wait(timeout=10)
            if baseline:
                baseline.terminate()
                baseline.wait(timeout=10)

    ratio = rate / base_rate
    print(f"GET position, {a.connections} connections, {a.seconds} s each, "
          f"{len(body)}-byte replies, wrk on loopback\n")
    print("| server | requests/s | p99 ms | errors | HID transfers/s |")
    print("|---|---:|---:|---:|---:|")
    print(f"| tavo-alpaca, one simulated wheel | {rate:.0f} | {p99:.2f} | {errors} | "
          f"{busy_rate:.2f} (idle: {idle_rate:.2f}) |")
    print(f"| bare cpp-httplib, constant JSON | {base_rate:.0f} | {base_p99:.2f} | "
          f"{base_errors} | - |")
    print(f"\nratio of requests/s: {ratio:.2f} (target >= 0.5); "
          f"transfers/s under load vs idle: {busy_rate:.2f} vs {idle_rate:.2f}")
    return 1 if errors or base_errors else 0


if __name__ == "__main__":
    sys.exit(main())
