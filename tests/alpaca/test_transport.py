"""tavo-alpaca's HTTP transport over raw loopback sockets: its limits, strict HTTP/1.1,
pipelining, deadlines, its listening addresses and one server per port.

The crowd test (name with "crowd") holds a thousand connections and is run apart (label
soak). Every wait here is on a condition, bounded in time.
"""
import os
import re
import resource
import socket
import subprocess
import threading
import time

import pytest

from test_server import BINARY, FW, SIM_DIR, UNDER_WINE, Server

POSITION = f"{FW}/0/position"


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    """One server for the table of requests, none of which changes what it serves."""
    s = Server(tmp_path_factory.mktemp("shared"), "serial=T1,filters=5,travel=0")
    yield s
    s.stop()


@pytest.fixture
def server(tmp_path):
    started = []

    def start(*args):
        s = Server(tmp_path / "state", "serial=T1,filters=5,travel=0", *args)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def connect(port, source="127.0.0.1", host="127.0.0.1", timeout=10):
    sock = socket.create_connection((host, port), timeout=timeout, source_address=(source, 0))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def get(path, extra=""):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode()


def read_replies(sock, count=None, limit=10):
    """Replies read until `count` of them (or the peer closes): [(status, headers, body)],
    and whether the connection was closed."""
    data, replies, closed = b"", [], False
    deadline = time.monotonic() + limit
    while count is None or len(replies) < count:
        while True:  # every complete reply in what has come
            head, sep, rest = data.partition(b"\r\n\r\n")
            if not sep:
                break
            lines = head.decode("latin-1").split("\r\n")
            headers = {k.strip().lower(): v.strip()
                       for k, _, v in (line.partition(":") for line in lines[1:])}
            length = int(headers.get("content-length", "0"))
            if len(rest) < length:
                break
            replies.append((int(lines[0].split()[1]), headers, rest[:length].decode()))
            data = rest[length:]
        if count is not None and len(replies) >= count:
            break
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            closed = True
            break
        data += chunk
    return replies, closed


def exchange(port, raw, count=None):
    sock = connect(port)
    try:
        sock.sendall(raw)
        return read_replies(sock, count=count)
    finally:
        sock.close()


FIELDS = "".join(f"X-Field-{i}: {i}\r\n" for i in range(63))  # with Host: 64 fields
CHUNKED = f"PUT {POSITION} HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n".encode()


@pytest.mark.parametrize("raw, status, words", [
    # Bounds: the header's bytes, its field count (64 is fine), the body's bytes
    (get(POSITION, "X-Big: " + "b" * 9000 + "\r\n"), 431, "header larger"),
    (get(POSITION, FIELDS), 200, ""),
    (get(POSITION, FIELDS + "X-One-More: 1\r\n"), 431, "header fields"),
    (("GET /" + "x" * 9000 + " HTTP/1.1\r\nHost: h\r\n\r\n").encode(), 414, "request line"),
    (f"PUT {POSITION} HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n".encode()
     + b"".join(b"1000\r\n" + b"x" * 4096 + b"\r\n" for _ in range(5)) + b"0\r\n\r\n",
     413, "body larger"),
    (f"PUT {POSITION} HTTP/1.1\r\nHost: h\r\nContent-Length: 20000\r\n\r\n".encode()
     + b"x" * 20000, 413, "body larger"),
    # Framing: one Content-Length only, not beside Transfer-Encoding; chunked alone known
    (f"PUT {POSITION} HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nContent-Length: 10\r\n"
     "\r\nPosition=1".encode(), 400, "Content-Length"),
    (f"PUT {POSITION} HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nContent-Length: 5\r\n"
     "\r\nPosition=1".encode(), 400, "Content-Length"),
    (f"PUT {POSITION} HTTP/1.1\r\nHost: h\r\nContent-Length: 10, 10\r\n\r\nPosition=1"
     .encode(), 400, "Content-Length"),
    (f"PUT {POSITION} HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n"
     "Transfer-Encoding: chunked\r\n\r\na\r\nPosition=1\r\n0\r\n\r\n".encode(), 400, "bad Transfer-Encoding"),
    (f"PUT {POSITION} HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
     "Content-Length: 10\r\n\r\na\r\nPosition=1\r\n0\r\n\r\n".encode(), 400, "bad Content-Length"),
    (f"PUT {POSITION} HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n".encode(),
     501, "Transfer-Encoding"),
    (f"PUT {POSITION} HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
     "0\r\n\r\n".encode(), 501, "Transfer-Encoding"),
    (b"GET / HTTP/1.1\r\nHost: h\r\nBad Field\r\n\r\n", 400, "malformed"),
    # The path's percent escapes are decoded before the request layer sees it
    (get(f"{FW}/0/pos%69tion"), 200, ""),
    # A chunked form within the limit reaches the request layer
    (f"PUT {POSITION} HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded"
     "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nPosit\r\n5\r\nion=3\r\n0\r\n\r\n".encode(),
     200, ""),
    # Host: exactly one in HTTP/1.1; HTTP/1.0 may leave it out
    (f"GET {POSITION} HTTP/1.1\r\n\r\n".encode(), 400, "no Host"),
    (f"GET {POSITION} HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n".encode(), 400, "one Host"),
    (f"GET {POSITION} HTTP/1.0\r\n\r\n".encode(), 200, ""),
    # One empty line before the request line is no request
    (b"\r\n" + get(POSITION), 200, ""),
    # A chunk's extensions and the trailer: bounded and answered, never cut without a word
    (CHUNKED + b"5;x=" + b"e" * 2000 + b"\r\nPosit\r\n0\r\n\r\n", 400, "chunk extension"),
    (CHUNKED + b"5;x=" + b"e" * 30000 + b"\r\nPosit\r\n0\r\n\r\n", 431, "chunk header"),
    (CHUNKED + b"0\r\nX-Trailer: " + b"t" * 9000 + b"\r\n\r\n", 431, "trailer fields larger"),
    (CHUNKED + b"0\r\nX-Trailer: " + b"t" * 30000 + b"\r\n\r\n", 431, "trailer section"),
    (CHUNKED + b"0\r\n" + FIELDS.encode() + b"\r\n", 431, "header and trailer fields"),
], ids=["header-bytes", "64-fields", "65-fields", "request-line", "chunked-body",
        "body-length", "two-lengths-equal", "two-lengths", "length-list", "length-then-te",
        "te-then-length", "te-unknown", "te-not-only-chunked", "bad-field", "escaped-path",
        "chunked-form", "no-host", "two-hosts", "http10-no-host", "leading-crlf",
        "chunk-extension", "chunk-extension-huge", "trailer-bytes", "trailer-huge",
        "trailer-fields"])
