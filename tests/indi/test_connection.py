"""indi_tavo_wheel's connection: an unknown serial number, a wheel that falls silent, two
instances with two wheels in one indiserver, and chaining through a second indiserver."""

import pytest

from indi_harness import DEV, is_set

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


def test_a_wheel_that_falls_silent_alerts_connection(indi):
    # Enough transfers to connect and poll a few times, then none answers.
    server = indi.server(sim="serial=S1,silent-after=60")
    monitor = indi.monitor(server)
    server.set(f"{DEV}.POLLING_PERIOD.PERIOD_MS=100")
    server.connect()
    assert monitor.wait_for(is_set(DEV, "CONNECTION", "Alert"), 15), server.log_text()[-1500:]
    assert server.value(f"{DEV}.CONNECTION.CONNECT") == "On"  # still wanted: looked for again
    assert monitor.wait_for(lambda e: "[ERROR]" in e.get("message", "") and "S1" in e.get("message", ""),
                            2), monitor.messages()
    # A move while the wheel is gone is refused with a message, not left Busy.
    since = monitor.records[-1][0]
    server.set(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE=3")
    assert server.wait(f'"{DEV}.FILTER_SLOT._STATE"==3', 5)
    assert monitor.wait_for(lambda e: e.tag == "message" and "ERROR" in e.get("message", ""), 2, since)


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
