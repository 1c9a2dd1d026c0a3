#!/usr/bin/env python3
"""tavo-alpaca beside a bare cpp-httplib endpoint, GET position under wrk, and a polling
client's latency while a crowd of idle and slow connections is held open.

Three measurements, printed as markdown tables:
1. wrk, 64 connections: tavo-alpaca with one simulated wheel and the bare cpp-httplib
   endpoint answering a constant JSON document of the same size, alternated `--rounds`
   times: requests/s, p99, their ratio, errors, and the HID transfers per second the
   server made (counted by a preloaded library) beside its idle rate.
2. The crowd: 1,000 idle keep-alive connections (50 from each of 127.0.0.2-21) and 64
   senders of a byte every 3 s (127.0.0.30) held open while a client on 127.0.0.1 polls
   GET position for `--seconds`: its median and largest latency, and polls that failed.
3. Memory: the server's peak RSS over its idle RSS while 32 connections at a time send
   endless chunked bodies without a form Content-Type, then headers of 8,000 fields of
   8 KB each.
Loopback only. `--seconds 2 --rounds 1` is the short CI run. Exit status 1 when a wrk run
had errors; times are reported, not judged.
"""
import argparse
import http.client
import json
import os
import re
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def pinned(cpus):
    """A preexec_fn that keeps the child on `cpus` (None: where it would run anyway)."""
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


def split_cpus(cpu_list, threads):
    """The servers' CPUs and the load's: `cpu_list` ("0,1" or "0-1"), or by default the first
    `threads` of this process's when at least twice as many are left for the load; else
    both unpinned (a small machine shares its cores)."""
    mine = sorted(os.sched_getaffinity(0))
    if cpu_list == "none":
        return None, None
    if cpu_list:
        chosen = set()
        for part in cpu_list.split(","):
            low, _, high = part.partition("-")
            chosen.update(range(int(low), int(high or low) + 1))
        rest = set(mine) - chosen
        return chosen, (rest or None)
    if len(mine) < 3 * threads:
        return None, None
    return set(mine[:threads]), set(mine[threads:])


def start(command, env, pattern, cpus=None):
    proc = subprocess.Popen(command, env=env, stderr=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, text=True, preexec_fn=pinned(cpus))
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


def wrk(port, path, seconds, connections, cpus=None):
    out = subprocess.run(
        ["wrk", "-t", "4", "-c", str(connections), "-d", f"{seconds}s", "--latency",
         "--timeout", "5s", f"http://127.0.0.1:{port}{path}"],
        capture_output=True, text=True, timeout=seconds + 30, preexec_fn=pinned(cpus)).stdout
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


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def raise_own_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, 4096), hard), hard))


def open_crowd(port, stop, idle, slow):
    """1,000 idle connections and 64 slow senders (each reconnecting when cut); the first
    connection that fails ends it."""
    for i in range(1000):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10,
                                        source_address=(f"127.0.0.{2 + i // 50}", 0))
        idle.append(sock)
    request = b"GET /api/v1/filterwheel/0/position HTTP/1.1\r\nHost: h\r\n\r\n"

    def sender():
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=10,
                                              source_address=("127.0.0.30", 0)) as sock:
                    for byte in request[:-1]:
                        sock.send(bytes([byte]))
                        if stop.wait(3):
                            return
            except OSError:
                if stop.wait(0.1):
                    return
    for _ in range(64):
        t = threading.Thread(target=sender, daemon=True)
        t.start()
        slow.append(t)


def poll(port, seconds):
    """GET position over one keep-alive connection for `seconds`: latencies (ms), failures."""
    times, failures = [], 0
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        started = time.perf_counter()
        try:
            conn.request("GET", "/api/v1/filterwheel/0/position")
            reply = conn.getresponse()
            reply.read()
            if reply.status != 200:
                failures += 1
            times.append((time.perf_counter() - started) * 1e3)
        except OSError:
            failures += 1
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        time.sleep(0.01)
    conn.close()
    return times, failures


def crowd(port, seconds):
    stop, idle, slow = threading.Event(), [], []
    try:
        open_crowd(port, stop, idle, slow)
        times, failures = poll(port, seconds)
    except OSError as error:
        return None, None, f"crowd refused after {len(idle)} connections: {error!r}"
    finally:
        stop.set()
        for t in slow:
            t.join(5)
        for sock in idle:
            sock.close()
    if not times:
        return None, None, f"{failures} polls failed"
    return statistics.median(times), max(times), f"{failures} failed of {len(times) + failures}"