def test_bounds_and_framing(shared, raw, status, words):
    s = shared
    # (a refusal is read to the close, which must follow it)
    replies, closed = exchange(s.port, raw, count=1 if status == 200 else None)
    assert replies and replies[0][0] == status, (replies, closed)
    assert len(replies) == 1
    if status != 200:
        # A plain-text reason, then the connection closed.
        assert replies[0][1]["content-type"].startswith("text/plain")
        assert words in replies[0][2] and closed, replies
        assert s.proc.poll() is None


def test_head_is_answered_as_get_without_a_body(shared):
    sock = connect(shared.port)
    try:
        sock.sendall(f"HEAD {POSITION} HTTP/1.1\r\nHost: h\r\n\r\n".encode() + get(POSITION))
        data = b""
        deadline = time.monotonic() + 10
        while data.count(b"\r\n\r\n") < 2 or not data.endswith(b"}"):
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = sock.recv(65536)
            assert chunk, data
            data += chunk
    finally:
        sock.close()
    head, rest = data.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200"), head
    length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
    assert length > 0 and rest.startswith(b"HTTP/1.1 200"), data  # no body after the HEAD's
    assert len(rest.split(b"\r\n\r\n", 1)[1]) == length  # the GET's body is as long


def test_a_spent_memory_budget_is_answered_with_503(server):
    """200 connections each holding 15 KB of a 16 KB body want more than the server lets
    unfinished requests hold: the ones past it get 503 at once, the others their 408 when
    the body's time is up, and the server serves on."""
    s = server()
    held = (f"PUT {POSITION} HTTP/1.1\r\nHost: h\r\nContent-Length: 16000\r\n\r\n".encode()
            + b"x" * 15000)
    socks = [connect(s.port, source=f"127.0.0.{2 + i // 50}") for i in range(200)]
    try:
        for sock in socks:
            sock.sendall(held)
        statuses = []
        for sock in socks:
            replies, closed = read_replies(sock, count=1, limit=15)
            statuses.append(replies[0][0] if replies else None)
            if statuses[-1] == 503:
                assert "busy" in replies[0][2]
    finally:
        for sock in socks:
            sock.close()
    assert set(statuses) == {503, 408}, statuses
    sock = connect(s.port)
    sock.sendall(get(POSITION))
    assert read_replies(sock, count=1)[0][0][0] == 200
    sock.close()


