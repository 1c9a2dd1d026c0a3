"""An observatory on one machine: three hosts (wheelhost, imaging, laptop) in network
namespaces on one Linux bridge, which lives in a fourth namespace so that the root one is
left alone. IPv4 192.0.2.0/24 and IPv6 2001:db8::/64, on the bridge only: no route leads
anywhere else. Each host has its own /etc/hosts (/etc/netns/NAME/hosts).

The namespaces are named after this process (tavo<pid>-<host>), so that runs never meet,
and the leftovers of a run that was killed are removed by the next one. Everything a host
runs is killed by pid (`ip netns pids`) before its namespace is deleted: a namespace with
a live process would outlive `ip netns del`.
"""
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

HOSTS = {"wheelhost": 10, "imaging": 20, "laptop": 30}
NAMES = {"wheelhost": ["wheelhost.lan", "wheelhost", "wheelhost.local"],
         "imaging": ["imaging.lan", "imaging"], "laptop": ["laptop.lan", "laptop"]}
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def v4(host):
    return f"192.0.2.{HOSTS[host]}"


def v6(host):
    return f"2001:db8::{HOSTS[host]}"


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=10, check=check)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def wait_until(check, timeout, what, every=0.01):
    """Polls a condition until it holds (returns its value) or the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {timeout} s: {what}")
        time.sleep(every)


def kill_namespace(name):
    """Kills what runs in a namespace (bounded), then deletes it and its /etc/netns."""
    for _ in range(50):
        pids = [int(p) for p in ip("netns", "pids", name, check=False).stdout.split()]
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.02)
    ip("netns", "del", name, check=False)
    shutil.rmtree(f"/etc/netns/{name}", ignore_errors=True)


def remove_leftovers():
    """Namespaces of earlier runs whose process is gone (killed by a time-out)."""
    for line in ip("netns", "list", check=False).stdout.splitlines():
        match = re.match(r"(tavo(\d+)-\S+)", line)
        if match and not alive(int(match.group(2))):
            kill_namespace(match.group(1))


def in_namespace(name, function):
    """Runs a function on a thread that has entered the namespace: the sockets it makes
    stay in that namespace wherever they are used later."""
    result, error = [], []

    def run():
        try:
            fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), f"setns {name}")
            finally:
                os.close(fd)
            result.append(function())
        except BaseException as e:  # handed to the caller
            error.append(e)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if error:
        raise error[0]
    return result[0]


class Lab:
    def __init__(self, work):
        self.work = Path(work)
        self.work.mkdir(parents=True, exist_ok=True)
        tag = f"tavo{os.getpid()}"
        self.ns = {host: f"{tag}-{host}" for host in HOSTS}
        self.lan = f"{tag}-lan"
        self.procs = []
        self.delayed = None

    # -- building and tearing down -------------------------------------------------------

    def up(self):
        remove_leftovers()
        started = time.monotonic()
        try:
            self._build()
        except BaseException:
            self.down()
            raise
        self.build_seconds = time.monotonic() - started

    def _build(self):
        hosts_file = "127.0.0.1 localhost\n::1 localhost ip6-localhost\n"
        for host in HOSTS:
            names = " ".join(NAMES[host])
            hosts_file += f"{v4(host)} {names}\n{v6(host)} {names}\n"
        ip("netns", "add", self.lan)
        ip("-n", self.lan, "link", "add", "br0", "type", "bridge", "forward_delay", "0",
           "mcast_snooping", "0")
        ip("-n", self.lan, "link", "set", "br0", "up")
        for host, name in self.ns.items():
            ip("netns", "add", name)
            folder = Path(f"/etc/netns/{name}")
            folder.mkdir(parents=True, exist_ok=True)
            (folder / "hosts").write_text(hosts_file)
            self.sysctl(host, "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0")
            ip("-n", self.lan, "link", "add", host[:2], "type", "veth", "peer", "name", "eth0",
               "netns", name)
            ip("-n", self.lan, "link", "set", host[:2], "master", "br0", "up")
            ip("-n", name, "link", "set", "lo", "up")
            ip("-n", name, "addr", "add", f"{v4(host)}/24", "dev", "eth0")
            ip("-n", name, "addr", "add", f"{v6(host)}/64", "dev", "eth0", "nodad")
            ip("-n", name, "link", "set", "eth0", "up")
        # Every host's link-local address is there at once (no address detection).
        for host in HOSTS:
            wait_until(lambda: self.link_local(host), 5, f"{host}'s link-local address")
        self.wait_reachable("imaging", "wheelhost")

    def down(self):
        started = time.monotonic()
        for proc, _ in self.procs:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for name in [*self.ns.values(), self.lan]:
            kill_namespace(name)
        for proc, log in self.procs:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            log.close()
        self.procs = []
        self.teardown_seconds = time.monotonic() - started

    # -- running things in the hosts -----------------------------------------------------

    def sysctl(self, host, *settings):
        subprocess.run(["ip", "netns", "exec", self.ns[host], "sysctl", "-qw", *settings],
                       check=True, timeout=10)

    def exec(self, host, *args, timeout=30, env=None):
        return subprocess.run(["ip", "netns", "exec", self.ns[host], *args], capture_output=True,
                              text=True, timeout=timeout, env=env)

    def spawn(self, host, args, name, env=None):
        """Starts a program in a host under its own host name (a UTS namespace of its own),
        its output in the log NAME.log. Stopped with its process group by down()."""
        log = open(self.work / f"{name}.log", "ab")
        command = ["ip", "netns", "exec", self.ns[host], "unshare", "--uts", "sh", "-c",
                   'hostname "$0" && exec "$@"', host, *args]
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                env=env, start_new_session=True)
        self.procs.append((proc, log))
        return proc

    def log(self, name):
        return (self.work / f"{name}.log").read_text(errors="replace")

    def stop(self, proc, timeout=10):
        """Stops one program with SIGTERM; returns its exit status."""
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            return proc.wait(timeout=5)

    def socket(self, host, family=socket.AF_INET, kind=socket.SOCK_STREAM):
        return in_namespace(self.ns[host], lambda: socket.socket(family, kind))

    def connect(self, host, address, port, timeout=5):
        """A TCP connection made from a host."""
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        sock = self.socket(host, family)
        sock.settimeout(timeout)
        try:
            sock.connect((address, port))
        except BaseException:
            sock.close()
            raise
        return sock

    def ifindex(self, host, device="eth0"):
        return json.loads(ip("-j", "-n", self.ns[host], "link", "show", device).stdout)[0]["ifindex"]

    def link_local(self, host, device="eth0"):
        addresses = json.loads(ip("-j", "-n", self.ns[host], "addr", "show", device).stdout)
        for info in addresses[0].get("addr_info", []) if addresses else []:
            if info["family"] == "inet6" and info["local"].startswith("fe80:"):
                return info["local"]
        return None

    def established(self, host, port, peer=None):
        """TCP connections in the host with this local port, established (from one peer
        address, if given): read off /proc/net/tcp of a process in that namespace."""
        pids = ip("netns", "pids", self.ns[host]).stdout.split()
        if not pids:
            return 0
        count = 0
        for table in ("tcp", "tcp6"):
            try:
                lines = Path(f"/proc/{pids[0]}/net/{table}").read_text().splitlines()[1:]
            except FileNotFoundError:
                continue
            for line in lines:
                local, remote, state = line.split()[1:4]
                if state != "01" or int(local.rsplit(":", 1)[1], 16) != port:
                    continue
                if peer is None or _proc_address(remote.rsplit(":", 1)[0]) == peer:
                    count += 1
        return count

    # -- the network itself ----------------------------------------------------------------

    def partition(self, host, peer):
        """Drops every packet between the host and the peer, in the host's namespace."""
        rules = (f"table inet partition {{\n"
                 f" chain in {{ type filter hook input priority 0; ip saddr {v4(peer)} drop; "
                 f"ip6 saddr {v6(peer)} drop; }}\n"
                 f" chain out {{ type filter hook output priority 0; ip daddr {v4(peer)} drop; "
                 f"ip6 daddr {v6(peer)} drop; }}\n}}\n")
        out = subprocess.run(["ip", "netns", "exec", self.ns[host], "nft", "-f", "-"],
                             input=rules, text=True, capture_output=True, timeout=10)
        assert out.returncode == 0, out.stderr

    def heal(self, host):
        out = self.exec(host, "nft", "delete", "table", "inet", "partition", timeout=10)
        assert out.returncode == 0, out.stderr

    def delay(self, host, ms, jitter):
        """Puts ms ± jitter of delay each way on the host's link: its end of the bridge moves
        to a bridge of its own with tap A, which a hub joins through a wire filter to tap B
        on the shared bridge."""
        port = host[:2]
        sock = self.work / "vde"
        shutil.rmtree(sock, ignore_errors=True)
        for tap in ("tapa", "tapb"):
            ip("-n", self.lan, "tuntap", "add", tap, "mode", "tap")
            ip("-n", self.lan, "link", "set", tap, "up")
        ip("-n", self.lan, "link", "add", "br1", "type", "bridge", "forward_delay", "0")
        ip("-n", self.lan, "link", "set", "br1", "up")
        ip("-n", self.lan, "link", "set", port, "master", "br1")
        ip("-n", self.lan, "link", "set", "tapa", "master", "br1")
        ip("-n", self.lan, "link", "set", "tapb", "master", "br0")
        base = ["ip", "netns", "exec", self.lan, "sh", "-c"]
        # Both read commands on their standard input, and end when it ends.
        hub = self._run_logged(base + ['sleep infinity | exec vde_switch --hub --tap tapa --sock "$0"',
                                       str(sock)], "vde_switch")
        wait_until(lambda: (sock / "ctl").exists() or hub.poll() is not None, 5, "the hub's socket")
        assert hub.poll() is None, self.log("vde_switch")
        wire = self._run_logged(base + ['sleep infinity | exec wirefilter -v "$0" -d "$1"',
                                        f"{sock}:tap://tapb", f"{ms}+{jitter}"], "wirefilter")
        self.delayed = (host, [hub, wire])
        self.wait_reachable(host, "wheelhost" if host != "wheelhost" else "imaging")

    def _run_logged(self, args, name):
        log = open(self.work / f"{name}.log", "ab")
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                start_new_session=True)
        self.procs.append((proc, log))
        return proc

    def wait_reachable(self, host, peer, timeout=10):
        """Waits until a TCP handshake from the host reaches the peer (a refusal counts)."""
        def answered():
            try:
                self.connect(host, v4(peer), 9, timeout=0.5).close()
            except ConnectionRefusedError:
                pass
            except OSError:
                return False
            return True
        wait_until(answered, timeout, f"{peer} reachable from {host}")

    def undelay(self):
        host, procs = self.delayed
        for proc in procs:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=5)
        ip("-n", self.lan, "link", "set", host[:2], "master", "br0")
        for device in ("tapa", "tapb", "br1"):
            ip("-n", self.lan, "link", "del", device)
        self.delayed = None
        self.wait_reachable(host, "wheelhost" if host != "wheelhost" else "imaging")


def _proc_address(text):
    """An address as /proc/net/tcp writes it (host-order words, in hex)."""
    raw = bytes.fromhex(text)
    if len(raw) == 4:
        return socket.inet_ntop(socket.AF_INET, raw[::-1])
    words = b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))
    mapped = socket.inet_ntop(socket.AF_INET6, words)
    return mapped[7:] if mapped.startswith("::ffff:") else mapped
