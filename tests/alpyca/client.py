"""One Alpaca client in a process of its own, through alpyca, as a script would be:
alpyca keeps one ClientID per process. It connects, then polls Position and writes each
change it reads as a JSON line; on stdin, "disconnect" lets go of the wheel (and says
what it reads then), "stop" ends it (saying whether it is still connected).

    python3 client.py ADDRESS DEVICE_NUMBER CLIENT_ID
"""
import json
import select
import sys
import time

from alpaca.device import Device
from alpaca.exceptions import DriverException, NotConnectedException
from alpaca.filterwheel import FilterWheel


def say(**what):
    print(json.dumps(what), flush=True)


def main():
    address, number, client = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    Device._client_id = client  # distinct for each process of a test
    wheel = FilterWheel(address, number)
    wheel.Connect()
    while wheel.Connecting:
        time.sleep(0.01)
    say(connected=wheel.Connected)
    last, polling = None, True
    while True:
        ready, _, _ = select.select([sys.stdin], [], [], 0.02)
        if ready:
            command = sys.stdin.readline().strip()
            if command == "disconnect":
                polling = False
                wheel.Disconnect()
                while wheel.Connecting:
                    time.sleep(0.01)
                try:
                    after = f"read {wheel.Position}"
                except NotConnectedException:
                    after = "NotConnected"
                say(connected=wheel.Connected, after=after)
                continue
            say(stopped=True, connected=wheel.Connected)
            return
        if not polling:
            continue
        try:
            now = wheel.Position
        except DriverException as failure:
            now = f"failed {failure.number:#x}"
        if now != last:
            say(seen=now)
            last = now


if __name__ == "__main__":
    main()
