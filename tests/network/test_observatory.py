"""Wheels used from other machines: a wheel host (tavo-alpaca and indiserver with
indi_tavo_wheel, on simulated wheels), an imaging computer (Alpaca clients, an indiserver
chaining the wheel host's device) and a laptop (a browser on the page), each in a network
namespace of its own on one bridge (netlab.py). Run as root; the scenarios run in order on
one network, and the figures are written to TAVO_NETWORK_FIGURES."""
import json
import os
import socket
import statistics
import subprocess
import threading
import time
from pathlib import Path

import pytest

import netlab
from clients import FW, Alpaca, IndiTools, discover, slot_ok, watch
from netlab import v4, v6, wait_until

ALPACA = os.environ.get("TAVO_ALPACA", "")
DRIVER = os.environ.get("TAVO_INDI_DRIVER", "")
SIM_DIR = os.environ.get("TAVO_SIM_LIBRARY_DIR", "")
HERE = Path(__file__).resolve().parent
FILTERS = 7
SIM = f"serial=W1,filters={FILTERS},travel=150"
CHAINED = "TAVO Wheel@wheelhost:7624"
FIGURES = {}


def env(home):
    return dict(os.environ, HOME=str(home), LD_LIBRARY_PATH=SIM_DIR, TAVO_SIM=SIM, LC_ALL="C.UTF-8")


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    work = tmp_path_factory.mktemp("lab")
    network = netlab.Lab(work)
    network.up()
    FIGURES["network build s"] = round(network.build_seconds, 3)
    try:
        yield network
    finally:
        network.down()
        FIGURES["network teardown s"] = round(network.teardown_seconds, 3)
        target = os.environ.get("TAVO_NETWORK_FIGURES")
        if target:
            Path(target).write_text(json.dumps(FIGURES, indent=1) + "\n")


def start_alpaca(lab, name, *args):
    home = lab.work / name
    home.mkdir(exist_ok=True)
    proc = lab.spawn("wheelhost", [ALPACA, "--state", str(home), *args], name, env=env(home))
    wait_until(lambda: "serving 1 filter wheel(s)" in lab.log(name) or proc.poll() is not None, 10,
               f"{name} to serve")
    assert proc.poll() is None, lab.log(name)
    return proc


def start_indiserver(lab, host, *drivers):
    home = lab.work / f"indi-{host}"
    home.mkdir(exist_ok=True)
    proc = lab.spawn(host, ["indiserver", "-v", "-p", "7624", *drivers], f"indiserver-{host}",
                     env=env(home))
    wait_until(lambda: lab_port_open(lab, host, 7624) or proc.poll() is not None, 10, "indiserver")
    assert proc.poll() is None, lab.log(f"indiserver-{host}")
    return proc


def lab_port_open(lab, host, port):
    try:
        lab.connect(host, v4(host), port, timeout=0.5).close()
        return True
    except OSError:
        return False


@pytest.fixture(scope="module")
def wheelhost(lab):
    """tavo-alpaca on every address of both stacks, and indiserver with the driver."""
    alpaca = start_alpaca(lab, "alpaca", "--listen", "0.0.0.0:11111", "--listen", "[::]:11111")
    indi = start_indiserver(lab, "wheelhost", DRIVER)
    tools = IndiTools(lab, "wheelhost")
    assert tools.wait('"TAVO Wheel.CONNECTION._STATE">=0', 10), lab.log("indiserver-wheelhost")
    tools.set("TAVO Wheel.CONNECTION.CONNECT=On")
    assert tools.wait('"TAVO Wheel.CONNECTION._STATE"==1', 15), lab.log("indiserver-wheelhost")
    yield {"alpaca": alpaca, "indi": indi, "tools": tools}
    assert lab.stop(alpaca) == 0, lab.log("alpaca")


@pytest.fixture(scope="module")
def chained(lab, wheelhost):
    """imaging's indiserver, which serves the wheel host's device."""
    start_indiserver(lab, "imaging", CHAINED)
    tools = IndiTools(lab, "imaging")
    assert tools.wait('"TAVO Wheel.FILTER_SLOT._STATE">=0', 15), lab.log("indiserver-imaging")
    return tools


def driver_pids(lab):
    """The driver's processes in the wheel host (ps would show every host's)."""
    pids = []
    for pid in netlab.ip("netns", "pids", lab.ns["wheelhost"]).stdout.split():
        try:
            if Path(f"/proc/{pid}/comm").read_text().strip() == Path(DRIVER).name[:15]:
                pids.append(int(pid))
        except FileNotFoundError:
            pass
    return sorted(pids)


# -- 1. discovery ------------------------------------------------------------------------

