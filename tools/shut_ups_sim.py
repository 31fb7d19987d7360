#!/usr/bin/env python3
"""shut_ups_sim.py: runs a simulated HID UPS speaking SHUT (the desktop model of
tests/sim/hid_ups.py behind the link of tests/sim/shut_ups.py) on a pseudo-terminal until
stopped, for the demo and for trying the agent by hand. Its port is DIR/ttySHUT0; its state is
read from DIR/ups_state.json whenever that file changes (keys: on_battery, charge, runtime, load,
overload, internal_failure, need_replacement; other keys are left to the other simulators
sharing the file), for example:

    echo '{"on_battery": true, "charge": 60}' > DIR/ups_state.json   # mains failure
    echo '{"on_battery": false}' > DIR/ups_state.json                # mains back

Usage: shut_ups_sim.py DIR [--max-speed I] (I: the highest speed index the UPS offers, 0-7)"""
import argparse
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from sim.hid_ups import desktop_ups  # noqa: E402
from sim.serial_device import SerialDevice  # noqa: E402
from sim.shut_ups import ShutUps  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description="A simulated SHUT UPS on a pseudo-terminal.")
    parser.add_argument("dir")
    parser.add_argument("--max-speed", type=int, default=4, choices=range(8))
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    state = os.path.join(args.dir, "ups_state.json")
    if not os.path.exists(state):
        with open(state, "w") as f:
            f.write('{"on_battery": false, "charge": 100, "runtime": 1800, "load": 30}\n')
    ups = ShutUps(desktop_ups(state_file=state), max_speed=args.max_speed)
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    signal.signal(signal.SIGINT, lambda *a: stop.append(1))
    with SerialDevice(args.dir, name="ttySHUT0", paced=True) as device:
        ups.serve(device)
        print("Simulated SHUT UPS on %s (state file %s)" % (device.port, state), flush=True)
        while not stop:
            time.sleep(0.2)


if __name__ == "__main__":
    main()
