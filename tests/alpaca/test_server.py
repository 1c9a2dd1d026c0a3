"""tavo-alpaca as a process on simulated wheels, over loopback HTTP and UDP.

The server is linked to libtavo.so; LD_LIBRARY_PATH swaps in the simulated library,
and TAVO_SIM sets the wheels. Every server listens on 127.0.0.1 on a free port, which
it names on stderr, and is stopped with SIGTERM (it must exit 0).

With TAVO_ALPACA_UNDER_WINE set, the server is tavo-alpaca.exe under Wine, beside the
simulated tavo.dll (LD_LIBRARY_PATH is then unused), and both signals reach it as
Ctrl+C (tests/alpaca/wine_server.sh).
"""
import http.client
import json
import os
import queue
import random
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

BINARY = os.environ["TAVO_ALPACA"]
SIM_DIR = os.environ["TAVO_SIM_LIBRARY_DIR"]
UNDER_WINE = bool(os.environ.get("TAVO_ALPACA_UNDER_WINE"))
FW = "/api/v1/filterwheel"
NOT_IMPLEMENTED, INVALID_VALUE, NOT_CONNECTED, INVALID_OPERATION, DRIVER_ERROR = (
    0x400, 0x401, 0x407, 0x40B, 0x500)


class Server:
    def __init__(self, state, sim, *args, listen="127.0.0.1:0", wrap=()):
        # (UTF-8 in the environment and on the command line, also for Wine's conversions.)
        env = dict(os.environ, LD_LIBRARY_PATH=SIM_DIR, TAVO_SIM=sim, LC_ALL="C.UTF-8")
        env.pop("TAVO_SIM_STATE", None)
        self.proc = subprocess.Popen(
            [*wrap, BINARY, "--listen", listen, "--state", str(state), *args],
            env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
        self.lines = []
        self._new = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        # (Wine's first start in a prefix also starts its own services: give it longer.)
        serving = self.wait_line(r"serving (\d+) filter wheel\(s\) on http://"
                                 + re.escape(listen.rsplit(":", 1)[0]) + r":(\d+)",
                                 timeout=30 if UNDER_WINE else 10)
        self.wheel_count, self.port = int(serving.group(1)), int(serving.group(2))

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.rstrip("\n"))
            self._new.put(line)
        self._new.put(None)

    def wait_line(self, pattern, timeout=10):
        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            for line in self.lines[seen:]:
                match = re.search(pattern, line)
                if match:
                    return match
            seen = len(self.lines)
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line /{pattern}/ in {self.lines}")
            try:
                if self._new.get(timeout=left) is None and seen == len(self.lines):
                    raise AssertionError(f"server ended without /{pattern}/: {self.lines}")
            except queue.Empty:
                pass

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        try:
            hdrs = dict(headers or {})
            if body is not None:
                hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
            conn.request(method, path, body=body, headers=hdrs)
            reply = conn.getresponse()
            data = reply.read().decode()
            kind = reply.getheader("Content-Type", "")
            if kind == "application/json":
                return reply.status, json.loads(data)
            return reply.status, data
        finally:
            conn.close()

    def get(self, path, headers=None):
        status, doc = self.request("GET", path, headers=headers)
        assert status == 200, (path, doc)
        return doc

    def put(self, path, body=""):
        status, doc = self.request("PUT", path, body)
        assert status == 200, (path, body, doc)
        return doc

    def value(self, path):
        doc = self.get(path)
        assert doc["ErrorNumber"] == 0, doc
        return doc["Value"]

    def connect(self, n=0):
        assert self.put(f"{FW}/{n}/connected", "Connected=true")["ErrorNumber"] == 0

    def wait_position(self, n, timeout=5):
        """Reads Position until it is no longer -1; returns the last reply."""
        deadline = time.monotonic() + timeout
        while True:
            doc = self.get(f"{FW}/{n}/position")
            if doc["ErrorNumber"] != 0 or doc["Value"] != -1:
                return doc
            assert time.monotonic() < deadline, "still moving"
            time.sleep(0.02)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)
            raise AssertionError("server did not stop on a signal")
        self._reader.join(5)  # every line it wrote is in self.lines
        assert code == 0, (code, self.lines)


