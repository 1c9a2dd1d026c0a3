#!/usr/bin/env python3
"""Writes the seed corpus: well-formed exchanges in the scripted device's format
(per transfer: control byte with the reply length, the reply, the count to return)."""
import os

here = os.path.dirname(os.path.abspath(__file__))


def reply(data, count=0):
    return bytes([len(data)]) + bytes(data) + bytes([count])


def feature(*lead):
    return list(lead) + [0] * (14 - len(lead))


DESCRIPTION = reply([11, 1, 0, 1, 5, ord('S'), 0, 0])
OLD_DESCRIPTION = reply([11, 1, 0, 0, 8, 0, 0, 0])
STATUS = reply([10, 0xFF, 0x00, 0xFF, 3, 3, 0, 0])
SENT = reply([])
FAIL = bytes([0x80])


def exchange(report, ack=0xFF, result=0):
    return SENT + reply(feature(report, ack)) + reply(feature(report, result))


def name(cmd, letter, index, text):
    r = feature(22, cmd, 0, letter, index, 0) 
    r[6:6 + len(text)] = list(text.encode())
    return SENT + reply(r) + reply(r)


seeds = {
    "reports": {
        "description": b"\x00" + DESCRIPTION,
        "status": b"\x01" + STATUS,
        "both-short": b"\x00" + reply([11, 1, 2, 3]) + b"\x01" + reply([10, 0xFF]),
        "failures": b"\x00" + FAIL + b"\x01" + bytes([0xC0]),
    },
    "operations": {
        "home": b"\x00" + exchange(21),
        "move": b"\x01\x03\x00" + DESCRIPTION + exchange(20),
        "move-bad-ack": b"\x01\x02\x00" + DESCRIPTION + exchange(20, ack=0),
        "clear": b"\x02" + reply([]),
        "wheel-names": b"\x03" + DESCRIPTION
        + b"".join(name(5, ord('A') + k, 0, "Wheel " + chr(65 + k)) for k in range(11)),
        "wheel-names-old": b"\x03" + OLD_DESCRIPTION
        + b"".join(name(5, ord('A') + k, 0, "W" + chr(65 + k)) for k in range(8)),
        "filter-names": b"\x04A" + DESCRIPTION
        + b"".join(name(3, ord('A'), k + 1, "FilterA%d" % (k + 1)) for k in range(5)),
        "filter-names-i": b"\x04I" + DESCRIPTION
        + b"".join(name(3, ord('I'), k + 1, "I%d" % (k + 1)) for k in range(7)),
        "description-status": b"\x05" + DESCRIPTION + b"\x06" + STATUS,
        "mixed": b"\x00" + exchange(21, result=3) + b"\x02" + FAIL + b"\x01\x09\x00" + DESCRIPTION,
    },
}

for folder, files in seeds.items():
    os.makedirs(os.path.join(here, "corpus", folder), exist_ok=True)
    for file, data in files.items():
        with open(os.path.join(here, "corpus", folder, file), "wb") as f:
            f.write(data)
