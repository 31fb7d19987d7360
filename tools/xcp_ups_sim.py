#!/usr/bin/env python3
"""xcp_ups_sim.py: runs the simulated XCP UPS (tests/sim/xcp_ups.py) on a pseudo-terminal until
stopped, for the demo and for trying the agent by hand. Its port is DIR/ttyXCP0; its state is
read from DIR/ups_state.json on every request (keys: on_battery, charge, runtime, load, alarms,
outlets, silent), for example:

    echo '{"on_battery": true, "charge": 60}' > DIR/ups_state.json   # mains failure
    echo '{"on_battery": false}' > DIR/ups_state.json                # mains back

Usage: xcp_ups_sim.py DIR [--three-phase] [--outlets N]"""
import argparse
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from sim.serial_device import SerialDevice  # noqa: E402
from sim.xcp_ups import XcpUps  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description="A simulated XCP UPS on a pseudo-terminal.")
    parser.add_argument("dir")
    parser.add_argument("--three-phase", action="store_true")
    parser.add_argument("--outlets", type=int, default=0, choices=(0, 2))
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    state = os.path.join(args.dir, "ups_state.json")
    if not os.path.exists(state):
        with open(state, "w") as f:
            f.write('{"on_battery": false, "charge": 100, "runtime": 1800, "load": 30}\n')
    ups = XcpUps(three_phase=args.three_phase, outlets=args.outlets, state_file=state)
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    signal.signal(signal.SIGINT, lambda *a: stop.append(1))
    with SerialDevice(args.dir, name="ttyXCP0") as device:
        device.serve(ups.respond)
        print("Simulated XCP UPS on %s (state file %s)" % (device.port, state), flush=True)
        while not stop:
            time.sleep(0.2)


if __name__ == "__main__":
    main()