@pytest.fixture
def run(tmp_path):
    servers = []

    def start(sim="serial=W1,filters=7,travel=50", *args, state=None, **options):
        server = Server(state or tmp_path / "state", sim, *args, **options)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


def test_every_member_of_a_connected_wheel(run):
    s = run()
    assert s.value(f"{FW}/0/connected") is False
    before = s.value(f"{FW}/0/description")
    s.connect()
    checks = {
        "connected": lambda v: v is True,
        "connecting": lambda v: v is False,
        # Short enough for every client, and the same before the wheel is opened.
        "description": lambda v: 0 < len(v) <= 64 and v == before,
        "driverinfo": lambda v: isinstance(v, str) and v,
        "driverversion": lambda v: re.fullmatch(r"\d+\.\d+", v),
        "interfaceversion": lambda v: v == 3,
        "name": lambda v: "W1" in v,
        "supportedactions": lambda v: v == ["Home", "ClearError", "WheelInfo"],
        "names": lambda v: len(v) == 7 and all(isinstance(n, str) and n for n in v),
        "focusoffsets": lambda v: v == [0] * 7,
        "position": lambda v: v == 0,
        "devicestate": lambda v: v[0] == {"Name": "Position", "Value": 0}
        and v[1]["Name"] == "TimeStamp",
    }
    for member, check in checks.items():
        value = s.value(f"{FW}/0/{member}")
        assert check(value), (member, value)
    assert s.put(f"{FW}/0/action", "Action=x&Parameters=")["ErrorNumber"] == 0x40C
    for member, body in [("commandblind", "Command=x&Raw=false"),
                         ("commandbool", "Command=x&Raw=false"),
                         ("commandstring", "Command=x&Raw=false")]:
        assert s.put(f"{FW}/0/{member}", body)["ErrorNumber"] == NOT_IMPLEMENTED, member


def test_position_reads_minus_one_while_moving_then_the_target(run):
    s = run()
    s.connect()
    started = time.monotonic()
    assert s.put(f"{FW}/0/position", "Position=5")["ErrorNumber"] == 0
    assert time.monotonic() - started < 1.0
    assert s.value(f"{FW}/0/position") == -1
    assert s.put(f"{FW}/0/position", "Position=1")["ErrorNumber"] == INVALID_OPERATION
    assert s.wait_position(0)["Value"] == 5
    assert s.value(f"{FW}/0/devicestate")[0] == {"Name": "Position", "Value": 5}
    s.wait_line(r"filterwheel 0 .*arrived")


@pytest.mark.parametrize("body, status, error", [
    ("Position=7", 200, INVALID_VALUE),
    ("Position=-1", 200, INVALID_VALUE),
    ("Position=65536", 200, INVALID_VALUE),
    ("Position=99999999999", 200, INVALID_VALUE),
    ("Position=abc", 400, None),
    ("Position=1.5", 400, None),
    ("Position=", 400, None),
    ("pOSITION=2", 400, None),
])
def test_out_of_range_and_malformed_positions_move_nothing(run, body, status, error):
    s = run()
    s.connect()
    code, doc = s.request("PUT", f"{FW}/0/position", body)
    assert code == status, doc
    if error is None:
        assert isinstance(doc, str) and doc.strip()
    else:
        assert doc["ErrorNumber"] == error and doc["ErrorMessage"]
    assert s.value(f"{FW}/0/position") == 0
    assert not any("moving" in line for line in s.lines)


