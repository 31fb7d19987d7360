#!/usr/bin/env python3
"""hid_reaction_bench.py: how fast mains failure at a HID UPS reaches the agent, and what
supervising simulated USB HID UPSs costs. The packaged agent (build/out/rk2 -start) runs in a
fresh installation directory in front of simulated UPSs (tests/sim/hid_ups.py, desktop model):
live USB devices served to the stand-in libusb, or a SHUT UPS (tests/sim/shut_ups.py) on a
paced pseudo-terminal; the nodes are made by the tests' hid_seed.js hook as the local scan does
(tests/integration/hid_agent.py), default periods.

- reaction: over `switches` switches, the time from the simulator going on battery until the
  node's UPS.PowerSummary.PresentStatus.ACPresent event is in the recent-event feed (the
  event's own date, read through the harness's probe); median and maximum beside the goal:
  USB with the interrupt reader (goal under 200 ms), USB polling only (the device sends no
  Input report: the summary every 6 s), SHUT (notifications, at the negotiated speed).
- cost: CPU (utime + stime, percent of one core) and VmRSS of the agent supervising 1 and then
  8 USB UPSs over `seconds`, once every node is up.

usage: bench/hid_reaction_bench.py [--build DIR] [--switches N] [--seconds S] [--only usb,poll,shut,cost]"""
import argparse
import os
import random
import statistics
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests"))
sys.path.insert(0, os.path.join(here, "..", "tests", "integration"))

GOAL_USB_MS = 200


class NoInput:
    """The model without Input reports: a device only polling can follow."""

    def __init__(self, model):
        self.model = model

    def __getattr__(self, name):
        return getattr(self.model, name)

    def pop_input(self):
        return None


def desktops(n):
    from sim.hid_ups import desktop_ups
    models = []
    for i in range(n):
        m = desktop_ups()
        m.strings[3] = "SDBENCH%03d" % i
        models.append(m)
    return models


def reaction(h, model, node, switches, settle, jitter=0.0):
    """`settle` s between switches, plus a random part up to `jitter` s (so that the switches
    do not keep one phase of the polling period)."""
    from hid_agent import AC
    if not h.wait_status(node, AC, 1, 120):
        raise SystemExit("the UPS did not come up:\n" + h.inst.agent.output()[-3000:])
    delays, missed, rng = [], 0, random.Random(7)
    for _ in range(switches):
        t0 = time.time() * 1000
        model.set(on_battery=True)
        d = h.event_date(node, AC, 0, t0, timeout=20)
        if d is None:
            missed += 1
        else:
            delays.append(d - t0)
        model.set(on_battery=False)
        h.event_date(node, AC, 1, t0, timeout=20)
        time.sleep(settle + rng.uniform(0, jitter))
    return delays, missed


def show(label, delays, missed, goal):
    if delays:
        print("%s: median %6.0f ms   max %6.0f ms   (%s; missed: %d)" %
              (label, statistics.median(delays), max(delays), goal, missed))
    else:
        print("%s: no event seen" % label)
    sys.stdout.flush()


def cpu_and_rss(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return ticks / os.sysconf("SC_CLK_TCK"), rss


def cost(work, count, seconds):
    from hid_agent import AC, HidAgent
    models = desktops(count)
    with HidAgent(work, models, probe_ms=1000) as h:
        for i in range(count):
            if not h.wait_status("SDBENCH%03d" % i, AC, 1, 180):
                raise SystemExit("UPS %d did not come up" % i)
        time.sleep(5)
        pid = h.inst.agent.proc.pid
        c0, _ = cpu_and_rss(pid)
        time.sleep(seconds)
        c1, rss = cpu_and_rss(pid)
        print("Cost, %d USB UPS%s: CPU %5.2f %% of one core, VmRSS %d kB (tracking figure)" %
              (count, "" if count == 1 else "s", 100 * (c1 - c0) / seconds, rss))
        sys.stdout.flush()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(here, "..", "build"))
    p.add_argument("--switches", type=int, default=20)
    p.add_argument("--seconds", type=int, default=60)
    p.add_argument("--only", default="usb,poll,shut,cost")
    a = p.parse_args()
    os.environ.setdefault("RK2_BINARY_DIR", os.path.abspath(a.build))
    os.environ.setdefault("RK2_SOURCE_DIR", os.path.join(here, ".."))
    from hid_agent import HidAgent
    parts = a.only.split(",")
    with tempfile.TemporaryDirectory() as root:
        if "usb" in parts:
            work = os.path.join(root, "usb")
            os.makedirs(work)
            model = desktops(1)[0]
            with HidAgent(work, [model]) as h:
                show("Reaction, USB with the interrupt reader, %d switches" % a.switches,
                     *reaction(h, model, "SDBENCH000", a.switches, 0.3), "goal: under %d ms" % GOAL_USB_MS)
        if "poll" in parts:
            work = os.path.join(root, "poll")
            os.makedirs(work)
            model = desktops(1)[0]
            with HidAgent(work, [NoInput(model)]) as h:
                show("Reaction, USB polling only, %d switches" % a.switches,
                     *reaction(h, model, "SDBENCH000", a.switches, 0.3, 6.0), "tracking figure; summary every 6 s")
        if "shut" in parts:
            from sim.serial_device import SerialDevice
            from sim.shut_ups import ShutUps
            work = os.path.join(root, "shut")
            os.makedirs(work)
            model = desktops(1)[0]
            with SerialDevice(work, paced=True) as device:
                ShutUps(model, max_speed=4).serve(device)
                with HidAgent(work, [], shut_ports=[device.port]) as h:
                    show("Reaction, SHUT (notifications, negotiated speed), %d switches" % a.switches,
                         *reaction(h, model, "SDBENCH000", a.switches, 0.3), "tracking figure")
        if "cost" in parts:
            for count in (1, 8):
                work = os.path.join(root, "cost%d" % count)
                os.makedirs(work)
                cost(work, count, a.seconds)


if __name__ == "__main__":
    main()
