"""indi_tavo_wheel on one simulated wheel: the properties it offers, every slot, home,
the range check, the wheel letter, names kept in the config, and a jam."""

import os
import re
import time

import pytest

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
    "TAVO_TIMING.MOVING_POLL_MS": "20",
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
    assert sim_state(state, "W1")["position"] == 7

    since = monitor.records[-1][0]
    server.set(f"{DEV}.TAVO_HOME.HOME=On")
    assert server.wait(f'"{DEV}.TAVO_HOME._STATE"==1 && "{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE"==1')
    # FILTER_SLOT is Busy while homing, Ok on slot 1 after it.
    busy = monitor.wait_for(is_set(DEV, "FILTER_SLOT", "Busy"), 1, since)
    home_ok = monitor.wait_for(is_set(DEV, "TAVO_HOME", "Ok"), 1, since)
    assert busy and home_ok and busy[0] <= home_ok[0], monitor.messages()
    assert server.wait(f'"{DEV}.FILTER_SLOT._STATE"==1')
    assert sim_state(state, "W1")["position"] == 1

    # INDI's own range check refuses the slot: Alert, its message, and no move at all.
    moves = sim_state(state, "W1")["moves"]
    for bad in (0, 9):
        since = monitor.records[-1][0]
        server.set(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE={bad}")
        assert server.wait(f'"{DEV}.FILTER_SLOT._STATE"==3', 5)
        # (INDI 1.9's words, then INDI 2's)
        assert monitor.wait_for(lambda e: re.search(r"valid range of filter is from 1 to 8|"
                                                    r"slot -?\d+ is invalid \(Range from 1 to 8",
                                                    e.get("message", "")), 2, since), monitor.messages()
        assert server.value(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE") == "1"
    assert sim_state(state, "W1")["moves"] == moves

    # A letter set by the client wins over the one chosen from the description.
    server.set(f"{DEV}.TAVO_LETTER.B=On")
    assert server.wait(f'"{DEV}.TAVO_LETTER._STATE"==1', 5)
    assert server.value(f"{DEV}.TAVO_INFO.LETTER") == "B"
    assert server.value(f"{DEV}.FILTER_NAME.FILTER_SLOT_NAME_1") == "FilterB1"

    # Labels short enough for a client's columns.
    long_labels = [(e.get("name"), c.get("name"), c.get("label")) for _, e in monitor.find(
        lambda e: e.tag.startswith("def") and e.get("device") == DEV
        and (e.get("name").startswith("TAVO_") or e.get("name") == "FILTER_NAME"))
        for c in [e, *e] if len(c.get("label") or "") > 12]
    assert not long_labels, long_labels


def names(server, count):
    return [server.value(f"{DEV}.FILTER_NAME.FILTER_SLOT_NAME_{i}") for i in range(1, count + 1)]


def config_text(indi):
    with open(indi.work / ".indi" / f"{DEV}_config.xml") as f:
        return f.read()


def test_names_are_kept_per_wheel_letter_and_slot(indi):
    n1 = "serial=N1,filter-names.A=Red/Green/Blue/Lum/Ha,filter-names.B=R/G/B/L/S"
    first = indi.server(sim=n1)
    monitor = indi.monitor(first)
    first.connect()
    first.set(f"{DEV}.FILTER_NAME.FILTER_SLOT_NAME_1=Lum 2")
    assert first.wait(f'"{DEV}.FILTER_NAME._STATE"==1', 5)
    assert names(first, 5) == ["Lum 2", "Green", "Blue", "Lum", "Ha"]
    # Only the name the client set is in the config, none of the wheel's.
    saved = config_text(indi)
    assert "N1/A/1/Lum%202" in saved and "Green" not in saved and "FILTER_NAME" not in saved, saved

    # Another letter: every slot the wheel's name of that letter; back: the override again.
    first.set(f"{DEV}.TAVO_LETTER.B=On")
    assert first.wait_value(f"{DEV}.TAVO_INFO.LETTER", "B")
    assert names(first, 5) == ["R", "G", "B", "L", "S"]
    first.set(f"{DEV}.TAVO_LETTER.A=On")
    assert first.wait_value(f"{DEV}.TAVO_INFO.LETTER", "A")
    assert names(first, 5) == ["Lum 2", "Green", "Blue", "Lum", "Ha"]

    # An override of slot 3, then removed by an empty name.
    first.set(f"{DEV}.FILTER_NAME.FILTER_SLOT_NAME_3=OIII")
    assert first.wait_value(f"{DEV}.FILTER_NAME.FILTER_SLOT_NAME_3", "OIII")
    monitor.send(f'<newTextVector device="{DEV}" name="FILTER_NAME">'
                 '<oneText name="FILTER_SLOT_NAME_3"></oneText></newTextVector>')
    assert first.wait_value(f"{DEV}.FILTER_NAME.FILTER_SLOT_NAME_3", "Blue")
    assert "N1/A/3" not in config_text(indi)
    first.stop()

    # Another wheel under the same device name shows its own names.
    other = indi.server(sim="serial=N2,filter-names.A=U/V/W/X/Y")
    other.connect()
    assert names(other, 5) == ["U", "V", "W", "X", "Y"]
    other.stop()

    # The first wheel again, in a new driver: its override is back; the wheel's own name
    # removes it; purging the config forgets them all.
    again = indi.server(sim=n1)
    again.connect()
    assert names(again, 5) == ["Lum 2", "Green", "Blue", "Lum", "Ha"]
    again.set(f"{DEV}.FILTER_NAME.FILTER_SLOT_NAME_1=Red;FILTER_SLOT_NAME_5=SII")
    assert again.wait_value(f"{DEV}.FILTER_NAME.FILTER_SLOT_NAME_5", "SII")
    assert names(again, 5) == ["Red", "Green", "Blue", "Lum", "SII"]
    assert "N1/A/1" not in config_text(indi)
    again.set(f"{DEV}.CONFIG_PROCESS.CONFIG_PURGE=On")
    assert again.wait(f'"{DEV}.CONFIG_PROCESS._STATE"==1', 5)
    assert names(again, 5) == ["Red", "Green", "Blue", "Lum", "Ha"]


EARLIER_CONFIG = """<INDIDriver>
<newTextVector device='TAVO Wheel' name='TAVO_SERIAL'>
  <oneText name='SERIAL'>
N1
  </oneText>
</newTextVector>
<newTextVector device='TAVO Wheel' name='FILTER_NAME'>
  <oneText name='FILTER_SLOT_NAME_1'>
Red
  </oneText>
  <oneText name='FILTER_SLOT_NAME_2'>
Ha
  </oneText>
  <oneText name='FILTER_SLOT_NAME_3'>
Blue
  </oneText>
  <oneText name='FILTER_SLOT_NAME_4'>
Lum
  </oneText>
  <oneText name='FILTER_SLOT_NAME_5'>
Filter 5
  </oneText>
</newTextVector>
</INDIDriver>
"""


EARLIER_WHEEL = "serial=N1,filter-names.A=Red/Green/Blue/Lum,filter-names.B=R/G/B/L/S"
# Letter A with the earlier release's names: slots 2 and 5 differ from the wheel's (Green,
# FilterA5), the others are the wheel's own.
ADOPTED = ["Red", "Ha", "Blue", "Lum", "Filter 5"]
OWN_B = ["R", "G", "B", "L", "S"]


def write_earlier_config(indi):
    os.makedirs(indi.work / ".indi", exist_ok=True)
    path = indi.work / ".indi" / f"{DEV}_config.xml"
    path.write_text(EARLIER_CONFIG)
    return path


def choose_letter(server, letter):
    server.set(f"{DEV}.TAVO_LETTER.{letter}=On")
    assert server.wait(f'"{DEV}.TAVO_LETTER.{letter}"==1 && "{DEV}.TAVO_LETTER._STATE"==1', 5)


def saved_letter(path):
    """The letter switched on in the config's TAVO_LETTER."""
    vector = re.search(r"<newSwitchVector[^>]*name='TAVO_LETTER'>(.*?)</newSwitchVector>", path.read_text(), re.S)
    on = vector and re.findall(r"<oneSwitch name='(\w+)'>\s*On\s*</oneSwitch>", vector.group(1))
    return on[0] if on and len(on) == 1 else None


def test_a_config_of_the_earlier_release_becomes_overrides_once_and_loading_saves_nothing(indi):
    path = write_earlier_config(indi)
    server = indi.server(sim=EARLIER_WHEEL)
    monitor = indi.monitor(server)
    server.connect()
    assert names(server, 5) == ADOPTED
    # Overrides of letter A only: another letter shows the wheel's names.
    choose_letter(server, "B")
    assert server.wait_value(f"{DEV}.TAVO_INFO.LETTER", "B")
    assert names(server, 5) == OWN_B
    # The letter chosen is saved at once (the names in the new form with it).
    assert saved_letter(path) == "B"
    saved = path.read_text()
    assert "N1/A/2/Ha" in saved and "FILTER_NAME" not in saved, saved

    # A serial number set while connected is noted; loading the config (at the connection
    # or asked for) sets the file's again, but neither saves nor says a word, and its
    # FILTER_NAME, already taken for letter A, makes no override of letter B.
    server.set(f"{DEV}.TAVO_SERIAL.SERIAL=N2")
    noted = monitor.wait_for(lambda e: "serial number applies" in e.get("message", ""), 5)
    assert noted, monitor.messages()
    # The driver sends the serial number after its notice: nothing of this step comes later.
    assert monitor.wait_for(lambda e: is_set(DEV, "TAVO_SERIAL")(e) and "N2" in e[0].text, 5, noted[0])
    since = time.monotonic()
    server.set(f"{DEV}.CONFIG_PROCESS.CONFIG_LOAD=On")
    assert server.wait(f'"{DEV}.CONFIG_PROCESS._STATE"==1', 5)
    assert server.wait_value(f"{DEV}.TAVO_SERIAL.SERIAL", "N1"), "CONFIG_LOAD did not load"
    assert path.read_text() == saved
    notices = [m for m in monitor.messages(since=since) if "serial number applies" in m or "Saving" in m]
    assert not notices, notices
    assert names(server, 5) == OWN_B

    # Nor does a new connection under letter B; letter A shows the overrides again.
    server.set(f"{DEV}.CONNECTION.DISCONNECT=On")
    assert server.wait(f'"{DEV}.CONNECTION._STATE"==0', 5)
    server.connect()
    assert names(server, 5) == OWN_B
    choose_letter(server, "A")
    assert server.wait_value(f"{DEV}.TAVO_INFO.LETTER", "A")
    assert names(server, 5) == ADOPTED
    assert saved_letter(path) == "A"
    assert "N1/A/2/Ha" in path.read_text()


@pytest.mark.parametrize("renamed_while_waiting", [False, True], ids=["unsaved", "saved_and_restarted"])
def test_an_earlier_release_names_wait_for_the_letter_they_were_written_for(indi, renamed_while_waiting):
    # The config chose letter A (AUTO on this wheel); letter B is chosen before connecting.
    path = write_earlier_config(indi)
    server = indi.server(sim=EARLIER_WHEEL)
    assert server.wait(f'"{DEV}.TAVO_LETTER._STATE">=0', 10)
    choose_letter(server, "B")
    server.connect()
    assert server.value(f"{DEV}.TAVO_INFO.LETTER") == "B"
    assert names(server, 5) == OWN_B
    shown_b = OWN_B
    if renamed_while_waiting:
        # A rename under B saves the config: the names keep waiting for letter A there,
        # though the config's letter is B now, and across a new driver.
        server.set(f"{DEV}.FILTER_NAME.FILTER_SLOT_NAME_1=X")
        assert server.wait_value(f"{DEV}.FILTER_NAME.FILTER_SLOT_NAME_1", "X")
        assert "N1/B/1/X" in path.read_text() and "FILTER_NAME" in path.read_text(), path.read_text()
        shown_b = ["X", *OWN_B[1:]]
        server.stop()
        server = indi.server(sim=EARLIER_WHEEL)
        server.connect()
        assert server.value(f"{DEV}.TAVO_INFO.LETTER") == "B"
        assert names(server, 5) == shown_b
    else:
        # Choosing B saved the config: the names still wait there for letter A.
        text = path.read_text()
        assert saved_letter(path) == "B" and "FILTER_NAME" in text and "TAVO_EARLIER_NAMES" in text, text

    choose_letter(server, "A")
    assert server.wait_value(f"{DEV}.TAVO_INFO.LETTER", "A")
    assert names(server, 5) == ADOPTED
    # The next save writes them in the new form, and no FILTER_NAME.
    server.set(f"{DEV}.CONFIG_PROCESS.CONFIG_SAVE=On")
    assert server.wait(f'"{DEV}.CONFIG_PROCESS._STATE"==1', 5)
    saved = path.read_text()
    kept = re.search(r"<oneText name='NAMES'>\s*(\S*)\s*</oneText>", saved)
    expected = "N1/A/2/Ha;N1/A/5/Filter%205" + (";N1/B/1/X" if renamed_while_waiting else "")
    assert kept and kept.group(1) == expected, saved
    assert "FILTER_NAME" not in saved and "TAVO_EARLIER_NAMES" not in saved, saved
    choose_letter(server, "B")
    assert server.wait_value(f"{DEV}.TAVO_INFO.LETTER", "B")
    assert names(server, 5) == shown_b


def test_an_earlier_release_names_wait_for_the_wheel_they_were_written_for(indi):
    # The config was written for N1; N2, listed first, has the same names.
    write_earlier_config(indi)
    server = indi.server(sim="serial=N2,filter-names.A=Red/Green/Blue/Lum;" + EARLIER_WHEEL)
    server.connect(serial="N2")
    assert names(server, 5) == ["Red", "Green", "Blue", "Lum", "FilterA5"]
    server.set(f"{DEV}.CONNECTION.DISCONNECT=On")
    assert server.wait(f'"{DEV}.CONNECTION._STATE"==0', 5)
    server.connect(serial="N1")
    assert server.value(f"{DEV}.TAVO_INFO.SERIAL") == "N1"
    assert names(server, 5) == ADOPTED


@pytest.mark.parametrize("jam, timing, within", [
    ("jam=1", "1000", "expected within 1.0 s"),   # nothing learned: the configured time-out
    ("jam=2", "30000", "expected within 2.0 s"),  # after one move: the learned one
], ids=["configured", "learned"])
def test_a_jam_alerts_and_the_next_move_clears_it(indi, jam, timing, within):
    server = indi.server(sim=f"serial=J1,{jam},travel=20")
    monitor = indi.monitor(server)
    server.set(f"{DEV}.TAVO_JAM_RETRY.INDI_DISABLED=On")
    server.connect()
    # Set while connected, it holds from the next motion.
    server.set(f"{DEV}.TAVO_TIMING.MOTION_TIMEOUT_MS={timing}")
    assert server.wait(f'"{DEV}.TAVO_TIMING._STATE"==1', 5)
    if jam == "jam=2":
        assert server.move(2)

    # The jam stops the wheel one slot into the move: the target never shows.
    started = time.monotonic()
    target = 5
    server.set(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE={target}")
    alert = monitor.wait_for(is_set(DEV, "FILTER_SLOT", "Alert"), 40, started)
    assert alert is not None
    assert alert[0] - started < 5
    failure = monitor.wait_for(lambda e: "J1" in e.get("message", "") and within in e.get("message", ""),
                               2, started)
    assert failure, monitor.messages()
    message = failure[1].get("message")
    assert re.search(r"stopped at slot \d for [\d.]+ s", message) and "jammed?" in message, message
    assert "clears the wheel's error first" in message
    assert server.value(f"{DEV}.TAVO_STATUS.FLAG_2") == "1"

    # No Clear pressed: the next move clears the wheel's error itself, and arrives.
    assert server.move(4), monitor.messages()
    assert server.value(f"{DEV}.TAVO_STATUS.POSITION") == "4"
    assert server.value(f"{DEV}.TAVO_STATUS.FLAG_2") == "0"


@pytest.mark.parametrize("jam, arrives", [("jam=1", True), ("jam-from=1", False)],
                         ids=["transient", "persistent"])
def test_a_failed_motion_is_tried_once_more(indi, jam, arrives):
    server = indi.server(sim=f"serial=J1,{jam},travel=20")
    monitor = indi.monitor(server)
    server.connect()
    server.set(f"{DEV}.TAVO_TIMING.MOTION_TIMEOUT_MS=1000")  # while connected (30 s before)
    assert server.wait(f'"{DEV}.TAVO_TIMING._STATE"==1', 5)
    started = time.monotonic()
    server.set(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE=4")
    end = monitor.wait_for(lambda e: is_set(DEV, "FILTER_SLOT", "Ok")(e) or is_set(DEV, "FILTER_SLOT", "Alert")(e),
                           20, started)
    assert end, monitor.messages()
    assert end[0] - started < 10  # two attempts of about a second each
    retried = [m for m in monitor.messages(since=started) if "trying once more" in m]
    assert len(retried) == 1 and "jammed?" in retried[0], monitor.messages()
    if arrives:
        assert is_set(DEV, "FILTER_SLOT", "Ok")(end[1])
        assert server.value(f"{DEV}.TAVO_STATUS.POSITION") == "4"
        assert not monitor.find(is_set(DEV, "FILTER_SLOT", "Alert"), started)
    else:
        assert is_set(DEV, "FILTER_SLOT", "Alert")(end[1])
        failed = [m for m in monitor.messages(since=started) if m.startswith("[ERROR]")]
        assert len(failed) == 1 and "tried once more" in failed[0], failed
        assert failed[0].count("jammed?") == 2, failed[0]  # both attempts named


def test_clear_error_clears_what_the_wheel_holds(indi):
    server = indi.server(sim="serial=J1,jam=1,travel=20")
    monitor = indi.monitor(server)
    server.set(f"{DEV}.TAVO_JAM_RETRY.INDI_DISABLED=On")
    server.set(f"{DEV}.TAVO_TIMING.MOTION_TIMEOUT_MS=500")
    server.connect()
    server.set(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE=4")
    assert server.wait(f'"{DEV}.FILTER_SLOT._STATE"==3', 8)
    assert server.value(f"{DEV}.TAVO_STATUS.FLAG_2") == "1"
    server.set(f"{DEV}.TAVO_CLEAR_ERROR.CLEAR=On")
    assert server.wait(f'"{DEV}.TAVO_CLEAR_ERROR._STATE"==1', 5)
    assert server.wait(f'"{DEV}.TAVO_STATUS.FLAG_2"==0', 5)
    assert server.move(4), monitor.messages()
    assert not [m for m in monitor.messages() if "Cleared the wheel's error" in m]


@pytest.mark.parametrize("retry", ["INDI_DISABLED", "INDI_ENABLED"], ids=["retry_off", "retry_on"])
def test_a_wheel_in_error_before_the_driver_started_refuses_once_then_moves(indi, retry):
    # A first driver leaves the wheel jammed (its error kept in the wheel's state file).
    state = str(indi.work / "state")
    wheel = "serial=E1,jam=1,travel=20"
    first = indi.server(sim=wheel, env={"TAVO_SIM_STATE": state}, work=indi.work / "first")
    first.set(f"{DEV}.TAVO_JAM_RETRY.INDI_DISABLED=On")
    first.set(f"{DEV}.TAVO_TIMING.MOTION_TIMEOUT_MS=500")
    first.connect()
    first.set(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE=3")
    assert first.wait(f'"{DEV}.FILTER_SLOT._STATE"==3', 10)
    first.stop()

    server = indi.server(sim=wheel, env={"TAVO_SIM_STATE": state}, work=indi.work / "second")
    monitor = indi.monitor(server)
    server.set(f"{DEV}.TAVO_JAM_RETRY.{retry}=On")
    server.connect()
    assert server.value(f"{DEV}.TAVO_STATUS.FLAG_2") == "1"
    since = monitor.records[-1][0]
    server.set(f"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE=4")
    if retry == "INDI_DISABLED":
        # Refused with the wheel's code 3: Alert; the next move clears the error and arrives.
        # (the message waited for on the monitor's own connection: the Alert seen by the
        # other client says nothing of what the monitor has read yet)
        assert server.wait(f'"{DEV}.FILTER_SLOT._STATE"==3', 5)
        assert monitor.wait_for(lambda e: "own code 3" in e.get("message", ""), 5, since), monitor.messages()
        assert server.move(4), monitor.messages()
    else:
        # Cleared and sent once more at once: no Alert at all.
        assert server.wait(f'"{DEV}.FILTER_SLOT.FILTER_SLOT_VALUE"==4 && "{DEV}.FILTER_SLOT._STATE"==1', 10)
        assert not monitor.find(is_set(DEV, "FILTER_SLOT", "Alert"), since)
        assert monitor.wait_for(lambda e: "trying once more" in e.get("message", ""), 5, since), monitor.messages()
    assert server.value(f"{DEV}.TAVO_STATUS.FLAG_2") == "0"


def test_the_letter_chosen_is_kept_across_restarts(indi):
    # Saved when chosen, with no CONFIG_SAVE: G, then AUTO again.
    before = "AUTO"
    for letter in ("G", "AUTO"):
        server = indi.server(sim="serial=W1")
        assert server.wait(f'"{DEV}.TAVO_LETTER._STATE">=0', 10)
        assert server.value(f"{DEV}.TAVO_LETTER.{before}") == "On", before
        choose_letter(server, letter)
        server.stop()
        before = letter
    server = indi.server(sim="serial=W1")
    assert server.wait(f'"{DEV}.TAVO_LETTER._STATE">=0', 10)
    assert server.value(f"{DEV}.TAVO_LETTER.AUTO") == "On"


def test_status_goes_to_clients_only_when_it_changes(indi):
    server = indi.server(sim="serial=U1,travel=20")
    monitor = indi.monitor(server)
    server.connect()
    since = monitor.records[-1][0]
    for target in (3, 5, 1):
        assert server.move(target)
    # (the monitor is a client of its own: its copy of the last status may come after the
    # mover's client saw FILTER_SLOT Ok; what came before it came in order)
    assert monitor.wait_for(lambda e: is_set(DEV, "TAVO_STATUS")(e) and e[0].text.strip() == "1", 10, since)
    sent = [tuple(n.text.strip() for n in e) for _, e in monitor.find(is_set(DEV, "TAVO_STATUS"), since)]
    # One a move, at its end (the slots passed on the way are not sent), each a change.
    assert [s[0] for s in sent] == ["3", "5", "1"], sent
    assert all(a != b for a, b in zip(sent, sent[1:])), sent