@pytest.mark.parametrize("connect, disconnect", [
    (("connected", "Connected=true"), ("connected", "Connected=false")),
    (("connect", ""), ("disconnect", "")),
])
def test_not_connected_after_disconnect_and_served_again_after_connect(run, connect, disconnect):
    s = run()
    for _ in range(2):
        assert s.put(f"{FW}/0/{connect[0]}", connect[1])["ErrorNumber"] == 0
        assert s.value(f"{FW}/0/connected") is True
        assert s.value(f"{FW}/0/position") == 0
        assert s.put(f"{FW}/0/{disconnect[0]}", disconnect[1])["ErrorNumber"] == 0
        assert s.value(f"{FW}/0/connected") is False
        assert s.value(f"{FW}/0/connecting") is False
        assert s.value(f"{FW}/0/name")  # readable while disconnected
        for member in ["position", "names", "focusoffsets", "devicestate"]:
            assert s.get(f"{FW}/0/{member}")["ErrorNumber"] == NOT_CONNECTED, member
        assert s.put(f"{FW}/0/position", "Position=2")["ErrorNumber"] == NOT_CONNECTED
    assert s.put(f"{FW}/0/{connect[0]}", connect[1])["ErrorNumber"] == 0
    assert s.put(f"{FW}/0/position", "Position=2")["ErrorNumber"] == 0
    assert s.wait_position(0)["Value"] == 2


def test_a_replugged_wheel_forgets_the_failure_of_the_move_it_was_lost_in(run, tmp_path):
    unplugged = tmp_path / "unplugged"
    s = run(f"serial=R1,filters=5,travel=400,absent-while={unplugged}")
    s.connect()
    assert s.put(f"{FW}/0/position", "Position=4")["ErrorNumber"] == 0
    unplugged.touch()  # lost during the move
    lost = s.wait_position(0)
    assert lost["ErrorNumber"] in (NOT_CONNECTED, DRIVER_ERROR), lost
    s.wait_line(r"filterwheel 0 .*: disconnected")
    unplugged.unlink()
    deadline = time.monotonic() + 20
    while True:  # until it is back and stands
        back = s.get(f"{FW}/0/position")
        if back["ErrorNumber"] != NOT_CONNECTED and back["Value"] != -1:
            break
        assert time.monotonic() < deadline, back
        time.sleep(0.05)
    # Before any new move: where it stands, not the failure of the lost move.
    assert back["ErrorNumber"] == 0 and 0 <= back["Value"] <= 4, back
    assert s.get(f"{FW}/0/devicestate")["ErrorNumber"] == 0


def test_jam_is_kept_for_every_client_until_the_next_move(run):
    s = run("serial=J1,filters=7,jam=1,travel=50", "--motion-timeout", "400")
    s.connect()
    assert s.put(f"{FW}/0/position", "Position=3")["ErrorNumber"] == 0
    failed = s.wait_position(0)
    assert failed["ErrorNumber"] == DRIVER_ERROR
    assert "J1" in failed["ErrorMessage"]
    s.wait_line(r"filterwheel 0 .*motion failed")
    for client in ("ClientID=1", "ClientID=2"):  # clients that connect after the jam
        assert s.put(f"{FW}/0/connected", f"{client}&Connected=true")["ErrorNumber"] == 0
    for client in ("ClientID=1", "ClientID=2", ""):
        again = s.get(f"{FW}/0/position?{client}")
        assert again["ErrorNumber"] == DRIVER_ERROR, (client, again)
        assert again["ErrorMessage"] == failed["ErrorMessage"]
        state = s.get(f"{FW}/0/devicestate?{client}")
        assert state["ErrorNumber"] == DRIVER_ERROR
        assert "Position" not in [item["Name"] for item in state["Value"]]
    assert s.put(f"{FW}/0/position", "Position=6")["ErrorNumber"] == 0
    arrived = s.wait_position(0)
    assert arrived["ErrorNumber"] == 0 and arrived["Value"] == 6  # the last slot
    assert s.get(f"{FW}/0/devicestate")["Value"][0] == {"Name": "Position", "Value": 6}


