"""indi_tavo_wheel's connection: an unknown serial number, a wheel that falls silent, two
instances with two wheels in one indiserver, and chaining through a second indiserver."""

import re
import time

import pytest

from indi_harness import DEV, is_set, sim_state

TWO = "serial=W1,filters=5,travel=20;serial=W2,filters=7,travel=20"


def test_unknown_serial_alerts_and_the_driver_stays_up(indi):
    server = indi.server(sim=TWO)
    monitor = indi.monitor(server)
    pids = server.driver_pids()
    assert not server.connect(serial="NOPE", expect_ok=False)
    assert server.value(f"{DEV}.CONNECTION.CONNECT") == "Off"
    assert monitor.wait_for(lambda e: "[ERROR]" in e.get("message", "") and "NOPE" in e.get("message", ""),
                            2), monitor.messages()
    # Same process, still answering; a known serial number then connects.
    assert server.driver_pids() == pids
    assert server.connect(serial="W2")
    assert server.value(f"{DEV}.TAVO_INFO.SERIAL") == "W2"


def defined(monitor, name, since):
    return monitor.find(lambda e: e.tag.startswith("def") and e.get("device") == DEV
                        and e.get("name") == name, since)


def deleted(monitor, since):
    return monitor.find(lambda e: e.tag == "delProperty" and e.get("device") == DEV, since)


