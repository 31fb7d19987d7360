#!/usr/bin/python3
"""serial_bench.py: the serial module (bin/mserial) on a simulated device of the serial test bench
(tests/sim/serial_device.py), driven by the script-test executable in a temporary directory:

 (1) the CPU time of reads that wait their whole bound (0.75 s) for bytes that never come, as a
     fraction of the wall time they take: with the line silent (read({count: 1})), and with one
     byte pending of two (read({count: 2})). Goal: under 1 %. CPU time is that of every thread
     of the process (/proc/<pid>/task/*/schedstat, nanoseconds), sampled when the script says
     it starts and ends the reads.
 (2) round trips per second: the script writes a 10-byte request and reads the 40-byte answer
     that the simulator sends back for each. Tracking figure (the simulator is Python).

usage: bench/serial_bench.py [build dir] [--reads N] [--seconds S]"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from sim.serial_device import SerialDevice  # noqa: E402

IDLE_SCRIPT = r"""
include("scripts/libs/core/serial.js");
var s = new Serial();
if (!s.open({port: %(port)r})) { System.print("open failed: " + s.lastError); System.exit(1); }
function phase(name, count, reads) {
  System.print("start " + name);
  System.sleep(300);  // the sampler reads the counters meanwhile
  var t0 = Date.now(), got = 0;
  for (var i = 0; i < reads; i++) got += s.read({count: count}).length;
  var ms = Date.now() - t0;
  System.print("end " + name + " " + ms + " " + got);
  System.sleep(300);
}
phase("silent", 1, %(reads)d);
System.print("pending");
System.sleep(500);  // the device sends one byte meanwhile
phase("one-of-two", 2, %(reads)d);
System.exit(0);
"""

ROUND_TRIP_SCRIPT = r"""
include("scripts/libs/core/serial.js");
var s = new Serial();
if (!s.open({port: %(port)r, baudRate: 19200})) { System.print("open failed: " + s.lastError); System.exit(1); }
var request = "0123456789", n = 0, bad = 0, t0 = Date.now(), end = t0 + %(ms)d;
while (Date.now() < end) {
  if (s.write({content: request}) != 10 || s.read({count: 40}).length != 40) bad++;
  n++;
}
System.print("trips " + n + " " + (Date.now() - t0) + " " + bad);
System.exit(0);
"""


def cpu_ns(pid):
    """CPU time of every thread of `pid` so far, in nanoseconds."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError):
            pass  # a thread that ended meanwhile
    return total


class Script:
    """The script-test executable running `source` in `directory`; its output lines arrive on a
    thread, each with the process's CPU time and the wall time when it was read."""

    def __init__(self, exe, directory, source):
        path = os.path.join(directory, "bench.js")
        with open(path, "w", encoding="latin-1") as f:
            f.write(source)
        self.proc = subprocess.Popen([exe, "bench.js"], cwd=directory, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            sample = (raw.decode("latin-1").rstrip("\n"), time.monotonic(), cpu_ns(self.proc.pid))
            with self.changed:
                self.lines.append(sample)
                self.changed.notify_all()

    def wait_line(self, prefix, timeout=120):
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for sample in self.lines:
                    if sample[0].startswith(prefix):
                        return sample
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not any(l[0].startswith(prefix) for l in self.lines):
                    raise SystemExit("no line %r; output:\n%s" % (prefix, "\n".join(l[0] for l in self.lines)))
                self.changed.wait(min(left, 0.1))

    def finish(self):
        self.proc.wait(60)


def idle_reads(exe, work, reads):
    with SerialDevice(work, "ttyIdle") as device:
        script = Script(exe, work, IDLE_SCRIPT % {"port": device.port, "reads": reads})
        figures = []
        for name in ("silent", "one-of-two"):
            script.wait_line("start " + name)
            time.sleep(0.15)  # inside the script's 300 ms pause
            t0, c0 = time.monotonic(), cpu_ns(script.proc.pid)
            end = script.wait_line("end " + name)
            t1, c1 = end[1], end[2]
            words = end[0].split()
            figures.append((name, int(words[2]), int(words[3]), t1 - t0, (c1 - c0) / 1e9))
            if name == "silent":
                script.wait_line("pending")
                device.write(b"x")
        script.finish()
    print("(1) reads that wait their whole bound, %d reads each" % reads)
    for name, ms, got, wall, cpu in figures:
        fraction = 100.0 * cpu / wall
        print("    %-11s %6.0f ms per read, %d bytes read; CPU %.4f s over %.2f s wall = %.3f %%  (goal < 1 %%: %s)"
              % (name, ms / reads, got, cpu, wall, fraction, "met" if fraction < 1 else "NOT met"))


def round_trips(exe, work, seconds):
    def answer(buffer):
        if len(buffer) < 10:
            return None
        del buffer[:10]
        return bytes(range(40))

    with SerialDevice(work, "ttyTrip") as device:
        device.serve(answer)
        script = Script(exe, work, ROUND_TRIP_SCRIPT % {"port": device.port, "ms": int(seconds * 1000)})
        line = script.wait_line("trips ", timeout=seconds + 60)[0].split()
        script.finish()
        device.transcript.clear()
    n, ms, bad = int(line[1]), int(line[2]), int(line[3])
    print("(2) round trips (10-byte request, 40-byte answer): %d in %.2f s = %.0f per second, %d failed"
          "  (tracking figure)" % (n, ms / 1000.0, n * 1000.0 / ms, bad))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--reads", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    exe = os.path.join(args.build, "test", "rk2")
    if not os.access(exe, os.X_OK):
        raise SystemExit("no script-test executable at %s: build first" % exe)
    work = tempfile.mkdtemp(prefix="rk2_serial_bench.")
    try:
        shutil.copy2(exe, os.path.join(work, "rk2"))  # bin/mserial.so is extracted there
        exe = os.path.join(work, "rk2")
        idle_reads(exe, work, args.reads)
        round_trips(exe, work, args.seconds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