# What each connection of the crowd at the connection limit sends and then holds,
# unfinished: (name, bytes).
POSITION_PUT = b"PUT /api/v1/filterwheel/0/position HTTP/1.1\r\nHost: h\r\n"
CHUNKED = POSITION_PUT + b"Transfer-Encoding: chunked\r\n\r\n"
MEMORY_SHAPES = [
    ("a header of 7 KB, unfinished",
     b"GET /api/v1/filterwheel/0/position HTTP/1.1\r\nHost: h\r\nX-F: " + b"f" * 7000),
    ("a body of 15 of its 16 KB",
     POSITION_PUT + b"Content-Length: 16000\r\n\r\n" + b"x" * 15000),
    ("a chunked body of 15 KB, unfinished",
     CHUNKED + b"".join(b"3e8\r\n" + b"x" * 1000 + b"\r\n" for _ in range(15))),
    ("a chunked body of 8 KB and a chunk extension of 7 KB, unfinished",
     CHUNKED + b"".join(b"3e8\r\n" + b"x" * 1000 + b"\r\n" for _ in range(8))
     + b"5;x=" + b"e" * 7000),
    ("a reader that reads nothing: 200 pipelined GETs",
     b"GET /api/v1/filterwheel/0/names HTTP/1.1\r\nHost: h\r\n\r\n" * 200),
]


