"""Runs indiserver with indi_tavo_wheel on simulated wheels, on loopback only, and drives it
with indi_getprop, indi_setprop and indi_eval. A Monitor reads the INDI socket itself to
see states as they change (Busy) and the driver's messages.

The driver and the simulated libtavo.so come from the environment (set by CTest):
TAVO_INDI_DRIVER (the executable) and TAVO_SIM_LIB_DIR (the folder of the simulated
libtavo.so.1, put first on LD_LIBRARY_PATH).
"""

import os
import random
import signal
import socket
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

DEV = "TAVO Wheel"
DRIVER = os.environ.get("TAVO_INDI_DRIVER", "")
SIM_LIB_DIR = os.environ.get("TAVO_SIM_LIB_DIR", "")
TOOLS = ("indiserver", "indi_getprop", "indi_setprop", "indi_eval")


def missing_tools():
    """What keeps these tests from running here, or None."""
    if not DRIVER or not os.access(DRIVER, os.X_OK):
        return "TAVO_INDI_DRIVER does not name the driver"
    if not SIM_LIB_DIR or not os.path.exists(os.path.join(SIM_LIB_DIR, "libtavo.so.1")):
        return "TAVO_SIM_LIB_DIR does not hold the simulated libtavo.so.1"
    for tool in TOOLS:
        if not any(os.access(os.path.join(d, tool), os.X_OK)
                   for d in os.environ.get("PATH", "").split(os.pathsep)):
            return f"{tool} is not installed (Debian package indi-bin)"
    return None