def test_pipelined_requests_are_answered_in_order(server):
    s = server()
    sock = connect(s.port)
    try:
        # A pair where the second depends on the first, then reads, all in one write
        form = "Connected=true&ClientTransactionID=1"
        sock.sendall((f"PUT {FW}/0/connected HTTP/1.1\r\nHost: h\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\n"
                      f"Content-Length: {len(form)}\r\n\r\n{form}").encode()
                     + b"".join(get(f"{FW}/0/connected?ClientTransactionID={i}")
                                for i in range(2, 12)))
        replies, closed = read_replies(sock, count=11)
        assert not closed and len(replies) == 11
        assert [r[0] for r in replies] == [200] * 11
        ids = [int(re.search(r'"ClientTransactionID":(\d+)', r[2]).group(1)) for r in replies]
        assert ids == list(range(1, 12))
        assert all('"Value":true' in r[2] for r in replies[1:])
        # The connection is still good for more, and a request split across writes
        sock.sendall(get(POSITION)[:10])
        sock.sendall(get(POSITION)[10:])
        assert read_replies(sock, count=1)[0][0][0] == 200
    finally:
        sock.close()


def test_header_deadline_runs_from_the_first_byte(server):
    """A header trickled in a byte every 0.5 s is cut at the deadline with 408, although
    no gap between bytes comes near it; at its 5 s, not at the 10 s of keep-alive that
    was running when the first byte came."""
    s = server()
    sock = connect(s.port)
    header = get(POSITION, "X-Pad: " + "p" * 100 + "\r\n")
    got = []
    started = time.monotonic()

    def reader():
        got.append(read_replies(sock, count=1, limit=30))
        got.append(time.monotonic() - started)

    thread = threading.Thread(target=reader)
    thread.start()
    sent = 0
    try:
        while thread.is_alive() and sent < len(header) - 1 and time.monotonic() - started < 30:
            sock.send(header[sent:sent + 1])
            sent += 1
            thread.join(0.5)
    except OSError:
        pass  # closed by the server meanwhile
    thread.join(30)
    sock.close()
    (replies, _), elapsed = got
    assert replies and replies[0][0] == 408, (replies, sent)
    assert "not received in time" in replies[0][2], replies
    assert sent < len(header) - 1  # cut before the header was complete
    assert 4.5 < elapsed < 8, elapsed


def test_idle_connection_is_closed_after_keep_alive(server):
    s = server("--keep-alive", "1")
    quiet, used = connect(s.port), connect(s.port)
    try:
        used.sendall(get(POSITION))
        assert read_replies(used, count=1)[0][0][0] == 200
        answered = time.monotonic()
        for sock in (quiet, used):  # neither needs a byte more to be closed
            replies, closed = read_replies(sock, limit=15)
            assert closed and not replies
        # after its own second, not the 5 s of the header and reply deadlines before it
        assert time.monotonic() - answered < 4
    finally:
        quiet.close()
        used.close()


def test_replies_larger_than_the_socket_takes_at_once_arrive_whole(server):
    """Pipelined requests for 5 MB of replies to a client with a small receive buffer:
    more than the socket's send buffer holds, so replies are cut short by a full buffer
    and finished later; every one arrives whole and in order."""
    s = server()
    files = {path: s.request("GET", path)[1] for path in ("/app.js", "/style.css")}
    assert all(len(body) > 4000 for body in files.values())
    order = [path for _ in range(150) for path in files]
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", s.port))
    try:
        sock.sendall(b"".join(get(path) for path in order))
        replies, closed = read_replies(sock, count=len(order), limit=60)
        assert not closed and [r[0] for r in replies] == [200] * len(order)
        assert all(r[2] == files[path] for r, path in zip(replies, order))
    finally:
        sock.close()


def run_binary(tmp_path, *args, timeout=30):
    return subprocess.run([BINARY, "--state", str(tmp_path / "other"), *args],
                          capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, LD_LIBRARY_PATH=SIM_DIR, TAVO_SIM=""))


