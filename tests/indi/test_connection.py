"""indi_tavo_wheel's connection: an unknown serial number, a wheel that falls silent, two
instances with two wheels in one indiserver, and chaining through a second indiserver."""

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
    assert monitor.wait_for(lambda e: "[ERROR]" in e.get("message", "") and "R1" in e.get("message", "")
                            and "looking for the wheel" in e.get("message", ""), 2, since), monitor.messages()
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


def test_a_home_that_fails_alerts_home_and_filter_slot(indi):
    # A first driver counts the transfers a connection takes (no idle poll for a minute);
    # a second one's wheel then answers the home request and nothing after it.
    counting = str(indi.work / "count")
    first = indi.server(sim="serial=H1,travel=200", env={"TAVO_SIM_STATE": counting}, name="count")
    first.set(f"{DEV}.POLLING_PERIOD.PERIOD_MS=60000")
    first.connect()
    connecting = sim_state(counting, "H1")["transfers"]
    first.stop()

    server = indi.server(sim=f"serial=H1,travel=200,silent-after={connecting + 3}")
    monitor = indi.monitor(server)
    server.set(f"{DEV}.POLLING_PERIOD.PERIOD_MS=60000")
    server.connect()
    since = monitor.records[-1][0]
    server.set(f"{DEV}.TAVO_HOME.HOME=On")
    assert monitor.wait_for(is_set(DEV, "TAVO_HOME", "Alert"), 10, since), monitor.messages()
    busy = monitor.find(is_set(DEV, "TAVO_HOME", "Busy"), since)
    assert busy, "the wheel took the home: Busy before it failed"
    assert monitor.wait_for(is_set(DEV, "FILTER_SLOT", "Alert"), 2, since)
    assert monitor.wait_for(lambda e: "homing: the wheel stopped answering" in e.get("message", ""), 2, since), \
        monitor.messages()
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