def test_a_lost_wheel_shows_disconnected_and_comes_back_with_its_new_filter_count(indi):
    # Two wheels with one serial number, unplugged while their file exists: the first
    # (five filters) goes away, the second (eight) comes in its place.
    five, eight = indi.work / "five-absent", indi.work / "eight-absent"
    eight.touch()
    server = indi.server(sim=f"serial=R1,filters=5,travel=20,absent-while={five};"
                             f"serial=R1,filters=8,travel=20,absent-while={eight},"
                             "filter-names.F=L/R/G/B/Ha/OIII/SII/Dark")
    monitor = indi.monitor(server)
    server.set(f"{DEV}.POLLING_PERIOD.PERIOD_MS=100")
    server.connect()
    assert server.value(f"{DEV}.TAVO_INFO.FILTER_COUNT") == "5"

    since = monitor.records[-1][0]
    five.touch()
    lost = monitor.wait_for(lambda e: is_set(DEV, "CONNECTION", "Alert")(e)
                            and {c.get("name"): c.text.strip() for c in e} == {"CONNECT": "Off", "DISCONNECT": "On"},
                            10, since)
    assert lost, server.log_text()[-1500:]
    assert server.value(f"{DEV}.CONNECTION.CONNECT") == "Off"
    said = monitor.wait_for(lambda e: "[ERROR]" in e.get("message", "") and "R1" in e.get("message", ""),
                            2, since)
    assert said, monitor.messages()
    message = said[1].get("message")
    assert "stopped answering" in message and "It was connected" in message and "looking for it" in message
    sentences = [s.strip() for s in re.split(r"[.;]", message) if s.strip()]
    assert len(sentences) == len(set(sentences)) and message.count("looking for") == 1, message
    gone = {e.get("name") for _, e in deleted(monitor, since)}
    assert {"FILTER_SLOT", "FILTER_NAME", "TAVO_STATUS", "TAVO_HOME"} <= gone, gone
    assert server.value(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE") is None

    # Connect meanwhile: a message, and still the one session looking.
    pressed = monitor.records[-1][0]
    server.set(f"{DEV}.CONNECTION.CONNECT=On")
    assert monitor.wait_for(lambda e: "looking for it" in e.get("message", ""), 5, pressed), monitor.messages()
    assert server.value(f"{DEV}.CONNECTION.CONNECT") == "Off"
    assert not defined(monitor, "FILTER_SLOT", pressed)
    # A letter chosen meanwhile applies when the wheel is back.
    server.set(f"{DEV}.TAVO_LETTER.G=On")
    assert server.wait(f'"{DEV}.TAVO_LETTER._STATE"==1', 5)

    # Back with eight filters: connected by itself, defined anew with the new range and
    # the names of the letter chosen.
    back = monitor.records[-1][0]
    eight.unlink()
    assert monitor.wait_for(lambda e: is_set(DEV, "CONNECTION", "Ok")(e)
                            and {c.get("name"): c.text.strip() for c in e}["CONNECT"] == "On", 10, back)
    slot = monitor.wait_for(lambda e: e.tag == "defNumberVector" and e.get("device") == DEV
                            and e.get("name") == "FILTER_SLOT", 5, back)
    assert slot and [n.get("max") for n in slot[1]] == ["8"]
    name_def = monitor.wait_for(lambda e: e.tag == "defTextVector" and e.get("device") == DEV
                                and e.get("name") == "FILTER_NAME", 5, back)
    assert name_def and [c.text.strip() for c in name_def[1]] == [f"FilterG{i}" for i in range(1, 9)]
    assert server.value(f"{DEV}.TAVO_INFO.FILTER_COUNT") == "8"
    # (the message follows the definitions: waited for, then counted)
    assert monitor.wait_for(lambda e: "answers again" in e.get("message", ""), 5, back), monitor.messages()
    assert len([m for m in monitor.messages(since=back) if "answers again" in m]) == 1
    assert server.move(7)

    # Lost again, Disconnect stops the looking: back on the bus, it stays disconnected.
    again = monitor.records[-1][0]
    eight.touch()
    assert monitor.wait_for(is_set(DEV, "CONNECTION", "Alert"), 10, again)
    stopped = monitor.records[-1][0]
    server.set(f"{DEV}.CONNECTION.DISCONNECT=On")
    assert monitor.wait_for(lambda e: "No longer looking" in e.get("message", ""), 5, stopped)
    eight.unlink()
    # Three reconnection periods: a driver still looking would have connected by then.
    assert monitor.wait_for(is_set(DEV, "CONNECTION", "Ok"), 3, stopped) is None
    assert server.value(f"{DEV}.CONNECTION.CONNECT") == "Off"


@pytest.mark.parametrize("silence", [0.1, 0.5])
def test_a_short_silence_during_travel_is_not_a_loss(indi, silence):
    absent = indi.work / "absent"
    server = indi.server(sim=f"serial=S1,travel=300,absent-while={absent}")
    monitor = indi.monitor(server)
    server.connect()
    since = monitor.records[-1][0]
    server.set(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE=4")  # 0.9 s of travel
    assert monitor.wait_for(is_set(DEV, "FILTER_SLOT", "Busy"), 5, since)
    absent.touch()
    time.sleep(silence)  # how long the wheel is silent
    absent.unlink()
    assert monitor.wait_for(is_set(DEV, "FILTER_SLOT", "Ok"), 10, since), monitor.messages()
    assert server.value(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE") == "4"
    assert not monitor.find(lambda e: is_set(DEV, "FILTER_SLOT", "Alert")(e) or is_set(DEV, "CONNECTION", "Alert")(e),
                            since), monitor.messages()


@pytest.mark.parametrize("motion", ["move", "home"])
def test_a_motion_cut_by_a_loss_ends_with_an_ok_update_when_the_wheel_is_back(indi, motion):
    # A move: the jam stops the wheel one slot on, with an error, and the wheel goes away
    # before the time-out; back, it is cleared and sent on. A home: the wheel arrives
    # while away; back, the home ends at once.
    absent = indi.work / "absent"
    server = indi.server(sim=f"serial=L1,travel={20 if motion == 'move' else 300},jam=1,absent-while={absent}")
    monitor = indi.monitor(server)
    server.connect()
    if motion == "home":
        server.set(f"{DEV}.TAVO_JAM_RETRY.INDI_DISABLED=On")  # the jam of the first move stays
        server.set(f"{DEV}.TAVO_TIMING.MOTION_TIMEOUT_MS=1000")
        assert server.wait(f'"{DEV}.TAVO_TIMING._STATE"==1', 5)
        server.set(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE=3")
        assert server.wait(f'"{DEV}.FILTER_SLOT._STATE"==3', 10)  # jammed at 2
        assert server.value(f"{DEV}.TAVO_STATUS.POSITION") == "2"
        server.set(f"{DEV}.TAVO_JAM_RETRY.INDI_ENABLED=On")
        server.set(f"{DEV}.TAVO_TIMING.MOTION_TIMEOUT_MS=30000")  # the home outlasts the absence
        assert server.wait(f'"{DEV}.TAVO_TIMING.MOTION_TIMEOUT_MS"==30000', 5)
    since = monitor.records[-1][0]
    if motion == "home":
        server.set(f"{DEV}.TAVO_HOME.HOME=On")  # clears the error first; 2 -> 1 round: 1.2 s
        assert monitor.wait_for(is_set(DEV, "TAVO_HOME", "Busy"), 5, since), monitor.messages()
    else:
        server.set(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE=4")
        assert monitor.wait_for(is_set(DEV, "FILTER_SLOT", "Busy"), 5, since)
    absent.touch()
    assert monitor.wait_for(is_set(DEV, "CONNECTION", "Alert"), 10, since), monitor.messages()
    lost = [m for m in monitor.messages(since=since) if "It was connected" in m]
    assert lost and ("then homes it" if motion == "home" else "then moves it on to slot 4") in lost[0], lost
    back = monitor.records[-1][0]
    absent.unlink()
    target = "1" if motion == "home" else "4"
    done = monitor.wait_for(lambda e: is_set(DEV, "FILTER_SLOT", "Ok")(e) and e.tag.startswith("set")
                            and [n.text.strip() for n in e] == [target], 15, back)
    assert done, monitor.messages()
    if motion == "home":
        assert monitor.wait_for(is_set(DEV, "TAVO_HOME", "Ok"), 2, back)
    assert not monitor.find(is_set(DEV, "FILTER_SLOT", "Alert"), since), monitor.messages()
    assert server.value(f"{DEV}.TAVO_STATUS.POSITION") == target


def test_two_instances_drive_two_wheels_by_serial(indi):
    server = indi.server(sim=TWO, drivers=(), fifo=True)
    devices = {"Wheel A": ("W2", 6), "Wheel B": ("W1", 4)}
    for device in devices:
        server.start_driver(device)
    for device, (serial, _) in devices.items():
        server.connect(dev=device, serial=serial)
    for device, (serial, slot) in devices.items():
        server.set(f"{device}.FILTER_SLOT.FILTER_SLOT_VALUE={slot}")
    for device, (serial, slot) in devices.items():
        assert server.wait(f'"{device}.FILTER_SLOT.FILTER_SLOT_VALUE"=={slot} && '
                           f'"{device}.FILTER_SLOT._STATE"==1'), device
        assert server.value(f"{device}.TAVO_INFO.SERIAL") == serial
        assert server.value(f"{device}.TAVO_STATUS.POSITION") == str(slot)
    assert server.value("Wheel A.TAVO_INFO.FILTER_COUNT") == "7"
    assert len(server.driver_pids()) == 2


@pytest.mark.parametrize("remote", ["{dev}@127.0.0.1:{port}", "@127.0.0.1:{port}"],
                         ids=["one device", "all devices"])
def test_chained_server_moves_the_wheel(indi, remote):
    first = indi.server(sim=TWO, name="first")
    assert first.wait(f'"{DEV}.CONNECTION._STATE">=0', 10)
    second = indi.server(drivers=(remote.format(dev=DEV, port=first.port),), name="second")
    second.connect(serial="W1")
    assert second.move(3)
    assert second.value(f"{DEV}.TAVO_STATUS.POSITION") == "3"
    assert first.value(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE") == "3"


def test_a_polling_period_set_while_connected_takes_effect(indi):
    absent = indi.work / "absent"
    server = indi.server(sim=f"serial=P1,absent-while={absent}")
    monitor = indi.monitor(server)
    server.set(f"{DEV}.POLLING_PERIOD.PERIOD_MS=60000")
    server.connect()
    server.set(f"{DEV}.POLLING_PERIOD.PERIOD_MS=200")
    assert server.wait(f'"{DEV}.POLLING_PERIOD.PERIOD_MS"==200', 5)
    since = monitor.records[-1][0]
    absent.touch()
    # Polled every 200 ms, the silence is a loss after about a second (a minute at 60 s).
    assert monitor.wait_for(is_set(DEV, "CONNECTION", "Alert"), 10, since), monitor.messages()
