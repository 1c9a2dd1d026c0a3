"""Clients that act from one of the lab's hosts: Alpaca over HTTP, discovery over UDP, an
INDI watcher, and INDI's command-line tools. Their sockets are made inside the host's
namespace (netlab.in_namespace), so the test drives every host from one process."""
import http.client
import json
import socket
import sys
import time
from pathlib import Path

import netlab

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "indi"))
from indi_harness import DEV, Monitor  # noqa: E402

FW = "/api/v1/filterwheel"
DISCOVERY = b"alpacadiscovery1"


class Alpaca:
    """An Alpaca client on one kept-alive connection from a host; a connection found
    dead is replaced once per request, as clients do."""

    def __init__(self, lab, host, address, port=11111, host_header=None, timeout=5):
        self.lab, self.host, self.address, self.port = lab, host, address, port
        self.host_header = host_header
        self.timeout = timeout
        self.conn = None
        self.transaction = 0

    def _connection(self):
        if self.conn is None:
            lab, host = self.lab, self.host

            class FromHost(http.client.HTTPConnection):
                def connect(self):
                    self.sock = lab.connect(host, self.host, self.port, self.timeout)
                    self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            self.conn = FromHost(self.address, self.port, timeout=self.timeout)
        return self.conn

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def request(self, method, path, body=None, headers=None, retry=True):
        """(status, JSON or text)."""
        hdrs = dict(headers or {})
        if self.host_header:
            hdrs["Host"] = self.host_header
        if body is not None:
            hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
        reused = self.conn is not None
        try:
            conn = self._connection()
            conn.request(method, path, body=body, headers=hdrs)
            reply = conn.getresponse()
            data = reply.read().decode()
        except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
            self.close()
            if reused and retry:
                return self.request(method, path, body, headers, retry=False)
            raise
        except BaseException:
            self.close()
            raise
        if reply.getheader("Connection", "").lower() == "close":
            self.close()
        if reply.getheader("Content-Type", "") == "application/json":
            return reply.status, json.loads(data)
        return reply.status, data

    def value(self, path):
        self.transaction += 1
        status, doc = self.request("GET", f"{path}?ClientID=7&ClientTransactionID={self.transaction}")
        assert status == 200 and doc["ErrorNumber"] == 0, (path, status, doc)
        return doc["Value"]

    def put(self, path, body):
        # One client: its PUTs hold the wheel that its reads need.
        status, doc = self.request("PUT", path, f"ClientID=7&{body}" if body else "ClientID=7")
        assert status == 200 and doc["ErrorNumber"] == 0, (path, body, status, doc)
        return doc

    def connect_wheel(self, n=0):
        self.put(f"{FW}/{n}/connected", "Connected=true")

    def move(self, slot, n=0, timeout=10):
        """Moves to an Alpaca position and polls until it is there; the time of arrival
        as this client saw it."""
        self.put(f"{FW}/{n}/position", f"Position={slot}")
        return self.wait_position(slot, n, timeout)

    def wait_position(self, slot, n=0, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            position = self.value(f"{FW}/{n}/position")
            if position == slot:
                return time.monotonic()
            assert position == -1, f"stopped at {position}, not {slot}"
            assert time.monotonic() < deadline, f"not at {slot} within {timeout} s"


def discover(lab, host, address, payload=DISCOVERY, bind_device=None, bind_address=None, wait=1.0):
    """Sends one discovery request from a host; every (reply, sender, seconds) within
    the wait. A six-field IPv6 address tuple carries its interface."""
    family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
    sock = lab.socket(host, family, socket.SOCK_DGRAM)
    try:
        if family == socket.AF_INET:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        if bind_device:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, bind_device.encode())
        if bind_address:
            sock.bind((bind_address, 0))
        sent = time.monotonic()
        sock.sendto(payload, address)
        replies = []
        deadline = sent + wait
        while (left := deadline - time.monotonic()) > 0:
            sock.settimeout(left)
            try:
                data, sender = sock.recvfrom(512)
            except socket.timeout:
                break
            replies.append((json.loads(data), sender[0], time.monotonic() - sent))
        return replies
    finally:
        sock.close()


def watch(lab, host, port=7624):
    """An INDI client in a host that records what its indiserver sends."""
    return netlab.in_namespace(lab.ns[host], lambda: Monitor(port))


def slot_ok(slot):
    """A predicate: FILTER_SLOT set Ok at this slot."""
    def check(e):
        if e.tag != "setNumberVector" or e.get("device") != DEV or e.get("name") != "FILTER_SLOT":
            return False
        values = [float(n.text.strip()) for n in e if n.get("name") == "FILTER_SLOT_VALUE"]
        return e.get("state") == "Ok" and values == [float(slot)]
    return check


class IndiTools:
    """INDI's command-line clients, run in a host against its indiserver."""

    def __init__(self, lab, host, port=7624):
        self.lab, self.host, self.port = lab, host, port

    def tool(self, name, *args, timeout=5):
        return self.lab.exec(self.host, name, "-h", "127.0.0.1", "-p", str(self.port),
                             "-t", str(timeout), *args, timeout=timeout + 5)

    def set(self, assignment):
        out = self.tool("indi_setprop", assignment)
        assert out.returncode == 0, (assignment, out.stderr)

    def wait(self, expression, timeout=10):
        return self.tool("indi_eval", "-w", expression, timeout=timeout).returncode == 0

    def values(self, pattern=f"{DEV}.*.*", timeout=2):
        out = self.tool("indi_getprop", pattern, timeout=timeout)
        return dict(line.partition("=")[::2] for line in out.stdout.splitlines() if "=" in line)
