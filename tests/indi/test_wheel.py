"""indi_tavo_wheel on one simulated wheel: the properties it offers, every slot, home,
the range check, the wheel letter, names kept in the config, and a jam."""

import os

from indi_harness import DEV, is_set, sim_state

# W1 is listed second, so only its serial number can pick it. Byte 5 'G' (71) chooses
# letter G, whose names the wheel has for slots 1, 2 and 4.
WHEELS = ("serial=W0,filters=5;"
          "serial=W1,filters=8,byte5=71,byte6=9,travel=20,filter-names.G=Red/Green//Lum")

EXPECTED = {
    "CONNECTION.CONNECT": "On",
    "DRIVER_INFO.DRIVER_NAME": "TAVO Wheel",
    "DRIVER_INFO.DRIVER_EXEC": "indi_tavo_wheel",
    "DRIVER_INFO.DRIVER_INTERFACE": "16",
    "POLLING_PERIOD.PERIOD_MS": "1000",
    "TAVO_SERIAL.SERIAL": "W1",
    "TAVO_LETTER.AUTO": "On",
    "TAVO_LETTER.G": "Off",
    "TAVO_TIMING.MOTION_TIMEOUT_MS": "30000",
    "TAVO_TIMING.MOVING_POLL_MS": "100",
    "FILTER_SLOT.FILTER_SLOT_VALUE": "1",
    "FILTER_NAME.FILTER_SLOT_NAME_1": "Red",
    "FILTER_NAME.FILTER_SLOT_NAME_2": "Green",
    "FILTER_NAME.FILTER_SLOT_NAME_3": "Filter 3",  # the wheel has no name there
    "FILTER_NAME.FILTER_SLOT_NAME_4": "Lum",
    "FILTER_NAME.FILTER_SLOT_NAME_8": "FilterG8",
    "TAVO_HOME.HOME": "Off",
    "TAVO_CLEAR_ERROR.CLEAR": "Off",
    "TAVO_INFO.SERIAL": "W1",
    "TAVO_INFO.VERSION": "1.0.1",
    "TAVO_INFO.VERSION_NUMBER": "101",
    "TAVO_INFO.FILTER_COUNT": "8",
    "TAVO_INFO.BYTE5": "71 (G)",
    "TAVO_INFO.BYTE6": "9",
    "TAVO_INFO.LETTER": "G",
    "TAVO_STATUS.POSITION": "1",
    "TAVO_STATUS.FLAG_1": "0",
    "TAVO_STATUS.FLAG_2": "0",
    "TAVO_STATUS.FLAG_3": "1",
    "TAVO_STATUS.BYTE5": "1",
}