def test_second_server_on_a_taken_port_exits_1_with_the_message(server, tmp_path):
    s = server()
    done = run_binary(tmp_path, "--listen", f"127.0.0.1:{s.port}")
    assert done.returncode == 1, done
    assert (f"tavo-alpaca: cannot listen on 127.0.0.1:{s.port}: address in use "
            "(is another tavo-alpaca running?)") in done.stderr
    assert s.value("/management/apiversions") == [1]  # the first one serves on


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def test_several_addresses_are_served_and_reported(server):
    other = "::1" if ipv6_loopback() else "127.0.0.2"
    s = server("--listen", f"[{other}]:0" if ":" in other else f"{other}:0")
    line = next(line for line in s.lines if "serving" in line)
    urls = re.findall(r"http://(\[[^\]]+\]|[\d.]+):(\d+)", line)
    assert len(urls) == 2 and urls[0] == ("127.0.0.1", str(s.port)), line
    host, port = urls[1][0].strip("[]"), int(urls[1][1])
    assert host == other
    with socket.create_connection((host, port), timeout=10) as sock:
        sock.sendall(get(POSITION))
        assert read_replies(sock, count=1)[0][0][0] == 200


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback here")
def test_any_ipv6_address_serves_both_stacks(tmp_path):
    # (The server takes a free port and names it: no port is chosen for it.)
    proc = subprocess.Popen([BINARY, "--state", str(tmp_path), "--listen", "[::]:0",
                             "--discovery-port", "0"],
                            env=dict(os.environ, LD_LIBRARY_PATH=SIM_DIR, TAVO_SIM="serial=T1"),
                            stderr=subprocess.PIPE, text=True)
    try:
        line = ""
        while "serving" not in line:
            line = proc.stderr.readline()
            assert line, "the server ended"
        port = int(re.search(r"http://\[::\]:(\d+)", line).group(1))
        for host in ("127.0.0.1", "::1"):
            with socket.create_connection((host, port), timeout=10) as sock:
                sock.sendall(get("/management/apiversions") + get("/api/v9/" + host))
                replies = read_replies(sock, count=2)[0]
                assert [r[0] for r in replies] == [200, 400], host
    finally:
        proc.terminate()
        rest = proc.communicate(timeout=30)[1]
    assert proc.returncode == 0
    # The refused requests logged by the client's own address (IPv4 not as ::ffff:...)
    assert "tavo-alpaca: 127.0.0.1 GET /api/v9/127.0.0.1 -> 400" in rest, rest
    assert "tavo-alpaca: ::1 GET /api/v9/::1 -> 400" in rest, rest


def test_a_crowd_of_idle_and_slow_connections_leaves_a_poller_served(server):
    """1,000 idle keep-alive connections (50 from each of 127.0.0.2-21), 64 senders of a
    byte every 3 s from 127.0.0.30 (whose 65th connection is served: loopback peers are
    left to the total cap), and a client polling from 127.0.0.1 meanwhile: every poll is
    answered, and every slow sender is cut with 408. Then the total cap: the connections
    past 2,048 are refused, and logged with the addresses refused."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # The server starts with the usual 1,024 descriptors and must raise its own limit.
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
    try:
        s = server("--keep-alive", "120")
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
    idle, slow = [], []
    try:
        for i in range(1000):
            idle.append(connect(s.port, source=f"127.0.0.{2 + i // 50}"))
        for _ in range(64):
            slow.append(connect(s.port, source="127.0.0.30"))
        # The 65th from that address is served: every local program is a loopback
        # address, and one holding 64 connections must not lock the others out.
        extra = connect(s.port, source="127.0.0.30")
        extra.sendall(get(POSITION))
        assert read_replies(extra, count=1)[0][0][0] == 200
        extra.close()

        results = {}

        def trickle(n, sock):
            header = get(POSITION)
            reader = []
            t = threading.Thread(target=lambda: reader.append(read_replies(sock, 1, 30)))
            t.start()
            sent = 0
            try:
                while t.is_alive() and sent < len(header) - 1:
                    sock.send(header[sent:sent + 1])
                    sent += 1
                    t.join(3)
            except OSError:
                pass
            t.join(30)
            results[n] = reader[0][0][0][0] if reader and reader[0][0] else None

        senders = [threading.Thread(target=trickle, args=(n, sock)) for n, sock in
                   enumerate(slow)]
        for t in senders:
            t.start()
        polls, failures = 0, []
        poller = connect(s.port)
        deadline = time.monotonic() + 8  # past the slow senders' header deadline
        try:
            while time.monotonic() < deadline:
                poller.sendall(get(POSITION))
                replies, closed = read_replies(poller, count=1, limit=5)
                if closed or not replies or replies[0][0] != 200:
                    failures.append((replies, closed))
                    break
                polls += 1
        finally:
            poller.close()
        for t in senders:
            t.join(40)
        print(f"\ncrowd: {polls} polls answered beside 1,000 idle and 64 slow connections")
        assert not failures and polls > 0, failures
        assert sorted(results.values(), key=str) == [408] * 64, results
        # The idle ones are still open and served
        for sock in idle[::100]:
            sock.sendall(get(POSITION))
            assert read_replies(sock, count=1)[0][0][0] == 200

        # Up to the total cap (the slow ones were cut): the next are closed at once, and
        # the first refusal is logged at once with its address.
        while len(idle) < 2048:
            idle.append(connect(s.port, source=f"127.0.1.{len(idle) // 200}"))
        for _ in range(3):
            extra = connect(s.port, source="127.0.2.1")
            replies, closed = read_replies(extra, limit=10)
            extra.close()
            assert closed and not replies
        s.wait_line(r"refused 1 connection\(s\) over the limits .* from 127\.0\.[12]\.\d+ \(1\)$")
    finally:
        for sock in idle + slow:
            sock.close()
