"""tavo-alpaca as an astronomer's script meets it: through alpyca, ASCOM's own Python
client library, and nothing else (no HTTP of the test's own).

alpyca is unpacked into the build tree from its released source (TAVO_ALPYCA_DIR, put on
PYTHONPATH); the whole file is skipped, saying so, where it is absent. The server runs
on simulated wheels over loopback; discovery runs in network namespaces of the test's
own (root only), so that no request leaves this machine's loopback.
"""
import json
import os
import queue
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ALPYCA = os.environ.get("TAVO_ALPYCA_DIR", "")
if not ALPYCA or not Path(ALPYCA, "alpaca", "filterwheel.py").is_file():
    pytest.skip("alpyca is not available: "
                f"{os.environ.get('TAVO_ALPYCA_TARBALL', 'alpyca-3.1.2.tar.xz')} is absent "
                "(set TAVO_ALPYCA_TARBALL)", allow_module_level=True)
try:
    from alpaca import discovery, management
    from alpaca.exceptions import (ActionNotImplementedException, DriverException,
                                   InvalidOperationException, InvalidValueException,
                                   NotConnectedException, NotImplementedException)
    from alpaca.device import Device
    from alpaca.filterwheel import FilterWheel
except ImportError as missing:
    pytest.skip(f"alpyca is not available: {missing} (python3-requests, python3-ifaddr, "
                "python3-dateutil, python3-typing-extensions)", allow_module_level=True)

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "alpaca"))
from test_server import run  # noqa: E402,F401  (the fixture: servers as processes)

HERE = Path(__file__).resolve().parent
Device._client_id = 1  # this process's ClientID, apart from those of the clients below

# Three wheels: different slot counts, names and travel; the third jams on its second move.
WHEELS = {
    "A1": dict(filters=5, letter="B", names=["L", "R", "G", "B", "Ha"], travel=40),
    "B2": dict(filters=8, letter="F", names=[f"N{i}" for i in range(1, 9)], travel=250),
    "J3": dict(filters=7, letter="I", names=["U", "V", "Rc", "Ic", "Z", "Y", "OIII"], travel=60,
               jam=2),
}


def sim(serials=WHEELS):
    parts = []
    for serial in serials:
        w = WHEELS[serial]
        part = (f"serial={serial},filters={w['filters']},byte5={ord(w['letter'])},"
                f"filter-names.{w['letter']}={'/'.join(w['names'])},travel={w['travel']}")
        parts.append(part + (f",jam={w['jam']}" if "jam" in w else ""))
    return ";".join(parts)


@pytest.fixture
def server(run, tmp_path):
    """Starts a server (stopped at the end), each with a state folder of its own."""
    count = iter(range(100))

    def start(wheels=sim(), *args, **options):
        quiet = () if "--discovery-port" in args else ("--discovery-port", "0")
        return run(wheels, "--motion-timeout", "3000", *quiet, *args,
                   state=tmp_path / f"state{next(count)}", **options)

    return start


def numbers(address):
    """Device number by serial, from the management API."""
    return {d["DeviceName"].split()[-1]: d["DeviceNumber"]
            for d in management.configureddevices(address)}