def test_connect_by_serial_slots_home_and_range(indi):
    state = str(indi.work / "state")
    server = indi.server(sim=WHEELS, env={"TAVO_SIM_STATE": state})
    monitor = indi.monitor(server)
    server.connect(serial="W1")

    values = server.values(f"{DEV}.*.*")
    wrong = {k: (values.get(f"{DEV}.{k}"), v) for k, v in EXPECTED.items() if values.get(f"{DEV}.{k}") != v}
    assert not wrong, f"(got, expected): {wrong}"
    assert f"{DEV}.FILTER_NAME.FILTER_SLOT_NAME_9" not in values
    slot = monitor.wait_for(lambda e: e.tag == "defNumberVector" and e.get("name") == "FILTER_SLOT", 5)
    assert slot is not None
    assert [(n.get("min"), n.get("max")) for n in slot[1]] == [("1", "8")]

    # Every slot, forward and backward round the wheel, read back twice.
    for target in (3, 8, 1, 2, 4, 5, 6, 7):
        since = monitor.records[-1][0] if monitor.records else 0
        assert server.move(target), f"slot {target} not reached: {server.log_text()[-1500:]}"
        assert server.value(f"{DEV}.TAVO_STATUS.POSITION") == str(target)
        assert monitor.wait_for(is_set(DEV, "FILTER_SLOT", "Busy"), 1, since), f"no Busy for {target}"
    assert sim_state(state, 2)["position"] == 7

    server.set(f"{DEV}.TAVO_HOME.HOME=On")
    assert server.wait(f'"{DEV}.TAVO_HOME._STATE"==1 && "{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE"==1')
    assert server.wait(f'"{DEV}.FILTER_SLOT._STATE"==1')
    assert sim_state(state, 2)["position"] == 1

    # INDI's own range check refuses the slot: Alert, its message, and no move at all.
    moves = sim_state(state, 2)["moves"]
    for bad in (0, 9):
        since = monitor.records[-1][0]
        server.set(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE={bad}")
        assert server.wait(f'"{DEV}.FILTER_SLOT._STATE"==3', 5)
        assert monitor.wait_for(lambda e: "valid range of filter is from 1 to 8" in e.get("message", ""),
                                2, since), monitor.messages()
        assert server.value(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE") == "1"
    assert sim_state(state, 2)["moves"] == moves

    # A letter set by the client wins over the one chosen from the description.
    server.set(f"{DEV}.TAVO_LETTER.B=On")
    assert server.wait(f'"{DEV}.TAVO_LETTER._STATE"==1', 5)
    assert server.value(f"{DEV}.TAVO_INFO.LETTER") == "B"
    assert server.value(f"{DEV}.FILTER_NAME.FILTER_SLOT_NAME_1") == "FilterB1"


def test_names_set_by_a_client_are_kept_in_the_config(indi):
    wheel = "serial=N1,filter-names.A=Red/Green/Blue/Lum/Ha"
    first = indi.server(sim=wheel)
    first.connect()
    first.set(f"{DEV}.FILTER_NAME.FILTER_SLOT_NAME_2=OIII;FILTER_SLOT_NAME_5=SII")
    assert first.wait(f'"{DEV}.FILTER_NAME._STATE"==1', 5)
    first.stop()
    assert os.path.exists(indi.work / ".indi" / f"{DEV}_config.xml")

    # A new driver process, the same HOME: the client's names come back, the others
    # are the wheel's; purging the config brings the wheel's names back.
    second = indi.server(sim=wheel)
    second.connect()
    names = [second.value(f"{DEV}.FILTER_NAME.FILTER_SLOT_NAME_{i}") for i in range(1, 6)]
    assert names == ["Red", "OIII", "Blue", "Lum", "SII"]
    second.set(f"{DEV}.CONFIG_PROCESS.CONFIG_PURGE=On")
    assert second.wait(f'"{DEV}.CONFIG_PROCESS._STATE"==1', 5)
    names = [second.value(f"{DEV}.FILTER_NAME.FILTER_SLOT_NAME_{i}") for i in range(1, 6)]
    assert names == ["Red", "Green", "Blue", "Lum", "Ha"]


def test_jam_gives_alert_clear_error_then_a_move_is_ok(indi):
    server = indi.server(sim="serial=J1,jam=1,travel=20")
    monitor = indi.monitor(server)
    server.set(f"{DEV}.TAVO_TIMING.MOTION_TIMEOUT_MS=1000")
    server.set(f"{DEV}.POLLING_PERIOD.PERIOD_MS=200")
    server.connect()

    # The jam stops the wheel one slot into the move: the target never shows.
    server.set(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE=4")
    assert server.wait(f'"{DEV}.FILTER_SLOT._STATE"==3', 8)
    assert monitor.wait_for(lambda e: "J1" in e.get("message", "") and "time-out" in e.get("message", ""),
                            2), monitor.messages()
    assert server.value(f"{DEV}.TAVO_STATUS.FLAG_2") == "1"
    assert server.value(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE") == "2"

    # Until the error is cleared the wheel refuses, and the message carries its code.
    since = monitor.records[-1][0]
    server.set(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE=3")
    assert server.wait(f'"{DEV}.FILTER_SLOT._STATE"==3', 5)
    assert monitor.wait_for(lambda e: "J1" in e.get("message", "")
                            and "refused with its own code 3" in e.get("message", ""), 2, since)

    server.set(f"{DEV}.TAVO_CLEAR_ERROR.CLEAR=On")
    assert server.wait(f'"{DEV}.TAVO_CLEAR_ERROR._STATE"==1', 5)
    assert server.wait(f'"{DEV}.TAVO_STATUS.FLAG_2"==0', 5)
    assert server.move(4)
    assert server.value(f"{DEV}.TAVO_STATUS.POSITION") == "4"
