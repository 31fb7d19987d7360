"""hid_agent.py: the packaged agent in front of simulated HID UPSs, shared by the HID UPS
integration tests and benchmarks: live USB devices of tests/sim/hid_ups.py models served to the
stand-in libusb (tests/sim/usb_live.py), SHUT ports, and the developer hook hid_seed.js (with the
probe) that makes an `ups_pdc` node of each, as the local scan does.

    with HidAgent(tmp_path, [desktop_ups()]) as h:
        h.wait_status("SD650A0001", AC, 1)
        h.models[0].set(on_battery=True)
        h.event_date("SD650A0001", AC, 0, after_ms)"""
import os
import time

from harness import BINARY_DIR, PROBE_PATH, PROBE_SCRIPT, Installation
from sim.usb_live import LiveUsb

HERE = os.path.dirname(os.path.abspath(__file__))
SEED_SCRIPT = os.path.join(HERE, "hid_seed.js")
STANDIN = os.path.join(BINARY_DIR, "usbstandin")
AC = "UPS.PowerSummary.PresentStatus.ACPresent"


class HidAgent:
    def __init__(self, work, models, shut_ports=(), probe_ms=50, config=None):
        self.work, self.models, self.shut_ports = str(work), list(models), list(shut_ports)
        self.probe_ms, self.extra = probe_ms, config or {}
        self.lives, self.inst = [], None

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.close()
            raise

    def __exit__(self, *exc):
        self.close()

    def start(self):
        lines = ""
        for i, model in enumerate(self.models):
            live = LiveUsb(model, os.path.join(self.work, "ups%d.sock" % i)).start()
            self.lives.append(live)
            lines += live.model_line(bus=1, address=4 + i)
        with open(os.path.join(self.work, "usb_model.txt"), "w") as f:
            f.write(lines)
        self.inst = Installation(os.path.join(self.work, "inst"))
        tree = {"scan": {"usbScan": False, "serialScan": False}, "developer": {"hidSeed": {"shutPorts": self.shut_ports}}}
        tree.update(self.extra)
        self.inst.config(tree)
        self.inst.probe(interval=self.probe_ms)
        with open(SEED_SCRIPT) as seed, open(PROBE_SCRIPT) as probe:
            self.inst.write(PROBE_PATH, seed.read() + "\n" + probe.read())
        self.inst.env = dict(self.inst.env, LD_LIBRARY_PATH=STANDIN, RK2_USB_MODEL=os.path.join(self.work, "usb_model.txt"))
        self.inst.start(timeout=120)
        return self

    def close(self):
        if self.inst:
            self.inst.kill_all()
        for live in self.lives:
            live.stop()

    def status(self, node):
        snap = self.inst.snapshot() or {}
        return snap.get("nodes", {}).get(node, {}).get("status", {})

    def wait_status(self, node, obj, value, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.status(node).get(obj) == value:
                return True
            time.sleep(0.05)
        return False

    def event_date(self, node, obj, value, after_ms, timeout=10):
        """The date (ms) of the first event of `node` setting `obj` to `value` at or after
        `after_ms` in the recent-event feed, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for e in (self.inst.snapshot() or {}).get("eventList", []):
                if (e.get("nodeID") == node and e.get("object") == obj and e.get("value") == value
                        and e.get("date", 0) >= after_ms):
                    return e["date"]
            time.sleep(0.01)
        return None
