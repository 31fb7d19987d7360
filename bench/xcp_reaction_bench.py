#!/usr/bin/env python3
"""xcp_reaction_bench.py: how fast mains failure at a local XCP UPS reaches the agent, and what
supervising simulated serial XCP UPSs costs. The packaged agent (build/out/rk2 -start) runs in a
fresh installation directory with simulated UPSs (tests/sim/xcp_ups.py) on pseudo-terminals at
a paced line (9600 baud, bytes take their time) named by scan.serialPorts, default periods; for
the USB figure, with one simulated UPS on USB (tests/sim/xcp_usb_ups.py) served live to the
stand-in libusb (build/usbstandin) and found by the USB scan.

- reaction: over `switches` switches, the time from the simulator going on battery until the
  node's UPS.PowerSummary.PresentStatus.ACPresent event is in the recent-event feed (the event's
  own date, read through the harness's probe); median and maximum beside the goal (1 s), over
  serial and over USB.
- cost: CPU (utime + stime, percent of one core) and VmRSS of the agent supervising 1 and then
  8 UPSs over `seconds`, once every node is up.

usage: bench/xcp_reaction_bench.py [--build DIR] [--switches N] [--seconds S] [--usb-only]"""
import argparse
import os
import statistics
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests"))
sys.path.insert(0, os.path.join(here, "..", "tests", "integration"))

AC = "UPS.PowerSummary.PresentStatus.ACPresent"


def start_agent(build, count, work):
    os.environ.setdefault("RK2_BINARY_DIR", build)
    os.environ.setdefault("RK2_SOURCE_DIR", os.path.join(here, ".."))
    from harness import Installation
    from sim.serial_device import SerialDevice
    from sim.xcp_ups import XcpUps
    devices, upss = [], []
    os.makedirs(os.path.join(work, "dev"), exist_ok=True)
    for i in range(count):
        ups = XcpUps(serial="SIMBENCH%04d" % i)
        dev = SerialDevice(os.path.join(work, "dev"), name="ttyB%d" % i, rate=9600, paced=True)
        dev.serve(ups.respond)
        devices.append(dev)
        upss.append(ups)
    inst = Installation(os.path.join(work, "inst%d" % count))
    inst.config({"scan": {"firstScan": True, "udpScan": False, "usbScan": False, "serialRange": "",
                          "serialPorts": [d.port for d in devices]}})
    inst.probe(interval=50)
    inst.start()
    return inst, devices, upss


def start_usb_agent(build, work):
    os.environ.setdefault("RK2_BINARY_DIR", build)
    os.environ.setdefault("RK2_SOURCE_DIR", os.path.join(here, ".."))
    from harness import Installation
    from sim.usb_live import LiveUsb
    from sim.xcp_usb_ups import XcpUsbUps
    device = XcpUsbUps(serial="SIMBENCHUSB1")
    live = LiveUsb(device, os.path.join(work, "ups.sock")).start()
    inst = Installation(os.path.join(work, "instusb"))
    inst.write("model.txt", live.model_line(bus=1, address=4))
    inst.config({"scan": {"firstScan": True, "udpScan": False, "usbScan": True, "serialScan": False,
                          "serialRange": "", "serialPorts": []}})
    inst.probe(interval=50)
    inst.env.update(LD_LIBRARY_PATH=os.path.join(build, "usbstandin"), RK2_USB_MODEL=str(inst.path("model.txt")))
    inst.start()
    return inst, live, device.ups


def reaction(inst, ups, switches, title):
    """Switches `ups` to battery and back `switches` times; prints median and maximum."""
    node = ups.serial
    wait_nodes(inst, [node])
    delays = []
    for _ in range(switches):
        t0 = time.time() * 1000
        ups.on_battery = True
        d = event_date(inst, node, 0, t0)
        if d is not None:
            delays.append(d - t0)
        ups.on_battery = False
        event_date(inst, node, 1, time.time() * 1000 - 5000)
        time.sleep(1.0)
    print("Reaction over %s, %d switches:" % (title, switches))
    if delays:
        print("  median %6.0f ms   max %6.0f ms   (goal: within 1000 ms; missed: %d)" %
              (statistics.median(delays), max(delays), switches - len(delays)))
    else:
        print("  no event seen")


def usb_reaction(build, work, switches):
    inst, live, ups = start_usb_agent(build, work)
    try:
        reaction(inst, ups, switches, "USB (live device on the stand-in libusb)")
    finally:
        inst.kill_all()
        live.stop()


def wait_nodes(inst, ids, timeout=180):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        snap = inst.snapshot()
        if snap and all(snap["nodes"].get(i, {}).get("status", {}).get(AC) == 1 for i in ids):
            return snap
        time.sleep(0.2)
    raise SystemExit("the UPSs did not all come up within %d s" % timeout)


def event_date(inst, node_id, value, after_ms, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        snap = inst.snapshot() or {}
        for e in snap.get("eventList", []):
            if e.get("nodeID") == node_id and e.get("object") == AC and e.get("value") == value and e.get("date", 0) >= after_ms:
                return e["date"]
        time.sleep(0.02)
    return None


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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(here, "..", "build"))
    p.add_argument("--switches", type=int, default=20)
    p.add_argument("--seconds", type=int, default=60)
    p.add_argument("--usb-only", action="store_true", help="the USB reaction figure only")
    a = p.parse_args()
    build = os.path.abspath(a.build)
    with tempfile.TemporaryDirectory() as work:
        if a.usb_only:
            usb_reaction(build, work, a.switches)
            return
        inst, devices, upss = start_agent(build, 1, work)
        try:
            reaction(inst, upss[0], a.switches, "serial (9600 baud, paced)")
            pid = inst.agent.proc.pid
            c0, _ = cpu_and_rss(pid)
            time.sleep(a.seconds)
            c1, rss = cpu_and_rss(pid)
            print("Cost, 1 UPS : CPU %5.2f %% of one core, VmRSS %d kB" % (100 * (c1 - c0) / a.seconds, rss))
        finally:
            inst.kill_all()
            for d in devices:
                d.close()
        usb_reaction(build, work, a.switches)
        inst, devices, upss = start_agent(build, 8, work)
        try:
            wait_nodes(inst, [u.serial for u in upss], timeout=300)
            pid = inst.agent.proc.pid
            c0, _ = cpu_and_rss(pid)
            time.sleep(a.seconds)
            c1, rss = cpu_and_rss(pid)
            print("Cost, 8 UPSs: CPU %5.2f %% of one core, VmRSS %d kB" % (100 * (c1 - c0) / a.seconds, rss))
        finally:
            inst.kill_all()
            for d in devices:
                d.close()


if __name__ == "__main__":
    main()
