#!/usr/bin/python3
"""shut_bench.py: the SHUT serial link (scripts/libs/core/shut.js) on the simulated SHUT UPS
(tests/sim/shut_ups.py) of the serial test bench, paced as a real line (10 bits a byte at the
line's speed), driven by the script-test executable in a temporary directory: the time of one
read of a 4703-byte report descriptor (588 answer frames, each acknowledged) at 2400 baud
(speed negotiation off) and at the speed negotiated by open (19200 baud). Goals: at 19200
baud under 4 s; at 2400 baud a tracking figure. Beside each figure: the time the frames alone
take on the line (3 bytes of framing per 8 data bytes), the floor of any implementation.

usage: bench/shut_bench.py [build dir] [--rounds N]"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from sim.serial_device import SerialDevice  # noqa: E402
from sim.shut_ups import ShutUps  # noqa: E402

SIZE = 4703
GOAL_FAST_S = 4.0

SCRIPT = r"""
include("scripts/libs/core/shut.js");
var mainCfg = {get: function (key, fallback) { return key == "scan.serialAutoSpeed" ? %(auto)s : fallback; }};
var link = new SHUT(), rec = {serialLink: new Serial(), serialSetup: {port: %(port)r, baudRate: 2400, byteSize: 8}};
if (!link.open(rec)) { System.print("open failed: " + rec.linkError); System.exit(1); }
System.print("rate " + rec.serialSetup.baudRate);
for (var r = 0; r < %(rounds)d; r++) {
  var t0 = Date.now();
  var d = link.send(rec, {requestType: 0x81, request: 0x06, value: 0x2200, index: 0, length: %(size)d});
  System.print("read " + (Date.now() - t0) + " " + (typeof d == "string" ? d.length : -1));
}
link.close(rec);
System.exit(0);
"""


class Descriptor:
    def __init__(self):
        self.descriptor = bytes((i * 13 + 5) & 0xFF for i in range(SIZE))

    def control(self, setup, data):
        if setup[:4] == b"\x81\x06\x00\x22":
            return self.descriptor
        return None

    def pop_input(self):
        return None


def measure(exe, auto, rounds):
    work = tempfile.mkdtemp(prefix="shut_bench_")
    try:
        shutil.copy2(exe, os.path.join(work, "rk2"))
        with SerialDevice(work, paced=True) as device:
            ShutUps(Descriptor()).serve(device)
            with open(os.path.join(work, "b.js"), "w") as f:
                f.write(SCRIPT % {"auto": "true" if auto else "false", "port": device.port, "rounds": rounds,
                                  "size": SIZE})
            r = subprocess.run(["./rk2", "b.js"], cwd=work, capture_output=True, timeout=600)
        lines = r.stdout.decode("latin-1").splitlines()
        rate = [int(l.split()[1]) for l in lines if l.startswith("rate ")]
        reads = [(int(l.split()[1]), int(l.split()[2])) for l in lines if l.startswith("read ")]
        if r.returncode != 0 or not rate or not reads or any(n != SIZE for _, n in reads):
            sys.exit("benchmark failed:\n" + r.stdout.decode("latin-1") + r.stderr.decode("latin-1"))
        return rate[0], min(ms for ms, _ in reads) / 1000.0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def wire_seconds(rate):
    frames = -(-SIZE // 8)
    return (SIZE + 3 * frames) * 10.0 / rate


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    exe = os.path.join(args.build, "test", "rk2")
    rate, slow = measure(exe, False, max(1, args.rounds // 2))
    print("%d-byte descriptor at %d baud: %.2f s (tracking figure; the frames alone %.1f s)"
          % (SIZE, rate, slow, wire_seconds(rate)))
    rate, fast = measure(exe, True, args.rounds)
    print("%d-byte descriptor at %d baud (negotiated): %.2f s (goal: under %.1f s; the frames alone %.1f s) %s"
          % (SIZE, rate, fast, GOAL_FAST_S, wire_seconds(rate), "goal met" if fast < GOAL_FAST_S else "goal NOT met"))


if __name__ == "__main__":
    main()
