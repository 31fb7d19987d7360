#!/usr/bin/env python3
"""shutdown_latency_bench.py: decision latency of the protective chain through the real agent,
per protocol: from the simulator's state change (mains failure with a criterion already met:
low battery) to the recorded bin/shutdown.sh call (the harness's recorder), over `runs` runs
(median and maximum), split into the part up to the check that launches (the published countdown
at 0 in the agent's snapshot: the node's reaction and the wait for the next 5 s check) and the
part from there to the call (the 5 s wait before the request, the database flush, the request).
Between runs mains comes back, the bench waits for the countdown to clear, then waits out the
acquisition reset the agent orders 60 s after each launch (its power source is identified again),
so that every run is a new rising edge of the launch condition from a settled state: a machine
that launched its shutdown goes down, and no user meets that reset with a new failure (about
75 s per run).

- XCP: a serial XCP UPS on a pseudo-terminal (tests/sim/xcp_ups.py, 9600 baud, paced).
- XCP, shutdown imminent (xcp_imminent): the same UPS on mains raising its shutdown-imminent
  alarm; an XCP frame is checked by an 8-bit sum only, so the alarm is taken once a second poll
  confirms it (NodeManager's confirmation rows): the reaction is twice the alarm period.
- SNMP: snmpsim serving the UPS-MIB recordings (tests/sim/ups_mib.py), polled every second.
- HID: the desktop USB HID Power Device UPS (tests/sim/hid_ups.py) served live to the stand-in
  libusb (tests/integration/hid_agent.py), its changes read by the interrupt reader.

Goal per protocol: the node's reaction time (XCP: the 0.5 s alarm period; SNMP: the 1 s
polling period of this bench; HID: the interrupt reader, taken as 0.2 s) + 5 s (check period)
+ 5 s (the wait before the request).

usage: bench/shutdown_latency_bench.py [--build DIR] [--runs N] [--protocols xcp,snmp,hid,xcp_imminent]"""
import argparse
import os
import statistics
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests"))
sys.path.insert(0, os.path.join(here, "..", "tests", "integration"))

COUNTDOWN = "Local.RunTimeToShutdown"
SHUTDOWN = {"loadSegment": 1, "shutdownDuration": 30, "shutdownTimer": -1, "shutdownDelay": 0, "shutoffControl": 0,
            "shutdownType": "shutdown", "shutdownScript": "", "shutdownCriteria": ["#ShutdownReached"]}


def wait(pred, what, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.02)
    raise SystemExit("timed out waiting for " + what)


def status_of(inst, node_id):
    snap = inst.snapshot()
    node = snap["nodes"].get(node_id) if snap else None
    return node["status"] if node else {}


def node_of(inst, node_id):
    snap = inst.snapshot()
    return (snap["nodes"].get(node_id) if snap else None) or {}


# The acquisition reset ordered after each launch (ShutdownManager's timing.resetAfterMs).
RESET_AFTER_S = 60


def settle(inst, node_id, launched):
    """Waits out the reset ordered `RESET_AFTER_S` after the launch at `launched` (monotonic):
    until it was seen (the node's data invalid or a reset pending) or 20 s after it was due, then
    until the node is identified again with valid data and checked as protected."""
    def state():
        return node_of(inst, node_id).get("state") or {}
    while time.monotonic() < launched + RESET_AFTER_S - 5:
        time.sleep(0.5)
    deadline = launched + RESET_AFTER_S + 20
    while time.monotonic() < deadline:
        s = state()
        if s.get("reset") is True or s.get("dataValid") is False:
            break
        time.sleep(0.02)
    wait(lambda: state().get("reset") is False and state().get("dataValid") is True and
         status_of(inst, node_id).get("System.PresentStatus.Protected") == 1, "the power source identified again", 120)
    time.sleep(5)  # one check on the fresh data


def measure(inst, node_id, fail, restore, runs):
    """(total, to the launching check, from there to the call) in seconds for each run, from the
    state change: the time fail() returns when it gives one, else the time it was called."""
    wait(lambda: "PWS" in str(status_of(inst, node_id).get("System.Tag")) and
         status_of(inst, node_id).get("System.PresentStatus.Protected") == 1, "power source checked", 120)
    out = []
    for _ in range(runs):
        before = len(inst.shutdown_record())
        t0 = time.monotonic()
        t0 = fail() or t0
        launched = None
        while len(inst.shutdown_record()) <= before:
            if launched is None and status_of(inst, node_id).get(COUNTDOWN) == 0:
                launched = time.monotonic()
            if time.monotonic() - t0 > 60:
                node = node_of(inst, node_id)
                keys = ("System.Status", "UPS.PowerSummary.PresentStatus.ACPresent", COUNTDOWN,
                        "System.PresentStatus.CommunicationError", "System.CommunicationLost")
                sys.stderr.write("agent output (end):\n%s\nnode state %r, status %r\n" % (
                    inst.agent.output()[-6000:], node.get("state"), {k: node.get("status", {}).get(k) for k in keys}))
                raise SystemExit("timed out waiting for the shutdown.sh call")
            time.sleep(0.01)
        t1 = time.monotonic()
        launched = launched or t1
        out.append((t1 - t0, launched - t0, t1 - launched))
        print("  run %d: %.2f s (to the launching check %.2f s, then to the call %.2f s)" % ((len(out),) + out[-1]),
              file=sys.stderr, flush=True)
        restore()
        wait(lambda: status_of(inst, node_id).get(COUNTDOWN) == -1, "the countdown cleared", 60)
        if len(out) < runs:
            settle(inst, node_id, t1)
    return out