def free_port():
    """A free loopback port below the kernel's ephemeral range: a port the kernel handed
    out (bind to 0) may be handed out again at once to an outgoing connection, such as a
    chaining indiserver's to its remote, which it makes before it listens."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(max(1024, low - 20000), low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free loopback port below the ephemeral range")


class Server:
    """One indiserver with its own port, local socket, HOME (so its own INDI config) and
    log; stopped with its whole process group."""

    def __init__(self, work, drivers=(DRIVER,), sim=None, env=None, fifo=False, name="a"):
        self.work = str(work)
        self.port = free_port()
        os.makedirs(self.work, exist_ok=True)
        self.fifo = os.path.join(self.work, f"{name}.fifo") if fifo else None
        self.env = dict(os.environ, HOME=self.work,
                        LD_LIBRARY_PATH=":".join(p for p in (SIM_LIB_DIR, os.environ.get("LD_LIBRARY_PATH")) if p))
        self.env.pop("INDICONFIG", None)
        self.env.pop("INDIDEV", None)
        if sim is not None:
            self.env["TAVO_SIM"] = sim
        self.env.update(env or {})
        args = ["indiserver", "-r", "0", "-v", "-p", str(self.port), "-u", os.path.join(self.work, f"{name}.sock")]
        if self.fifo:
            if os.path.exists(self.fifo):
                os.unlink(self.fifo)
            os.mkfifo(self.fifo)
            args += ["-f", self.fifo]
        self.log_path = os.path.join(self.work, f"indiserver-{name}.log")
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(args + list(drivers), env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log, start_new_session=True)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError(f"indiserver did not start: {self.log_text()}")
                time.sleep(0.05)
        if self.fifo:
            # Held open for writing so that indiserver never sees the FIFO's end.
            self.fifo_file = open(self.fifo, "w")

    def start_driver(self, device):
        self.fifo_file.write(f'start {DRIVER} -n "{device}"\n')
        self.fifo_file.flush()

    def log_text(self):
        self.log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def tool(self, *args, timeout=5):
        """Runs an INDI tool against this server; its own -t plus a margin bounds it."""
        name, *rest = args
        return subprocess.run([name, "-p", str(self.port), "-t", str(timeout), *rest], capture_output=True,
                              text=True, timeout=timeout + 5, env=self.env)

    def value(self, element, timeout=5):
        """The value of one element, "Dev.PROP.ELEM"; None when it is not defined."""
        out = self.tool("indi_getprop", "-1", element, timeout=timeout)
        return out.stdout.strip() if out.returncode == 0 else None

    def values(self, pattern, timeout=2):
        """Every element matching a "Dev.PROP.ELEM" pattern with wildcards, as
        {"Dev.PROP.ELEM": value} (indi_getprop waits the whole time-out for wildcards)."""
        out = self.tool("indi_getprop", pattern, timeout=timeout)
        return dict(line.partition("=")[::2] for line in out.stdout.splitlines() if "=" in line)

    def set(self, assignment):
        """Sets elements: "Dev.PROP.ELEM=value" (several joined by ';')."""
        out = self.tool("indi_setprop", assignment)
        assert out.returncode == 0, f"indi_setprop {assignment}: {out.stderr}"

    def wait(self, expression, timeout=10):
        """Waits until an indi_eval expression holds; True if it did."""
        return self.tool("indi_eval", "-w", expression, timeout=timeout).returncode == 0

    def wait_value(self, element, expected, timeout=5):
        """Waits until "Dev.PROP.ELEM" reads `expected` (indi_eval compares numbers only);
        True if it did."""
        deadline = time.monotonic() + timeout
        while True:
            if self.value(element) == expected:
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)

    def connect(self, dev=DEV, serial=None, expect_ok=True):
        assert self.wait(f'"{dev}.CONNECTION._STATE">=0', 10), f"{dev} defined no CONNECTION"
        if serial is not None:
            self.set(f"{dev}.TAVO_SERIAL.SERIAL={serial}")
        self.set(f"{dev}.CONNECTION.CONNECT=On")
        assert self.wait(f'abs("{dev}.CONNECTION._STATE"-2)==1', 15)  # Ok or Alert
        state_ok = self.wait(f'"{dev}.CONNECTION._STATE"==1', 1)
        if expect_ok:
            assert state_ok, f"{dev} did not connect: {self.log_text()[-2000:]}"
        return state_ok

    def move(self, slot, dev=DEV, timeout=10):
        """Selects a slot and waits until FILTER_SLOT is Ok there; True if it was."""
        self.set(f"{dev}.FILTER_SLOT.FILTER_SLOT_VALUE={slot}")
        return self.wait(f'"{dev}.FILTER_SLOT.FILTER_SLOT_VALUE"=={slot} && "{dev}.FILTER_SLOT._STATE"==1',
                         timeout)

    def driver_pids(self):
        out = subprocess.run(["pgrep", "-g", str(self.proc.pid), "-f", os.path.basename(DRIVER)],
                             capture_output=True, text=True, timeout=5)
        # indiserver's own command line may name the driver too.
        return [int(p) for p in out.stdout.split() if int(p) != self.proc.pid]

    def stop(self):
        if getattr(self, "fifo_file", None):
            try:
                self.fifo_file.close()
            except OSError:
                pass
            self.fifo_file = None
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # drivers left behind, if any
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
        self.log.close()


class Monitor:
    """A raw INDI client: records every vector and message the server sends, with the
    time it arrived."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.settimeout(0.2)
        self.sock.sendall(b'<getProperties version="1.7"/>\n')
        self.parser = ET.XMLPullParser(events=("end",))
        self.parser.feed("<stream>")
        self.records = []  # (time, element)
        self.lock = threading.Condition()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        depth_tags = {"message", "delProperty"}
        while self.running:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            now = time.monotonic()
            self.parser.feed(data.decode("utf-8", errors="replace"))
            for _, element in self.parser.read_events():
                if element.tag.endswith("Vector") or element.tag in depth_tags:
                    with self.lock:
                        self.records.append((now, element))
                        self.lock.notify_all()

    def send(self, xml):
        self.sock.sendall(xml.encode())

    def find(self, predicate, since=0.0):
        with self.lock:
            return [(t, e) for t, e in self.records if t >= since and predicate(e)]

    def wait_for(self, predicate, timeout=10, since=0.0):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for t, e in self.records:
                    if t >= since and predicate(e):
                        return t, e
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def messages(self, dev=DEV, since=0.0):
        return [e.get("message", "") for _, e in
                self.find(lambda e: e.tag == "message" and e.get("device") == dev, since)]

    def settle(self, quiet=1.0, timeout=10):
        """Waits until no property has been defined for `quiet` seconds: a driver defines
        some of its properties (the base class's joystick ones among them) after the ones
        a test waits for."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                last = max((t for t, e in self.records if e.tag.startswith("def")), default=0.0)
                now = time.monotonic()
                if now - last >= quiet or now >= deadline:
                    return now - last >= quiet
                self.lock.wait(min(quiet - (now - last), deadline - now))

    def definitions(self, dev):
        """{property: (type, permission, switch rule, sorted element names)} from def*Vector."""
        found = {}
        for _, e in self.find(lambda e: e.tag.startswith("def") and e.get("device") == dev):
            kind = e.tag[3:-len("Vector")]
            found[e.get("name")] = (kind, e.get("perm", "ro"), e.get("rule"),
                                    tuple(sorted(c.get("name") for c in e)))
        return found

    def close(self):
        self.running = False
        try:
            self.sock.close()
        except OSError:
            pass
        self.thread.join(2)


def is_set(dev, name, state=None):
    def predicate(e):
        return (e.tag.startswith("set") and e.get("device") == dev and e.get("name") == name
                and (state is None or e.get("state") == state))
    return predicate


def sim_state(folder, serial):
    """The simulated wheel's counters from TAVO_SIM_STATE's file (named by the wheel's
    serial number): transfers, moves, position."""
    # The wheel rewrites the file after every transfer: a read may catch it empty.
    for _ in range(100):
        with open(os.path.join(folder, f"{serial}.state")) as f:
            fields = f.read().split()
        if len(fields) > 3:
            return {"transfers": int(fields[1]), "moves": int(fields[2]), "position": int(fields[3])}
        time.sleep(0.01)
    raise RuntimeError(f"unreadable wheel state in {folder}")