def test_discovery_across_the_bridge_answers_from_the_wheel_hosts_addresses(lab, wheelhost):
    # A broadcast from a host without a default route is refused by its own system unless
    # the socket is bound to the interface (the documented trap).
    with pytest.raises(OSError, match="unreachable"):
        discover(lab, "imaging", ("255.255.255.255", 32227))
    index = lab.ifindex("imaging")
    times = {}
    # (Bound to the interface, or to the host's own address as docs/alpaca.md's line does.)
    for label, address, bound in [
            ("255.255.255.255", ("255.255.255.255", 32227), {"bind_device": "eth0"}),
            ("255.255.255.255 from 192.0.2.20", ("255.255.255.255", 32227), {"bind_address": v4("imaging")}),
            ("subnet broadcast", ("192.0.2.255", 32227), {}),
            ("ff12::a1:9aca", ("ff12::a1:9aca", 32227, 0, index), {})]:
        replies = discover(lab, "imaging", address, **bound)
        expected = v4("wheelhost") if "." in address[0] else lab.link_local("wheelhost")
        assert [(r[0], r[1]) for r in replies] == [({"AlpacaPort": 11111}, expected)], (label, replies)
        times[label] = round(replies[0][2] * 1000, 2)
    FIGURES["discovery reply ms"] = times
    for junk in [b"alpacadiscovery", b"alpacadiscovery2", b"x" * 64, b"alpacadiscovery1" + b"x" * 60]:
        assert discover(lab, "imaging", ("192.0.2.255", 32227), payload=junk, wait=0.3) == [], junk


@pytest.mark.parametrize("listen, v4_answer, v6_answer", [
    ("127.0.0.1:11112", None, None),
    ("0.0.0.0:11112", "192.0.2.10", None),
    ("192.0.2.10:11112", "192.0.2.10", None),
    ("[2001:db8::10]:11112", None, "2001:db8::10"),
])
def test_discovery_answers_only_where_http_listens(lab, wheelhost, listen, v4_answer, v6_answer):
    # (Its own discovery port: a unicast request reaches only one of several sockets
    # sharing a port.)
    proc = start_alpaca(lab, "alpaca-" + listen.split(":")[0].strip("[]"), "--listen", listen,
                        "--discovery-port", "32228")
    try:
        seen_v4 = discover(lab, "imaging", ("192.0.2.255", 32228), wait=0.5)
        seen_v6 = discover(lab, "imaging", ("ff12::a1:9aca", 32228, 0, lab.ifindex("imaging")), wait=0.5)
        assert [r[1] for r in seen_v4] == ([v4_answer] if v4_answer else []), seen_v4
        assert [r[1] for r in seen_v6] == ([v6_answer] if v6_answer else []), seen_v6
        for replies in (seen_v4, seen_v6):
            assert all(r[0] == {"AlpacaPort": 11112} for r in replies), replies
        if v4_answer or v6_answer:
            address = v4_answer or v6_answer
            assert Alpaca(lab, "imaging", address, 11112).value("/management/apiversions") == [1]
    finally:
        assert lab.stop(proc) == 0


def test_ipv6_discovery_on_an_interface_that_appears_later(lab, wheelhost):
    # A second link, wheel host to laptop only, made while the server runs.
    netlab.ip("-n", lab.ns["wheelhost"], "link", "add", "eth1", "type", "veth", "peer", "name", "eth1",
              "netns", lab.ns["laptop"])
    try:
        for host, n in [("wheelhost", 10), ("laptop", 30)]:
            netlab.ip("-n", lab.ns[host], "addr", "add", f"2001:db8:1::{n}/64", "dev", "eth1", "nodad")
            netlab.ip("-n", lab.ns[host], "link", "set", "eth1", "up")
        wait_until(lambda: lab.link_local("wheelhost", "eth1") and lab.link_local("laptop", "eth1"), 5,
                   "link-local addresses on the new link")
        index = lab.ifindex("laptop", "eth1")
        appeared = time.monotonic()
        replies = wait_until(lambda: discover(lab, "laptop", ("ff12::a1:9aca", 32227, 0, index), wait=0.3),
                             5, "a reply on the new interface")
        FIGURES["discovery on a new interface after s"] = round(time.monotonic() - appeared, 2)
        assert replies[0][:2] == ({"AlpacaPort": 11111}, lab.link_local("wheelhost", "eth1"))
    finally:
        netlab.ip("-n", lab.ns["wheelhost"], "link", "del", "eth1", check=False)


# -- 2. Alpaca from another host -----------------------------------------------------------