def memory_at_the_limit(port, pid, connections=2048, addresses=32):
    """For each shape, `connections` connections from `addresses` loopback addresses
    each send it and hold still: the server's RSS over idle (KiB) at its peak, and how far
    over idle it is, and after how long, once they have gone (within 10 s)."""
    idle = status_kib(pid, "VmRSS")
    rows = []
    for name, data in MEMORY_SHAPES:
        socks, peak, lock = [], idle, threading.Lock()

        def open_some(n):
            source = (f"127.0.0.{40 + n % addresses}", 0)
            for _ in range(connections // 16):
                try:
                    sock = socket.create_connection(("127.0.0.1", port), timeout=5,
                                                    source_address=source)
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    sock.sendall(data)
                except OSError:
                    continue
                with lock:
                    socks.append(sock)
        openers = [threading.Thread(target=open_some, args=(n,)) for n in range(16)]
        for t in openers:
            t.start()
        while any(t.is_alive() for t in openers):
            peak = max(peak, status_kib(pid, "VmRSS"))
            time.sleep(0.01)
        held_until = time.monotonic() + 1  # (within the header and body deadlines)
        while time.monotonic() < held_until:
            peak = max(peak, status_kib(pid, "VmRSS"))
            time.sleep(0.01)
        held = len(socks)
        for sock in socks:
            sock.close()
        gone = time.monotonic()
        after = status_kib(pid, "VmRSS")
        while after - idle > 2048 and time.monotonic() - gone < 10:
            time.sleep(0.1)
            after = status_kib(pid, "VmRSS")
        rows.append((name, held, peak - idle, after - idle, time.monotonic() - gone))
        time.sleep(1)  # the lingering connections end before the next shape
    return idle, rows


def start_server(a, tmp, env, index, cpus=None):
    state = os.path.join(tmp, f"state{index}")
    server, port = start([a.server, "--listen", "127.0.0.1:0", "--state", state,
                          "--keep-alive", "60", "--threads", str(a.threads)], env,
                         r"on http://127\.0\.0\.1:(\d+)", cpus)
    request(port, "PUT", "/api/v1/filterwheel/0/connected", "Connected=true")
    body = request(port, "GET", "/api/v1/filterwheel/0/position")
    assert json.loads(body)["ErrorNumber"] == 0, body
    return server, port, body


def end(proc):
    if proc:
        proc.terminate()
        proc.wait(timeout=10)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--server", required=True)
    p.add_argument("--baseline", required=True)
    p.add_argument("--counter", required=True, help="the transfer-counting preload library")
    p.add_argument("--sim", required=True, help="folder of the simulated libtavo.so.1")
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--threads", type=int, default=2, help="tavo-alpaca's --threads")
    p.add_argument("--memory-only", action="store_true",
                   help="only the memory figures at the connection limit")
    p.add_argument("--cpus", default="",
                   help="CPUs both servers run on, e.g. 0,1 (default: as many as --threads, "
                   "when three times as many are there; 'none': unpinned)")
    a = p.parse_args()
    server_cpus, load_cpus = split_cpus(a.cpus, a.threads)
    if load_cpus:
        os.sched_setaffinity(0, load_cpus)  # the crowd's and the poller's threads too
    raise_own_file_limit()
    path = "/api/v1/filterwheel/0/position"
    rows, errors_seen = [], 0

    with tempfile.TemporaryDirectory() as tmp:
        count_file = os.path.join(tmp, "transfers")
        env = dict(os.environ, LD_LIBRARY_PATH=a.sim, TAVO_SIM="serial=B1",
                   LD_PRELOAD=a.counter, TAVO_TRANSFER_COUNT_FILE=count_file)
        server = baseline = None
        if a.memory_only:
            try:
                server, port, _ = start_server(a, tmp, env, 1, server_cpus)
                time.sleep(1)
                print_memory(*memory_at_the_limit(port, server.pid))
            finally:
                end(server)
            return 0
        try:
            server, port, body = start_server(a, tmp, env, 0, server_cpus)
            baseline, base_port = start([a.baseline, str(len(body))], dict(os.environ),
                                        r"on http://127\.0\.0\.1:(\d+)", server_cpus)
            assert len(request(base_port, "GET", path)) == len(body)
            time.sleep(1)
            idle_start, t0 = transfers(count_file), time.monotonic()
            time.sleep(min(a.seconds, 5))
            idle_rate = (transfers(count_file) - idle_start) / (time.monotonic() - t0)
            for _ in range(a.rounds):
                busy_start, t0 = transfers(count_file), time.monotonic()
                rate, p99, errors = wrk(port, path, a.seconds, a.connections, load_cpus)
                busy_rate = (transfers(count_file) - busy_start) / (time.monotonic() - t0)
                base_rate, base_p99, base_errors = wrk(base_port, path, a.seconds,
                                                       a.connections, load_cpus)
                rows.append((rate, p99, errors, busy_rate, base_rate, base_p99, base_errors))
                errors_seen += errors + base_errors
            crowd_ours = crowd(port, a.seconds)
            crowd_base = crowd(base_port, a.seconds)
            end(server)
            server = None
            # A fresh server for the memory figures: its idle RSS is its own.
            server, port, _ = start_server(a, tmp, env, 1, server_cpus)
            time.sleep(1)
            memory = memory_at_the_limit(port, server.pid)
        finally:
            end(server)
            end(baseline)

    print(f"GET position, {a.connections} connections, {a.seconds} s each, "
          f"{len(body)}-byte replies, wrk on loopback, {a.rounds} alternations, "
          f"tavo-alpaca on {a.threads} threads, the baseline on 16, "
          + (f"both servers on CPUs {sorted(server_cpus)}, wrk on the other "
             f"{len(load_cpus or ())}\n" if server_cpus else "nothing pinned\n"))
    print("| round | tavo-alpaca req/s | p99 ms | errors | bare cpp-httplib req/s | p99 ms "
          "| errors | ratio | HID transfers/s (idle) |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for i, (rate, p99, errors, busy, base_rate, base_p99, base_errors) in enumerate(rows, 1):
        print(f"| {i} | {rate:.0f} | {p99:.2f} | {errors} | {base_rate:.0f} | {base_p99:.2f} "
              f"| {base_errors} | {rate / base_rate:.2f} | {busy:.2f} ({idle_rate:.2f}) |")
    print(f"\nA client polling GET position for {a.seconds} s beside 1,000 idle keep-alive "
          "connections and 64 one-byte-every-3-s senders:\n")
    print("| server | median ms | max ms | polls |")
    print("|---|---:|---:|---|")
    for name, (median, largest, note) in [("tavo-alpaca", crowd_ours),
                                          ("bare cpp-httplib", crowd_base)]:
        shown = (f"{median:.2f} | {largest:.2f}" if median is not None else "- | -")
        print(f"| {name} | {shown} | {note} |")
    print_memory(*memory)
    return 1 if errors_seen else 0


def print_memory(idle_kib, rows):
    print(f"\ntavo-alpaca's RSS over idle ({idle_kib} KiB) at the connection limit, each "
          "connection holding what it sent:\n")
    print("| each connection sends | held | peak KiB over idle | KiB over idle after | after s |")
    print("|---|---:|---:|---:|---:|")
    for name, held, peak, after, seconds in rows:
        print(f"| {name} | {held} | {peak} | {after} | {seconds:.1f} |")


if __name__ == "__main__":
    sys.exit(main())
