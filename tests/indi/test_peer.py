"""Side by side with Debian's indi_simulator_wheel in one indiserver: every property the
simulator offers, connected, is offered by indi_tavo_wheel with the same name, type,
permission and element names, unless docs/indi.md lists the difference."""

import os
import re

import pytest

from indi_harness import DEV

PEER = "Filter Simulator"
DOCS = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "indi.md")


def documented_differences():
    """Property names in the table under "Differences from indi_simulator_wheel"."""
    with open(DOCS) as f:
        text = f.read()
    section = text.split("## Differences from indi_simulator_wheel", 1)[1].split("\n## ", 1)[0]
    return set(re.findall(r"^\| `([A-Z_]+)` \|", section, re.M))


def differences(peer, ours):
    found = {}
    for name, shape in sorted(peer.items()):
        if name not in ours:
            found[name] = f"missing (simulator: {shape})"
        elif ours[name] != shape:
            found[name] = f"simulator {shape}, ours {ours[name]}"
    return found


def test_standard_properties_match_the_simulator(indi):
    if not any(os.access(os.path.join(d, "indi_simulator_wheel"), os.X_OK)
               for d in os.environ.get("PATH", "").split(os.pathsep)):
        pytest.skip("indi_simulator_wheel is not installed (Debian package indi-bin)")
    # Eight filters, as the simulator has, so that FILTER_NAME can match element for element.
    server = indi.server(sim="serial=P1,filters=8,travel=0",
                         drivers=("indi_simulator_wheel", os.environ["TAVO_INDI_DRIVER"]))
    for device in (PEER, DEV):
        server.connect(dev=device)
    monitor = indi.monitor(server)
    assert monitor.wait_for(lambda e: e.tag.startswith("def") and e.get("device") == PEER
                            and e.get("name") == "FILTER_NAME", 10)
    assert monitor.wait_for(lambda e: e.tag.startswith("def") and e.get("device") == DEV
                            and e.get("name") == "FILTER_NAME", 10)
    assert monitor.settle(), "the drivers kept defining properties for 10 s"
    peer, ours = monitor.definitions(PEER), monitor.definitions(DEV)
    assert {"CONNECTION", "FILTER_SLOT", "FILTER_NAME", "DRIVER_INFO"} <= set(peer)

    found = differences(peer, ours)
    print("differences from indi_simulator_wheel:", found or "none")
    undocumented = {k: v for k, v in found.items() if k not in documented_differences()}
    assert not undocumented, f"not documented in docs/indi.md: {undocumented}"
    # The properties that carry the wheel itself may never differ.
    assert not {"CONNECTION", "FILTER_SLOT", "FILTER_NAME"} & set(found)
