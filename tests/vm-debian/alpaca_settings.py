#!/usr/bin/env python3
"""Talks to a tavo-alpaca on 127.0.0.1:11111 serving simulated wheels W1 and W2.

  alpaca_settings.py set   gives W1 focus offsets, then prints what the server keeps
  alpaca_settings.py show  prints what the server keeps

The line printed: each wheel's device number and W1's focus offsets, read back from
the server, so that two runs (before and after an upgrade) can be compared.
"""
import json
import sys
import time
import urllib.parse
import urllib.request

API = "http://127.0.0.1:11111"
OFFSETS = "10,-5,0,0,0,0,7"


def call(method, path, data=None):
    body = urllib.parse.urlencode(data).encode() if data is not None else None
    request = urllib.request.Request(API + path, data=body, method=method)
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.load(answer)


def wait_for_server(seconds=60):
    end = time.monotonic() + seconds
    while True:
        try:
            return call("GET", "/management/v1/configureddevices")["Value"]
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.2)


def numbers():
    found = {}
    for device in wait_for_server():
        n = device["DeviceNumber"]
        info = call("PUT", f"/api/v1/filterwheel/{n}/action", {"Action": "WheelInfo", "Parameters": ""})
        found[json.loads(info["Value"])["Serial"]] = n
    return found


def main():
    wheels = numbers()
    if sorted(wheels) != ["W1", "W2"]:
        sys.exit(f"the server lists {sorted(wheels)}, not W1 and W2")
    if sys.argv[1:] == ["set"]:
        call("PUT", f"/setup/v1/filterwheel/{wheels['W1']}/settings", {"FocusOffsets": OFFSETS})
    offsets = call("GET", f"/setup/v1/filterwheel/{wheels['W1']}/settings")["FocusOffsets"]
    print(f"W1={wheels['W1']} W2={wheels['W2']} offsets={','.join(map(str, offsets))}")


if __name__ == "__main__":
    main()