def test_mover_sees_every_jam_while_a_page_polls(run):
    """An imaging program (reading once a second) and the page (4 times a second) on one
    wheel: the program that ordered the move always reads the failure, even when the
    page read it first. Twenty trials, one wheel each, side by side."""
    trials = 20
    sim = ";".join(f"serial=J{i},jam=1,travel=20" for i in range(trials))
    s = run(sim, "--motion-timeout", "300")
    devices = [n for _, (n, _) in sorted(configured(s).items(), key=lambda kv: int(kv[0][1:]))]
    seen_by_page = [threading.Event() for _ in range(trials)]
    done = threading.Event()

    def page():  # as the page reads a wheel that another client holds: WheelInfo
        while not done.is_set():
            for trial, device in enumerate(devices):
                doc = s.put(f"{FW}/{device}/action", "ClientID=2&Action=WheelInfo")
                if json.loads(doc["Value"])["MotionFailure"]:
                    seen_by_page[trial].set()
            done.wait(0.25)

    results = [None] * trials

    def mover(trial):
        device = devices[trial]
        deadline = time.monotonic() + 20
        assert s.put(f"{FW}/{device}/connected", "ClientID=1&Connected=true")["ErrorNumber"] == 0
        assert s.put(f"{FW}/{device}/position", "ClientID=1&Position=4")["ErrorNumber"] == 0
        while True:  # the program's own pace
            time.sleep(1)
            doc = s.get(f"{FW}/{device}/position?ClientID=1")
            if doc["Value"] != -1 or doc["ErrorNumber"] != 0 or time.monotonic() > deadline:
                break
        # The page has read the failure by now, or reads it in its next poll.
        seen_by_page[trial].wait(max(0, deadline - time.monotonic()))
        again = s.get(f"{FW}/{device}/position?ClientID=1")
        results[trial] = (doc["ErrorNumber"], again["ErrorNumber"], seen_by_page[trial].is_set())

    poller = threading.Thread(target=page, daemon=True)
    poller.start()
    movers = [threading.Thread(target=mover, args=(t,), daemon=True) for t in range(trials)]
    try:
        for m in movers:
            m.start()
        for m in movers:
            m.join(30)
    finally:
        done.set()
        poller.join(5)
    assert results == [(DRIVER_ERROR, DRIVER_ERROR, True)] * trials, results


def configured(s):
    return {d["DeviceName"].split()[-1]: (d["DeviceNumber"], d["UniqueID"])
            for d in s.value("/management/v1/configureddevices")}


def test_two_wheels_keep_their_numbers_across_restarts_with_one_absent(run, tmp_path):
    first = run("serial=W1;serial=W2")
    before = configured(first)
    assert sorted(n for n, _ in before.values()) == [0, 1]
    first.stop()

    # W1 unplugged: W2 keeps its number and UniqueID, W1's number is not given away.
    alone = run("serial=W2")
    assert configured(alone) == {"W2": before["W2"]}
    w1 = before["W1"][0]
    assert alone.request("GET", f"{FW}/{w1}/connected")[0] == 400
    alone.stop()

    # Named on the command line, the absent W1 stays listed and is looked for.
    named = run("serial=W2", "--wheel", "W1", "--wheel", "W2")
    assert configured(named) == before
    doc = named.put(f"{FW}/{w1}/connected", "Connected=true")
    assert doc["ErrorNumber"] not in (0, NOT_CONNECTED) and "W1" in doc["ErrorMessage"]
    assert named.value(f"{FW}/{w1}/connecting") is False  # said why; not looked for
    assert named.get(f"{FW}/{w1}/position")["ErrorNumber"] == NOT_CONNECTED
    named.connect(before["W2"][0])
    assert named.value(f"{FW}/{before['W2'][0]}/position") == 0


def test_serial_number_beyond_the_bmp_is_one_wheel_by_its_utf8(run, tmp_path):
    # U+1F52D: four bytes of UTF-8, a surrogate pair where wchar_t is 16 bits (Windows).
    serial = "T\U0001F52D1"
    state = tmp_path / "wide"
    s = run(f"serial={serial},filters=5", "--wheel", serial, state=state)
    assert configured(s) == {serial: (0, configured(s)[serial][1])}
    s.connect()
    doc = json.loads(s.put(f"{FW}/0/action", "Action=WheelInfo&Parameters=")["Value"])
    assert doc["Serial"] == serial
    assert list(json.loads((state / "alpaca.json").read_text(encoding="utf-8"))["wheels"]) == [serial]


@pytest.mark.parametrize("sim, served, note", [
    ("no-serial", 1, False),
    ("no-serial;serial=W1", 1, True),
])
def test_wheel_without_serial_number_only_when_alone(run, sim, served, note):
    s = run(sim)
    assert s.wheel_count == served
    assert any("without a serial number" in line for line in s.lines) == note