HOST_HEADERS = ["wheelhost:11111", "wheelhost.lan:11111", "192.0.2.10:11111", "[2001:db8::10]:11111"]


def test_alpaca_from_the_imaging_host_moves_every_slot(lab, wheelhost):
    client = Alpaca(lab, "imaging", v4("wheelhost"))
    client.connect_wheel()
    names = client.value(f"{FW}/0/names")
    offsets = client.value(f"{FW}/0/focusoffsets")
    assert len(names) == len(offsets) == FILTERS, (names, offsets)
    moved = 0
    for slot in [*range(1, FILTERS), 0]:
        client.move(slot)
        moved += 1
    FIGURES["alpaca moves from imaging"] = moved
    for header in HOST_HEADERS:
        address = "2001:db8::10" if header.startswith("[") else v4("wheelhost")
        by_name = Alpaca(lab, "imaging", address, host_header=header)
        by_name.wait_position(0)  # (the last PUT may still be moving it)
        # A page that reached the server by this name may change things.
        origin = {"Origin": f"http://{header}"}
        status, doc = by_name.request("PUT", f"{FW}/0/position", "ClientID=7&Position=0", origin)
        assert status == 200 and doc["ErrorNumber"] == 0, (header, status, doc)
    foreign = Alpaca(lab, "laptop", v4("wheelhost"), host_header="wheelhost:11111")
    for origin in ["http://attacker.example", "http://laptop:8080"]:
        status, body = foreign.request("PUT", f"{FW}/0/position", "Position=4", {"Origin": origin})
        assert status == 403 and body.startswith("refused"), (origin, status, body)
    # A page reached by a name that is not the machine's (a rebound name) is refused too.
    rebound = Alpaca(lab, "laptop", v4("wheelhost"), host_header="attacker.example:11111")
    status, body = rebound.request("PUT", f"{FW}/0/position", "Position=4",
                                   {"Origin": "http://attacker.example:11111"})
    assert status == 403, (status, body)
    client.wait_position(0)  # the refused moves went nowhere