def xcp(build, work, runs, imminent=False):
    from harness import Installation
    from sim.serial_device import SerialDevice
    from sim.xcp_ups import XcpUps
    ups = XcpUps()
    os.makedirs(os.path.join(work, "dev"), exist_ok=True)
    dev = SerialDevice(os.path.join(work, "dev"), name="ttyL0", rate=9600, paced=True)
    dev.serve(ups.respond)
    inst = Installation(os.path.join(work, "xcp"))
    inst.config({"scan": {"firstScan": True, "udpScan": False, "usbScan": False, "serialRange": "",
                          "serialPorts": [dev.port]},
                 "shutdownSettings": dict(SHUTDOWN, powerSource=ups.serial)})
    inst.probe(interval=20)
    inst.developer(verbose={"ShutdownManager": 1})
    inst.start()
    try:
        def fail():
            if imminent:
                ups.alarms = {"AID_SHUTDOWN_IMMINENT"}
            else:
                ups.on_battery, ups.charge = True, 10

        def restore():
            ups.alarms = set()
            ups.on_battery, ups.charge = False, 100
        # Shutdown imminent on mains is stored once a second alarm poll confirms it: twice the
        # alarm period.
        return measure(inst, ups.serial, fail, restore, runs), 1.0 if imminent else 0.5
    finally:
        inst.stop()
        dev.close()


def snmp(build, work, runs):
    from harness import Installation
    from sim.ups_mib import SCENARIOS, SnmpSim
    sim = SnmpSim(work, {"ups": SCENARIOS["online"]()}, v3_recording="ups")
    sim.start()
    inst = Installation(os.path.join(work, "snmp"))
    inst.config({"acquisition": {"pollingRate": 1000, "initDispatch": 10},
                 "scan": {"firstScan": False, "autoScan": False},
                 "snmp": {"requestPort": sim.port, "timeout": 500},
                 "shutdownSettings": dict(SHUTDOWN, powerSource="127.0.0.1")})
    inst.probe(interval=20)
    inst.seed([("127.0.0.1", "rfc1628", {"System.Protocol.Enabled": "SNMPv1", "System.Network.SNMP.CommunityName": "ups",
                                         "System.Tag": "DEV,SDN,UPS"})])
    inst.start()
    try:
        def serve(name):
            # snmpsim serves a changed recording only once restarted: the change is when the
            # new server is ready (a card does not go silent while its UPS changes state).
            def f():
                sim.recordings["ups"] = SCENARIOS[name]()
                sim.start_again()
                return time.monotonic()
            return f
        return measure(inst, "127.0.0.1", serve("lowbattery"), serve("online"), runs), 1.0
    finally:
        inst.stop()
        sim.stop()
        sim.__exit__()


def hid(build, work, runs):
    from hid_agent import HidAgent
    from sim.hid_ups import desktop_ups
    node = "SD650A0001"
    # USB discovery on: the acquisition reset that follows each launch drops the node's device
    # record, and only a discovery pass finds the device again.
    agent = HidAgent(work, [desktop_ups()], probe_ms=20,
                     config={"scan": {"firstScan": False, "usbScan": True, "serialScan": False, "udpScan": False},
                             "shutdownSettings": dict(SHUTDOWN, powerSource=node)})
    agent.start()
    try:
        ups = agent.models[0]
        return measure(agent.inst, node, lambda: ups.set(on_battery=True, charge=10),
                       lambda: ups.set(on_battery=False, charge=100), runs), 0.2
    finally:
        agent.inst.stop()
        agent.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(here, "..", "build"))
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--protocols", default="xcp,snmp,hid")
    a = ap.parse_args()
    os.environ.setdefault("RK2_BINARY_DIR", os.path.abspath(a.build))
    os.environ.setdefault("RK2_SOURCE_DIR", os.path.join(here, ".."))
    for name in a.protocols.split(","):
        with tempfile.TemporaryDirectory(prefix="rk2_sd_latency_") as work:
            runs, reaction = {"xcp": xcp, "snmp": snmp, "hid": hid,
                              "xcp_imminent": lambda b, w, r: xcp(b, w, r, imminent=True)}[name](a.build, work, a.runs)
            times, check, call = ([r[i] for r in runs] for i in range(3))
            goal = reaction + 5 + 5
            print("%-5s runs %d: median %.2f s, max %.2f s (goal: within %.1f s = reaction %.1f + check 5 + wait 5)%s;"
                  " to the launching check median %.2f max %.2f, then to the call median %.2f max %.2f" %
                  (name, len(times), statistics.median(times), max(times), goal, reaction,
                   "" if max(times) <= goal else "  ** above the goal", statistics.median(check), max(check),
                   statistics.median(call), max(call)), flush=True)


if __name__ == "__main__":
    main()