def test_transaction_ids_names_and_origin_over_http(run):
    s = run()
    ids = []
    for method, path, body, echoed in [
        ("GET", f"{FW}/0/connected?ClientTransactionID=11", None, 11),
        ("GET", f"{FW}/0/connected?clienttransactionid=12&Extra=1", None, 12),
        ("PUT", f"{FW}/0/connected", "Connected=true&ClientTransactionID=13", 13),
        ("PUT", f"{FW}/0/connected", "Connected=true&clienttransactionid=14", 0),
        ("GET", "/management/apiversions?ClientTransactionID=15", None, 15),
    ]:
        status, doc = s.request(method, path, body)
        assert status == 200 and doc["ClientTransactionID"] == echoed, (path, body, doc)
        ids.append(doc["ServerTransactionID"])
    assert ids == list(range(ids[0], ids[0] + len(ids))) and ids[0] >= 1

    status, text = s.request("PUT", f"{FW}/0/position", "Position=2",
                             {"Origin": "http://attacker.example"})
    assert status == 403 and "refused" in text
    status, doc = s.request("PUT", f"{FW}/0/position", "Position=2",
                            {"Origin": f"http://127.0.0.1:{s.port}"})
    assert status == 200 and doc["ErrorNumber"] == 0
    s.wait_line(r"\b403\b", timeout=5)  # failed requests are logged

    for method, path, body, status in [
        ("GET", f"{FW}/0/connected?ClientTransactionID=-3", None, 400),
        ("GET", f"{FW}/0/connected?ClientID=4294967296", None, 400),
        ("PUT", f"{FW}/0/connected", "Connected=true&ClientID=%20", 400),
        ("GET", f"{FW}/0/Position", None, 400),
        ("GET", "/api/v1/telescope/0/position", None, 400),
        ("DELETE", f"{FW}/0/position", None, 405),
        ("GET", "/" + "x" * 20000, None, 414),
        ("PUT", f"{FW}/0/position", "Position=1&pad=" + "x" * 20000, 413),
    ]:
        assert s.request(method, path, body)[0] == status, path[:40]


def unused_udp_port():
    """A UDP port that no socket here holds, below the range the system takes ports for
    outgoing traffic from (so that none is given one of them meanwhile). The server
    shares a discovery port (SO_REUSEPORT) rather than failing to bind it: a port in use
    would split the datagrams to it between the two."""
    low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    taken = set()
    for table in ("udp", "udp6"):
        for line in Path(f"/proc/net/{table}").read_text().splitlines()[1:]:
            taken.add(int(line.split()[1].rsplit(":", 1)[1], 16))
    free = [p for p in range(max(1024, low - 8000), low) if p not in taken]
    return random.choice(free)


def test_discovery_answers_on_loopback(run):
    port = unused_udp_port()
    s = run("serial=W1", "--discovery-port", str(port))
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(5)
    try:
        client.sendto(b"alpacadiscovery1", ("127.0.0.1", port))
        reply, _ = client.recvfrom(512)
        assert json.loads(reply) == {"AlpacaPort": s.port}
        client.settimeout(0.5)
        client.sendto(b"alpacadiscovery2", ("127.0.0.1", port))
        with pytest.raises(socket.timeout):
            client.recvfrom(512)
    finally:
        client.close()


def test_settings_are_kept_and_edits_are_served(run, tmp_path):
    state = tmp_path / "kept"
    s = run("serial=W1,filters=5", state=state)
    ids = configured(s)
    s.connect()
    assert s.value(f"{FW}/0/names")[0] == "FilterA1"
    s.stop()
    path = state / "alpaca.json"
    settings = json.loads(path.read_text())
    settings["wheels"]["W1"].update(letter="C", focus_offsets=[5, -5])
    settings["location"] = "roof"
    path.write_text(json.dumps(settings))

    again = run("serial=W1,filters=5", state=state)
    assert configured(again) == ids
    assert again.value("/management/v1/description")["Location"] == "roof"
    again.connect()
    assert again.value(f"{FW}/0/focusoffsets") == [5, -5, 0, 0, 0]
    assert again.value(f"{FW}/0/names")[0] == "FilterC1"