def test_the_page_from_the_laptop_by_every_name(lab, wheelhost):
    if subprocess.run(["/usr/bin/python3", "-c", "import selenium"], capture_output=True).returncode:
        pytest.skip("python3-selenium is not installed")
    urls = [f"http://{header}/" for header in HOST_HEADERS]
    out = lab.exec("laptop", "/usr/bin/python3", str(HERE / "browse.py"), *urls, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert sorted(seen) == sorted(urls)
    FIGURES["page move to slot 3 s"] = {u: round(s, 2) for u, s in seen.items()}


# -- 3. INDI across hosts ------------------------------------------------------------------

def test_indi_chained_across_hosts_moves_and_mirrors(lab, wheelhost, chained):
    direct = wheelhost["tools"]
    chained.set("TAVO Wheel.FILTER_SLOT.FILTER_SLOT_VALUE=4")
    assert chained.wait('"TAVO Wheel.FILTER_SLOT.FILTER_SLOT_VALUE"==4 && '
                        '"TAVO Wheel.FILTER_SLOT._STATE"==1', 10)
    assert direct.wait('"TAVO Wheel.FILTER_SLOT.FILTER_SLOT_VALUE"==4', 2)
    there, here = direct.values(), chained.values()
    assert len(there) > 10 and there == here, set(there.items()) ^ set(here.items())
    states = "TAVO Wheel.*._STATE"
    assert direct.values(states) == chained.values(states)


# -- 4. a partition ------------------------------------------------------------------------

def test_partition_is_survived_without_restarts(lab, wheelhost, chained):
    drivers = driver_pids(lab)
    assert len(drivers) == 1
    idle = lab.established("wheelhost", 11111, v4("imaging"))
    imaging = Alpaca(lab, "imaging", v4("wheelhost"), timeout=1)
    imaging.connect_wheel()
    assert lab.established("wheelhost", 11111, v4("imaging")) == idle + 1
    laptop = Alpaca(lab, "laptop", v4("wheelhost"))
    # A client of imaging's indiserver that holds the properties already (as a
    # planetarium program does).
    client = watch(lab, "imaging")
    assert client.wait_for(lambda e: e.get("name") == "FILTER_SLOT", 10)

    lab.partition("wheelhost", "imaging")
    cut = time.monotonic()
    try:
        with pytest.raises(OSError):
            imaging.value(f"{FW}/0/position")
        # A move typed on the imaging host is queued by its indiserver.
        client.send('<newNumberVector device="TAVO Wheel" name="FILTER_SLOT">'
                    '<oneNumber name="FILTER_SLOT_VALUE">2</oneNumber></newNumberVector>\n')
        served = 0
        # The wheel host serves the laptop meanwhile, and its server lets the imaging
        # host's connection go after its idle time.
        while time.monotonic() - cut < 15:
            laptop.value(f"{FW}/0/position")
            served += 1
            time.sleep(0.1)
        reclaimed = lab.established("wheelhost", 11111, v4("imaging"))
    finally:
        lab.heal("wheelhost")
    healed = time.monotonic()
    FIGURES["partition"] = {"laptop requests served": served}
    assert reclaimed == idle, "the imaging host's connections were not reclaimed"

    wait_until(lambda: retry_value(imaging), 20, "Alpaca from imaging again", every=0.05)
    FIGURES["partition"]["alpaca recovery s"] = round(time.monotonic() - healed, 3)
    assert client.wait_for(slot_ok(2), 60, since=healed), "the queued move did not arrive"
    FIGURES["partition"]["queued indi move arrived after heal s"] = round(time.monotonic() - healed, 2)
    # Chained INDI works again, with the same driver.
    chained.set("TAVO Wheel.FILTER_SLOT.FILTER_SLOT_VALUE=5")
    assert chained.wait('"TAVO Wheel.FILTER_SLOT.FILTER_SLOT_VALUE"==5 && '
                        '"TAVO Wheel.FILTER_SLOT._STATE"==1', 20), lab.log("indiserver-imaging")[-2000:]
    FIGURES["partition"]["chained indi recovery s"] = round(time.monotonic() - healed, 2)
    assert driver_pids(lab) == drivers


def retry_value(client):
    try:
        client.value(f"{FW}/0/position")
        return True
    except (OSError, AssertionError):
        client.close()
        return False


# -- 5. delay and jitter -------------------------------------------------------------------

def median_ms(samples):
    return round(statistics.median(samples) * 1000, 1)


def round_trips(client, count=10):
    times = []
    for _ in range(count):
        started = time.monotonic()
        client.value(f"{FW}/0/position")
        times.append(time.monotonic() - started)
    return times


def alpaca_arrival(pollers, local, slot, rtt):
    """Moves to a slot; (when the wheel host saw it arrive, when the imaging host did).
    The wheel host's own client polls on loopback; the imaging host's pollers are spread
    over one round trip, as a client polling continuously on several connections."""
    seen, errors = [], []

    def poll(client, start):
        try:
            time.sleep(start)
            seen.append(client.wait_position(slot, timeout=15))
        except BaseException as e:  # reported below
            errors.append(e)

    pollers[0].put(f"{FW}/0/position", f"Position={slot}")
    threads = [threading.Thread(target=poll, args=(c, i * rtt / len(pollers)))
               for i, c in enumerate(pollers)]
    for t in threads:
        t.start()
    arrived = local.wait_position(slot, timeout=15)
    for t in threads:
        t.join(30)
    assert not errors and len(seen) == len(pollers), errors
    return arrived, min(seen)


def test_moves_over_a_delayed_jittery_link(lab, wheelhost, chained):
    lab.delay("imaging", 100, 30)
    try:
        pollers = [Alpaca(lab, "imaging", v4("wheelhost")) for _ in range(16)]
        pollers[0].connect_wheel()
        rtt = statistics.median(round_trips(pollers[0]))
        for p in pollers[1:]:
            round_trips(p, 1)  # (connected before the moves)
        local = Alpaca(lab, "wheelhost", "127.0.0.1")
        lags = []
        for slot in [3, 0, 5, 1, 6, 2, 4, 0, 6, 1]:
            arrived, seen = alpaca_arrival(pollers, local, slot, rtt)
            lags.append(seen - arrived)
        here, there = watch(lab, "imaging"), watch(lab, "wheelhost")
        indi_lags = []
        try:
            for slot in [4, 1, 7, 2, 5, 3, 6, 1, 7, 2]:
                sent = time.monotonic()
                here.send('<newNumberVector device="TAVO Wheel" name="FILTER_SLOT">'
                          f'<oneNumber name="FILTER_SLOT_VALUE">{slot}</oneNumber></newNumberVector>\n')
                arrived = there.wait_for(slot_ok(slot), 15, since=sent)
                seen = here.wait_for(slot_ok(slot), 15, since=sent)
                assert arrived and seen, f"INDI move to {slot} not completed"
                indi_lags.append(seen[0] - arrived[0])
        finally:
            here.close()
            there.close()
        for p in pollers:
            p.close()
    finally:
        lab.undelay()
    FIGURES["delayed link"] = {
        "round trip median ms": median_ms([rtt]), "moves": len(lags) + len(indi_lags),
        "alpaca arrival lag ms (median, max)": [median_ms(lags), round(max(lags) * 1000, 1)],
        "indi arrival lag ms (median, max)": [median_ms(indi_lags), round(max(indi_lags) * 1000, 1)]}
    # The server's answers: within one round trip (+ the jitter) of the wheel's arrival.
    assert max(lags) <= rtt + 0.030, FIGURES["delayed link"]
    # The chained device's: indiserver forwards the driver's updates over its own link to
    # the other indiserver, which here adds up to one more round trip (measured: one-way
    # delay at best, 1.5 round trips at worst); what indiserver does is INDI's.
    assert max(indi_lags) <= 2 * rtt + 0.030, FIGURES["delayed link"]


# -- 6. a hostile laptop -------------------------------------------------------------------

def open_many(lab, host, address, port, count):
    """Connections from a host, started without waiting for each (a server that is full
    does not answer them)."""
    def start():
        socks = []
        for _ in range(count):
            s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
            s.setblocking(False)
            s.connect_ex((address, port))
            socks.append(s)
        return socks
    return netlab.in_namespace(lab.ns[host], start)


def refused_or_closed(lab, header, body=b""):
    """Sends one request from the laptop over IPv6 (its own address); the status line
    the server answers, or "" when it closed without one."""
    sock = lab.connect("laptop", v6("wheelhost"), 11111)
    try:
        sock.sendall(header + body)
        reply = b""
        while not reply.endswith(b"\n") and (part := sock.recv(4096)):
            reply += part
        return reply.split(b"\r\n", 1)[0].decode()
    except (ConnectionResetError, BrokenPipeError):
        return ""
    finally:
        sock.close()


def test_a_hostile_laptop_does_not_slow_the_imaging_host(lab, wheelhost):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    imaging = Alpaca(lab, "imaging", v4("wheelhost"))
    imaging.connect_wheel()
    handshakes = []
    for _ in range(10):
        started = time.monotonic()
        lab.connect("imaging", v4("wheelhost"), 11111).close()
        handshakes.append(time.monotonic() - started)
    link_rtt = statistics.median(handshakes)
    latencies, failures, stop = [], [], threading.Event()

    def work():
        slot = 0
        while not stop.is_set():
            try:
                started = time.monotonic()
                imaging.value(f"{FW}/0/position")
                latencies.append(time.monotonic() - started)
                if len(latencies) % 50 == 0:
                    slot = (slot + 3) % FILTERS
                    imaging.move(slot)
            except BaseException as e:  # counted
                failures.append(e)
            time.sleep(0.002)

    worker = threading.Thread(target=work)
    worker.start()
    idle, slow = [], []
    try:
        idle = open_many(lab, "laptop", v4("wheelhost"), 11111, 500)
        slow = open_many(lab, "laptop", v4("wheelhost"), 11111, 64)
        # The slow senders dribble a request, a byte at a time.
        for byte in b"GET /management/apiversions HTTP/1.1\r\nHost: wheelhost\r\n"[:20]:
            for s in slow:
                try:
                    s.send(bytes([byte]))
                except OSError:
                    pass
            time.sleep(0.05)
        # The server keeps its per-address limit of them, and no more.
        held = wait_until(lambda: lab.established("wheelhost", 11111, v4("laptop")) == 64 and 64, 5,
                          "64 of the laptop's connections held")
        oversized = [
            refused_or_closed(lab, b"GET / HTTP/1.1\r\nHost: wheelhost\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n"),
            refused_or_closed(lab, b"PUT /api/v1/filterwheel/0/position HTTP/1.1\r\nHost: wheelhost\r\n"
                              b"Content-Type: application/x-www-form-urlencoded\r\n"
                              b"Content-Length: 1000000\r\n\r\n", b"Position=1&" + b"x" * 100000),
        ]
        time.sleep(1)  # (the attack goes on while the imaging host works)
        held = max(held, lab.established("wheelhost", 11111, v4("laptop")))
    finally:
        stop.set()
        worker.join(30)
        for s in idle + slow:
            s.close()
    FIGURES["hostile laptop"] = {
        "link round trip ms": median_ms([link_rtt]), "imaging requests": len(latencies),
        "failures": len(failures), "laptop connections held by the server": held,
        "imaging latency ms (median, max)": [median_ms(latencies), round(max(latencies) * 1000, 1)],
        "oversized answers": oversized}
    assert not failures, failures[:3]
    assert held <= 64, FIGURES["hostile laptop"]
    for answer in oversized:
        assert answer == "" or answer.split()[1] in ("400", "413", "414", "431"), oversized
    assert statistics.median(latencies) <= link_rtt + 0.005, FIGURES["hostile laptop"]
