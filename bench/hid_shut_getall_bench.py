#!/usr/bin/python3
"""hid_shut_getall_bench.py: one full read of the object list (HIDLayer.getAll) of the large
simulated UPS (tests/sim/hid_ups.py, sim_rack: 661 Feature fields in 141 reports, string
descriptors included) over the SHUT link, on the simulated SHUT UPS (tests/sim/shut_ups.py) of
the serial test bench paced as a real line, driven by the script-test executable in a temporary
directory: at 2400 baud (speed negotiation off) and at the speed open negotiates (19200 baud).
The report descriptor is read first and not counted. A second getAll in a new session is shown
beside (the fields without the Volatile bit are then kept). Tracking figures, in seconds.

usage: bench/hid_shut_getall_bench.py [build dir] [--only 2400,auto]"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from sim.hid_ups import rack_ups  # noqa: E402
from sim.serial_device import SerialDevice  # noqa: E402
from sim.shut_ups import ShutUps  # noqa: E402

SCRIPT = r"""
include("scripts/libs/core/shut.js");
include("scripts/libs/hid_layer.js");
var mainCfg = {get: function (key, fallback) { return key == "scan.serialAutoSpeed" ? %(auto)s : fallback; }};
var link = new SHUT();
var rec = {serialLink: new Serial(), serialSetup: {port: %(port)r, baudRate: 2400, byteSize: 8}, fileName: %(port)r,
           mode: "SHUT", connection: link};
var layer = new HIDLayer(rec);
if (!layer.open()) { System.print("open failed: " + rec.linkError); System.exit(1); }
System.print("rate " + rec.serialSetup.baudRate);
var t0 = Date.now();
if (!layer.initObjectList()) { System.print("no object list"); System.exit(1); }
System.print("descriptor " + (Date.now() - t0) + " " + layer.objectCount);
for (var r = 0; r < 2; r++) {
  layer.startSession();
  t0 = Date.now();
  var ok = layer.getAll(), ms = Date.now() - t0, n = 0, all = 0;
  for (var p in layer.objectList) {
    all++;
    if (layer.objectList[p].value) n++;
  }
  System.print("getall " + ms + " " + n + "/" + all + " " + ok);
}
layer.close();
System.exit(0);
"""


def measure(exe, auto):
    work = tempfile.mkdtemp(prefix="hid_getall_bench_")
    try:
        shutil.copy2(exe, os.path.join(work, "rk2"))
        with SerialDevice(work, paced=True) as device:
            ShutUps(rack_ups(), max_speed=4).serve(device)
            with open(os.path.join(work, "b.js"), "w") as f:
                f.write(SCRIPT % {"auto": "true" if auto else "false", "port": device.port})
            r = subprocess.run(["./rk2", "b.js"], cwd=work, capture_output=True, timeout=1200)
        out = r.stdout.decode("latin-1")
        lines = out.splitlines()
        rate = [int(l.split()[1]) for l in lines if l.startswith("rate ")]
        reads = [l.split()[1:] for l in lines if l.startswith("getall ")]
        if r.returncode != 0 or not rate or len(reads) != 2:
            sys.exit("benchmark failed:\n" + out + r.stderr.decode("latin-1"))
        return rate[0], [(int(ms) / 1000.0, n, ok) for ms, n, ok in reads]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--only", default="2400,auto")
    args = ap.parse_args()
    exe = os.path.join(args.build, "test", "rk2")
    for part in args.only.split(","):
        rate, reads = measure(exe, part == "auto")
        (full, n, ok), (again, _, _) = reads
        print("getAll of sim_rack over SHUT at %d baud%s: %.1f s, %s objects with a value (getAll %s; tracking figure); "
              "again in a new session: %.1f s" % (rate, " (negotiated)" if part == "auto" else "", full, n,
                                                  "complete" if ok == "true" else "stopped", again))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