def test_corrupt_settings_file_is_moved_aside(run, tmp_path):
    state = tmp_path / "corrupt"
    state.mkdir()
    (state / "alpaca.json").write_text("{ this is not json")
    s = run("serial=W1", state=state)
    assert sum("unusable" in line for line in s.lines) == 1
    aside = list(state.glob("alpaca.json.corrupt-*"))
    assert len(aside) == 1 and aside[0].read_text() == "{ this is not json"
    assert "W1" in json.loads((state / "alpaca.json").read_text())["wheels"]
    assert configured(s)["W1"][0] == 0


@pytest.mark.parametrize("args, code, words", [
    (["--bogus"], 2, "bogus"),
    (["--listen", "nonsense"], 2, "ADDRESS:PORT"),
    (["--listen", "127.0.0.1:70000"], 2, "ADDRESS:PORT"),
    (["--discovery-port", "70000"], 2, "discovery-port"),
    (["--wheel", ""], 2, "serial"),
    (["--version"], 0, "tavo-alpaca 1."),
    (["--help"], 0, "--listen"),
])
def test_command_line(args, code, words, tmp_path):
    done = subprocess.run([BINARY, "--state", str(tmp_path), *args], capture_output=True,
                          text=True, timeout=30 if UNDER_WINE else 10,
                          env=dict(os.environ, LD_LIBRARY_PATH=SIM_DIR, TAVO_SIM=""))
    assert done.returncode == code, done
    assert words in done.stdout + done.stderr


def test_sigint_stops_cleanly(run):
    s = run()
    s.connect()
    s.stop(signal.SIGINT)
    asked = "Ctrl+C" if UNDER_WINE else "SIGINT"
    assert any(f"stopping on {asked}" in line for line in s.lines), s.lines


def test_page_settings_and_actions_apply_at_once(run, tmp_path):
    state = tmp_path / "page"
    s = run("serial=W1,filters=5,travel=50;serial=W2,filters=5,jam=1,travel=50",
            "--motion-timeout", "400", state=state)
    numbers = {serial: n for serial, (n, _) in configured(s).items()}
    w1, w2 = numbers["W1"], numbers["W2"]
    settings = f"/setup/v1/filterwheel/{w1}/settings"
    # Described while disconnected: one offset per slot.
    status, doc = s.request("GET", settings)
    assert (status, doc) == (200, {"DeviceNumber": w1, "Letter": "auto", "FocusOffsets": [0] * 5})
    status, doc = s.request("PUT", settings, f"DeviceNumber={w2}&Letter=Q")
    assert status == 400 and set(doc["errors"]) == {"DeviceNumber", "Letter"}, doc

    status, doc = s.request("PUT", settings, "Letter=C&FocusOffsets=5,-5,0,0,1&DeviceNumber=7")
    assert status == 200 and doc == {"ok": True, "DeviceNumber": 7, "Letter": "C",
                                     "FocusOffsets": [5, -5, 0, 0, 1]}, doc
    assert configured(s)["W1"][0] == 7
    assert s.request("GET", f"{FW}/{w1}/connected")[0] == 400
    s.connect(7)
    assert s.value(f"{FW}/7/names")[0] == "FilterC1"
    assert s.value(f"{FW}/7/focusoffsets") == [5, -5, 0, 0, 1]
    kept = json.loads((state / "alpaca.json").read_text())["wheels"]["W1"]
    assert kept["device_number"] == 7 and kept["letter"] == "C"
    assert s.request("GET", "/setup/v1/filterwheel/7/setup")[0] == 200

    # Home, and a jam kept for every viewer until ClearError.
    assert s.put(f"{FW}/7/position", "Position=3")["ErrorNumber"] == 0
    assert s.wait_position(7)["Value"] == 3
    assert s.put(f"{FW}/7/action", "Action=Home&Parameters=")["ErrorNumber"] == 0
    assert s.value(f"{FW}/7/position") == -1
    assert s.wait_position(7)["Value"] == 0
    s.connect(w2)
    assert s.put(f"{FW}/{w2}/position", "Position=3")["ErrorNumber"] == 0
    assert s.wait_position(w2)["ErrorNumber"] == DRIVER_ERROR

    def info():
        return json.loads(s.put(f"{FW}/{w2}/action", "Action=WheelInfo&Parameters=")["Value"])
    assert info()["Serial"] == "W2" and "W2" in info()["MotionFailure"]
    assert info()["Status"]["Position"] == 2  # jammed one slot into the move
    assert s.put(f"{FW}/{w2}/action", "Action=ClearError&Parameters=")["ErrorNumber"] == 0
    assert info()["MotionFailure"] is None
    s.stop()
    again = run("serial=W1,filters=5;serial=W2,filters=5", state=state)
    assert configured(again)["W1"][0] == 7
    # A device number alone, as an API client may send it: saved, the rest kept.
    status, doc = again.request("PUT", "/setup/v1/filterwheel/7/settings", "DeviceNumber=9")
    assert status == 200 and (doc["DeviceNumber"], doc["Letter"]) == (9, "C"), doc
    assert configured(again)["W1"][0] == 9
    kept = json.loads((state / "alpaca.json").read_text())["wheels"]["W1"]
    assert (kept["device_number"], kept["letter"]) == (9, "C")