def until(check, what, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        assert time.monotonic() < deadline, f"not {what} within {timeout} s"
        time.sleep(0.02)


def connect(wheel):
    wheel.Connect()
    until(lambda: not wheel.Connecting, "connected")
    assert wheel.Connected is True


def disconnect(wheel):
    wheel.Disconnect()
    until(lambda: not wheel.Connecting, "disconnected")
    assert wheel.Connected is False


def position(wheel):
    """Position, or the failure's number as alpyca raised it."""
    try:
        return wheel.Position
    except DriverException as failure:
        return f"failed {failure.number:#x}"


def arrive(wheel, slot, timeout=20):
    until(lambda: position(wheel) != -1, f"arrived at {slot}", timeout)
    assert position(wheel) == slot


def test_management(server):
    s = server()
    address = f"127.0.0.1:{s.port}"
    assert management.apiversions(address) == [1]
    about = management.description(address)
    assert about["ServerName"] and about["Manufacturer"] and about["ManufacturerVersion"]
    devices = management.configureddevices(address)
    assert sorted(d["DeviceName"].split()[-1] for d in devices) == sorted(WHEELS)
    assert {d["DeviceType"] for d in devices} == {"FilterWheel"}
    assert len({d["UniqueID"] for d in devices}) == len(WHEELS)
    assert sorted(d["DeviceNumber"] for d in devices) == list(range(len(WHEELS)))


@pytest.mark.parametrize("serial", sorted(WHEELS))
def test_every_member_of_each_wheel(server, serial):
    s = server()
    address = f"127.0.0.1:{s.port}"
    config = WHEELS[serial]
    wheel = FilterWheel(address, numbers(address)[serial])
    # Before connecting: what Alpaca lets a client read, and NotConnected for the rest.
    description = wheel.Description
    assert 0 < len(description) <= 64
    assert serial in wheel.Name
    assert wheel.InterfaceVersion == 3
    assert wheel.Connected is False and wheel.Connecting is False
    for member in ("Position", "Names", "FocusOffsets", "DeviceState"):
        with pytest.raises(NotConnectedException):
            getattr(wheel, member)
    with pytest.raises(NotConnectedException):
        wheel.Position = 1
    with pytest.raises(NotConnectedException):
        wheel.Action("Home")
    info = json.loads(wheel.Action("WheelInfo"))  # also while disconnected
    assert info["Serial"] == serial and info["Connected"] is False

    connect(wheel)
    assert wheel.Description == description  # the same once the wheel is open
    assert wheel.Names == config["names"]
    assert wheel.FocusOffsets == [0] * config["filters"]
    assert wheel.Position == 0
    assert wheel.DriverVersion.count(".") == 1 and wheel.DriverInfo
    assert wheel.SupportedActions == ["Home", "ClearError", "WheelInfo"]
    state = {item["Name"]: item["Value"] for item in wheel.DeviceState}
    assert state["Position"] == 0 and "TimeStamp" in state
    info = json.loads(wheel.Action("WheelInfo"))  # without Parameters, as alpyca sends it
    assert (info["FilterCount"], info["Letter"], info["Held"]) == (config["filters"], config["letter"], True)
    assert json.loads(wheel.Action("wheelinfo", "ignored"))["Serial"] == serial

    for bad in (config["filters"], -1, 65536):
        with pytest.raises(InvalidValueException):
            wheel.Position = bad
    for action in (("Park",), ("Park", "now")):
        with pytest.raises(ActionNotImplementedException):
            wheel.Action(*action)
    with pytest.raises(NotImplementedException):
        wheel.CommandBlind("x", False)
    with pytest.raises(NotImplementedException):
        wheel.CommandString("x", True)

    last = config["filters"] - 1
    wheel.Position = last
    if config["travel"] * last >= 1500:  # long enough to be seen moving on a busy machine
        assert wheel.Position == -1
        with pytest.raises(InvalidOperationException):
            wheel.Position = 0
    arrive(wheel, last)
    assert {i["Name"]: i["Value"] for i in wheel.DeviceState}["Position"] == last
    if "jam" in config:  # its second move jams: every read says so, until ClearError
        wheel.Position = 1
        until(lambda: position(wheel) != -1, "failed")
        assert position(wheel) == "failed 0x500"
        with pytest.raises(DriverException) as failure:
            wheel.Position
        assert serial in failure.value.message
        wheel.Action("ClearError")
        assert position(wheel) not in (-1, "failed 0x500")
    wheel.Action("Home")
    arrive(wheel, 0)

    disconnect(wheel)
    with pytest.raises(NotConnectedException):
        wheel.Position


class Client:
    """A client process of its own (client.py), with its own ClientID."""

    def __init__(self, address, number, client_id):
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "client.py"), address, str(number), str(client_id)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=os.environ)
        self.said = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.said.put(json.loads(line))
        self.said.put(None)

    def next(self, key, timeout=20):
        """The next thing it says with `key` (what it saw meanwhile is kept)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                what = self.said.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"the client said no {key} within {timeout} s: {self.seen}")
            assert what is not None, f"the client ended before saying {key}: {self.seen}"
            if "seen" in what:
                self.seen.append(what["seen"])
            if key in what:
                return what

    def until_seen(self, value, timeout=20):
        while value not in self.seen:
            self.next("seen", timeout)

    def tell(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


def test_eight_pollers_and_a_mover_see_one_truth(server):
    s = server(sim(["J3"]))
    address = f"127.0.0.1:{s.port}"
    mover = FilterWheel(address, 0)
    pollers = [Client(address, 0, 1000 + i) for i in range(8)]
    try:
        for p in pollers:
            assert p.next("connected")["connected"] is True
        connect(mover)
        mover.Position = 3
        arrive(mover, 3)
        for p in pollers:
            p.until_seen(3)
        mover.Position = 5  # its second move: it jams
        until(lambda: position(mover) == "failed 0x500", "the jam seen by the mover")
        for p in pollers:
            p.until_seen("failed 0x500")
            # Never a slot passed on the way: -1 while moving (or before the first
            # status), then where it stands.
            steps = [v for v in p.seen if v != -1]
            assert steps in ([0, 3, "failed 0x500"], [3, "failed 0x500"]), p.seen

        # One client's disconnect is its own: it reads NotConnected, the others go on.
        pollers[0].tell("disconnect")
        assert pollers[0].next("after") == {"connected": False, "after": "NotConnected"}
        for p in pollers:
            p.tell("stop")
        assert [p.next("stopped")["connected"] for p in pollers] == [False] + [True] * 7
        assert mover.Connected is True and position(mover) == "failed 0x500"
    finally:
        for p in pollers:
            p.close()


# ----- discovery, in network namespaces of the test's own ----------------------------

def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)


@pytest.fixture
def namespaces():
    made = []

    def make(name):
        name = f"tavo-alpyca-{os.getpid()}-{name}"
        ip("netns", "add", name)
        made.append(name)
        # Addresses usable at once: no duplicate detection on these private links.
        subprocess.run(["ip", "netns", "exec", name, "sysctl", "-qw",
                        "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0"],
                       check=True, timeout=30)
        ip("-n", name, "link", "set", "lo", "up")
        return name

    yield make
    for name in made:
        pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True,
                              text=True, timeout=30).stdout.split()
        for pid in pids:
            subprocess.run(["kill", "-9", pid], timeout=30)
        subprocess.run(["ip", "netns", "del", name], timeout=30)


SEARCH = """
import json, sys
from alpaca import discovery, management
discovery.port = int(sys.argv[1])
found = {"v4": discovery.search_ipv4(numquery=1, timeout=1),
         "v6": discovery.search_ipv6(numquery=1, timeout=1)}