def test_connected_is_held_per_client_and_the_page_releases_all(run):
    s = run()
    for client in ("ClientID=1&", "ClientID=2&", ""):
        assert s.put(f"{FW}/0/connected", client + "Connected=true")["ErrorNumber"] == 0
    assert s.put(f"{FW}/0/connected", "ClientID=1&Connected=false")["ErrorNumber"] == 0
    assert s.put(f"{FW}/0/disconnect", "")["ErrorNumber"] == 0  # client 0
    assert s.value(f"{FW}/0/connected?ClientID=2") is True  # client 2 still holds it
    assert s.value(f"{FW}/0/position?ClientID=2") == 0
    # The clients that let go read their own connection, and get NotConnected.
    for client in ("ClientID=1", "", "clientid=2"):
        assert s.value(f"{FW}/0/connected?{client}") is False, client
        assert s.get(f"{FW}/0/position?{client}")["ErrorNumber"] == NOT_CONNECTED, client
    assert s.put(f"{FW}/0/disconnect", "ClientID=2")["ErrorNumber"] == 0
    assert s.value(f"{FW}/0/connected?ClientID=2") is False

    for client in ("ClientID=5&", "ClientID=6&"):
        assert s.put(f"{FW}/0/connected", client + "Connected=true")["ErrorNumber"] == 0
    status, doc = s.request("PUT", "/setup/v1/filterwheel/0/disconnect", "")
    assert status == 200 and doc["ErrorNumber"] == 0, doc
    assert s.value(f"{FW}/0/connected?ClientID=5") is False
    assert s.put(f"{FW}/0/connected", "ClientID=6&Connected=true")["ErrorNumber"] == 0
    assert s.put(f"{FW}/0/connected", "ClientID=6&Connected=false")["ErrorNumber"] == 0
    info = json.loads(s.put(f"{FW}/0/action", "Action=WheelInfo")["Value"])
    assert (info["Connected"], info["Holders"]) == (False, 0)  # 5 lost its hold to the page


def test_wheel_listed_but_not_openable_is_not_looked_for(run):
    s = run("serial=L1,refuse-open")
    for member, body in (("connected", "Connected=true"), ("connect", "")):
        doc = s.put(f"{FW}/0/{member}", body)
        assert doc["ErrorNumber"] == DRIVER_ERROR, doc
        assert "udev" in doc["ErrorMessage"] and "L1" in doc["ErrorMessage"]
        assert s.value(f"{FW}/0/connecting") is False
        assert s.value(f"{FW}/0/connected") is False


def udp_ports(pid):
    """The local UDP ports of the sockets that process `pid` holds."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("udp", "udp6"):
        for line in Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]:
            fields = line.split()
            if fields[9] in inodes:
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


@pytest.mark.skipif(UNDER_WINE or os.geteuid() != 0,
                    reason="a network namespace of its own needs root on Linux")
def test_discovery_is_on_beyond_loopback_and_on_loopback(run):
    # Beyond loopback only inside a network namespace of the test's own (no interface
    # there but its own loopback, which stays down).
    wide = run("serial=W1", listen="0.0.0.0:0", wrap=("unshare", "--net"))
    wide.wait_line(r"serving .*, discovery on UDP port 32227$")
    assert 32227 in udp_ports(wide.proc.pid)
    local = run("serial=W1")
    local.wait_line(r"serving .*, discovery on UDP port 32227$")
    assert 32227 in udp_ports(local.proc.pid)
    off = run("serial=W1", "--discovery-port", "0")
    off.wait_line(r"serving .*, no discovery$")
    assert udp_ports(off.proc.pid) == set()


def test_unwritable_state_folder_is_reported_and_unique_id_kept(run, tmp_path):
    # A folder under a plain file cannot be made, by root neither.
    (tmp_path / "plain").write_text("not a folder")
    state = tmp_path / "plain" / "state"
    ids = []
    for _ in range(2):
        s = run("serial=W1", state=state)
        s.wait_line(r"settings: cannot write .*plain.*: .*; device numbers and settings will not be kept")
        ids.append(configured(s)["W1"][1])
        status, page = s.request("GET", "/setup")
        assert status == 200 and "will not be kept" in page
        status, doc = s.request("PUT", "/setup/v1/filterwheel/0/settings", "Letter=C")
        assert status == 500 and "plain" in doc["errors"]["settings"], doc
        assert s.request("GET", "/setup/v1/filterwheel/0/settings")[1]["Letter"] == "auto"
        s.stop()
    assert ids[0] == ids[1] and re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-.*", ids[0])
    # The same wheel served from a writable folder has that UniqueID too.
    assert configured(run("serial=W1", state=tmp_path / "good"))["W1"][1] == ids[0]


def test_settings_save_refused_by_a_folder_at_the_temporary_name(run, tmp_path):
    state = tmp_path / "tmpdir"
    s = run("serial=W1,filters=5", state=state)
    before = (state / "alpaca.json").read_text()
    (state / "alpaca.json.tmp").mkdir()
    (state / "alpaca.json.tmp" / "inside").write_text("x")
    status, doc = s.request("PUT", "/setup/v1/filterwheel/0/settings", "Letter=C&DeviceNumber=4")
    assert status == 500 and "alpaca.json.tmp" in doc["errors"]["settings"], doc
    assert (state / "alpaca.json").read_text() == before
    assert configured(s)["W1"][0] == 0  # nothing served changed
    assert s.request("GET", "/setup/v1/filterwheel/0/settings")[1]["Letter"] == "auto"


def test_browser_reads_through_foreign_names_are_refused(run):
    s = run("serial=W1", "--allow-host", "wheels.example.org")
    for host, status in (("rebound.example", 403), ("wheelhost.lan", 200),
                         ("observatory", 200), ("wheels.example.org", 200)):
        headers = {"Host": f"{host}:{s.port}", "Sec-Fetch-Mode": "cors"}
        got, body = s.request("GET", "/management/v1/configureddevices", headers=headers)
        assert got == status, (host, body)
        if status == 403:
            assert "W1" not in body and "--allow-host" in body
    # No browser: any name.
    status, _ = s.request("GET", "/management/v1/configureddevices",
                          headers={"Host": "rebound.example"})
    assert status == 200


def test_repeated_log_lines_are_folded(run):
    s = run()
    for i in range(30):  # a client polling a wheel that is not connected
        doc = s.get(f"{FW}/0/position?ClientID=3&ClientTransactionID={i + 1}")
        assert doc["ErrorNumber"] == NOT_CONNECTED
    s.request("GET", "/no/such/page")
    s.wait_line(r"GET /no/such/page -> 404")
    polled = [line for line in s.lines if "GET /api/v1/filterwheel/0/position" in line]
    assert len(polled) == 2, polled
    assert re.search(r"\(repeated 29 times in \d+ s\)$", polled[1]), polled