found["devices"] = {a: [d["DeviceName"] for d in management.configureddevices(a)]
                    for a in found["v4"]}
print(json.dumps(found))
"""


def search(namespace, port=32227):
    """What alpyca's discovery finds from inside a namespace."""
    out = subprocess.run(["ip", "netns", "exec", namespace, sys.executable, "-c", SEARCH,
                          str(port)], capture_output=True, text=True, timeout=60,
                         env=os.environ)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


needs_root = pytest.mark.skipif(os.geteuid() != 0,
                                reason="network namespaces of the test's own need root")


@needs_root
def test_discovery_on_loopback(namespaces, server):  # (servers stop first)
    # The default set-up: a server for this machine only, and a program beside it.
    here = namespaces("here")
    inside = ("ip", "netns", "exec", here)
    s = server(sim(["A1"]), "--discovery-port", "32227", wrap=inside)
    v6 = server(sim(["B2"]), "--discovery-port", "32227", listen="[::1]:0", wrap=inside)
    found = search(here)
    assert found["v4"] == [f"127.0.0.1:{s.port}"], found
    assert found["devices"] == {f"127.0.0.1:{s.port}": ["TAVO filter wheel A1"]}
    # alpyca asks over link-local addresses only, and loopback has none: its IPv6
    # search finds nothing here. A datagram to ::1 is answered by the IPv6 server.
    assert found["v6"] == []
    ask = ("import socket; s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); "
           "s.settimeout(5); s.sendto(b'alpacadiscovery1', ('::1', 32227)); "
           "print(s.recvfrom(100)[0].decode())")
    reply = subprocess.run([*inside, sys.executable, "-c", ask], capture_output=True,
                           text=True, timeout=30)
    assert json.loads(reply.stdout) == {"AlpacaPort": v6.port}, reply


@needs_root
def test_discovery_across_a_link_and_not_beyond_loopback(namespaces, server):
    wheelhost, laptop = namespaces("wheelhost"), namespaces("laptop")
    ip("-n", wheelhost, "link", "add", "eth0", "type", "veth", "peer", "name", "eth0",
       "netns", laptop)
    for name, address in ((wheelhost, "192.0.2.1/24"), (laptop, "192.0.2.2/24")):
        ip("-n", name, "addr", "add", address, "dev", "eth0")
        ip("-n", name, "link", "set", "eth0", "up")
    inside = ("ip", "netns", "exec", wheelhost)
    # Served on the link, both stacks; a second server for the wheel host alone.
    wide = server(sim(["A1"]), "--discovery-port", "32227", listen="[::]:0", wrap=inside)
    server(sim(["B2"]), "--discovery-port", "32227", wrap=inside)
    found = search(laptop)
    assert found["v4"] == [f"192.0.2.1:{wide.port}"], found
    assert found["devices"] == {f"192.0.2.1:{wide.port}": ["TAVO filter wheel A1"]}
    assert len(found["v6"]) == 1 and found["v6"][0].startswith("[fe80:"), found
    assert found["v6"][0].endswith(f"]:{wide.port}"), found
