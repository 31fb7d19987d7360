"""test_shutdown_agent.py: the protective chain through the real agent, from a simulated UPS to
the recording bin/shutdown.sh of the harness: a UPS speaking XCP on a pseudo-terminal
(tests/sim/xcp_ups.py), one served by snmpsim from UPS-MIB recordings (tests/sim/ups_mib.py) and
USB HID Power Device UPSs served live to the stand-in libusb (tests/sim/hid_ups.py, the desktop
and the rack model) become the power source; the tests change the simulated state and assert the
decision (the published countdown Local.RunTimeToShutdown, the shut-off order the XCP simulator
receives or the report writes the HID UPS accepts, the recorded shutdown.sh arguments, their order
and timing, the system log entries). Timings are shortened through settings only (shutdown
duration, timer, grace period)."""
import filecmp
import json
import os
import re
import time

import pytest

from harness import STANDIN_DIR, wait_for

from hid_agent import HidAgent
from sim.hid_ups import FEATURE, desktop_ups, rack_ups
from sim.serial_device import SerialDevice
from sim.ups_mib import SCENARIOS, SnmpSim
from sim.xcp_ups import XcpUps

ID = "SIM123456789"
COUNTDOWN = "Local.RunTimeToShutdown"
PROTECTED = "System.PresentStatus.Protected"
# Reaction of a local XCP UPS (alarm period 0.5 s), the 5 s check period, the 5 s wait before
# the request, and slack for a loaded machine.
LAUNCH_BOUND_S = 0.5 + 5 + 5 + 5


def shutdown_settings(**given):
    s = {"powerSource": ID, "loadSegment": 1, "shutdownDuration": 30, "shutdownTimer": -1, "shutdownDelay": 0,
         "shutoffControl": 1, "shutdownType": "shutdown", "shutdownScript": "", "shutdownCriteria": ["#ShutdownReached"]}
    s.update(given)
    return s


def install_snmp_power_source(installation, sim, node_id, settings):
    """Configures `installation` for a fast-polled SNMPv1 UPS served by `sim` as node `node_id`,
    tagged as the shutdown-capable power source, with `settings` as shutdownSettings."""
    installation.config({
        "acquisition": {"pollingRate": 1000, "initDispatch": 10, "comLostGracePeriod": 2, "hangTimeout": 30,
                        "resetInterval": 1, "watchdogInterval": 500, "flushInterval": 500},
        "scan": {"firstScan": False, "autoScan": False},
        "snmp": {"requestPort": sim.port, "timeout": 500},
        "shutdownSettings": settings,
    })
    installation.probe(interval=100)
    installation.seed([(node_id, "rfc1628", {"System.Protocol.Enabled": "SNMPv1",
                                            "System.Network.SNMP.CommunityName": "ups",
                                            "System.Tag": "DEV,SDN,UPS"})])


class XcpSource:
    """A simulated XCP UPS on a pseudo-terminal that the agent's first scan finds and takes as
    its power source."""

    def __init__(self, installation, tmp_path, outlets=0, **shutdown):
        self.inst = installation
        self.ups = XcpUps(block_size=32, outlets=outlets)
        (tmp_path / "dev").mkdir()
        self.device = SerialDevice(tmp_path / "dev")
        self.device.__enter__()
        self.device.serve(self.ups.respond)
        installation.config({
            "acquisition": {"pollingRate": 2000, "comLostGracePeriod": 2, "resetInterval": 1, "flushInterval": 500},
            "scan": {"firstScan": True, "udpScan": False, "usbScan": False, "serialScan": True,
                     "serialRange": "", "serialPorts": [self.device.port]},
            "xcp": {"alarmPeriod": 500},
            "shutdownSettings": shutdown_settings(**shutdown),
        })
        installation.probe(interval=100)
        installation.developer(verbose={"ShutdownManager": 1})

    def status(self):
        snap = self.inst.snapshot()
        node = snap["nodes"].get(ID) if snap else None
        return node["status"] if node else {}

    def tags(self):
        return str(self.status().get("System.Tag", "")).split(",")

    def start(self):
        """Starts the agent and waits until the power source is checked with valid data (the
        first scan, then the offer of the found UPS 10 s later: slow on a loaded machine)."""
        self.inst.start()
        wait_for(lambda: "PWS" in self.tags() and self.status().get(PROTECTED) == 1, "power source checked", 120, 0.1)

    def shutoffs(self):
        """(time, parameter bytes) of the shut-off orders (0x8A) the UPS received."""
        return [(t, list(p)) for t, c, p in self.ups.commands if c == 0x8A]

    def close(self):
        self.device.__exit__(None, None, None)


@pytest.fixture
def xcp(installation, tmp_path):
    made = []

    def make(**kw):
        made.append(XcpSource(installation, tmp_path, **kw))
        return made[-1]
    yield make
    installation.kill_all()
    for m in made:
        m.close()


def wait_record(inst, count=1, timeout=LAUNCH_BOUND_S + 10):
    """The shutdown.sh calls once there are `count`, and the time the last one was seen."""
    wait_for(lambda: len(inst.shutdown_record()) >= count, "%d shutdown.sh call(s)" % count, timeout, 0.05)
    return inst.shutdown_record(), time.monotonic()


def system_logs(inst, label):
    """Messages of the system-log entries with `label`, oldest first."""
    rows = inst.rows("SELECT module, level, event FROM logs WHERE type = 4 AND instr(event, ?) > 0 ORDER BY logID",
                     (label,))
    return [(m, lvl, _msg(e)) for m, lvl, e in rows]


def _msg(event):
    """The msg field of a stored event literal ({log:"...", msg:"...", ...})."""
    m = re.search(r'msg:"((?:[^"\\]|\\.)*)"', event)
    return json.loads('"%s"' % m.group(1).replace("\\'", "'")) if m else ""


def wait_logs(inst, label, count=1, timeout=15):
    return wait_for(lambda: len(system_logs(inst, label)) >= count and system_logs(inst, label), label, timeout, 0.2)


def recorder_is_installed(inst):
    return filecmp.cmp(inst.path("bin/shutdown.sh"), os.path.join(STANDIN_DIR, "shutdown.sh"), shallow=False)


def test_xcp_low_battery_orders_the_shutoff_then_the_os_shutdown(installation, xcp):
    src = xcp(shutdownDuration=30)
    src.start()
    assert installation.shutdown_record() == [] and src.shutoffs() == [], "nothing on normal power"
    failure = time.monotonic()
    src.ups.on_battery, src.ups.charge = True, 15
    wait_for(lambda: src.status().get(COUNTDOWN) == 0, "countdown at 0", 15, 0.05)
    record, seen = wait_record(installation)
    assert record == [["-shutdown", "-force"]]
    assert seen - failure < LAUNCH_BOUND_S, "launched %.1f s after the failure" % (seen - failure)
    orders = src.shutoffs()
    assert [p for _, p in orders] == [[30, 0]], "whole UPS off after the shutdown duration"
    assert orders[0][0] < seen - 3, "the shut-off order precedes the request by the 5 s wait"
    executed = wait_logs(installation, "/Log/Shutdown/Executed")
    assert executed[0][0] == "ShutdownManager/shutdown"
    assert executed[0][2] == ("Execute shutdown type: 'shutdown'\nShutdown criterion: 'lowBatDate'\n"
                              "Reason: 'Shutdown action launched'")
    assert wait_logs(installation, "/Log/Shutoff/Executed")[0][0] == "ShutdownManager/shutoff"
    time.sleep(6)
    assert len(installation.shutdown_record()) == 1, "one launch while the condition holds"
    assert recorder_is_installed(installation), "only the recording shutdown.sh was ever reachable"
    installation.stop()


def test_xcp_timer_countdown_cleared_by_mains_then_launch_on_time(installation, xcp):
    src = xcp(shutdownTimer=20, shutoffControl=0)
    src.start()
    src.ups.on_battery = True
    wait_for(lambda: (src.status().get(COUNTDOWN) or -1) > 0, "countdown published", 15, 0.05)
    assert src.status()[COUNTDOWN] in (10, 20)
    src.ups.on_battery = False
    wait_for(lambda: src.status().get(COUNTDOWN) == -1, "countdown cleared", 15, 0.05)
    time.sleep(20)
    assert installation.shutdown_record() == [], "mains back before the date: no launch"
    failure = time.monotonic()
    src.ups.on_battery = True
    record, seen = wait_record(installation, timeout=45)
    assert record == [["-shutdown", "-force"]]
    assert 20 - 1 <= seen - failure <= 20 + LAUNCH_BOUND_S, "launched %.1f s after the failure" % (seen - failure)
    assert src.shutoffs() == [], "shutoffControl 0: no order"
    src.ups.on_battery = False
    time.sleep(6)
    assert len(installation.shutdown_record()) == 1, "mains back after the launch: the launch stands"
    installation.stop()


def test_xcp_load_segment_2_orders_its_outlet(installation, xcp):
    src = xcp(outlets=2, loadSegment=2, shutdownDuration=40)
    src.start()
    src.ups.on_battery, src.ups.charge = True, 10
    record, _ = wait_record(installation)
    assert record == [["-shutdown", "-force"]]
    assert [p for _, p in src.shutoffs()] == [[40, 0, 1]], "load segment 2 is outlet 1 of the UPS"
    wait_for(lambda: src.status().get("UPS.OutletSystem.Outlet[2].DelayBeforeShutdown") is not None,
             "announced outlet delay", 10, 0.1)
    installation.stop()


def test_xcp_overload_rule_fires_on_mains(installation, xcp):
    src = xcp(shutdownCriteria=["#UpsOverload", "#ShutdownReached"], shutdownType="shutoff")
    src.start()
    src.ups.load = 110
    record, _ = wait_record(installation)
    assert record == [["-shutoff", "-force"]]
    assert "Shutdown criterion: '#UpsOverload'" in wait_logs(installation, "/Log/Shutdown/Executed")[0][2]
    installation.stop()


@pytest.mark.parametrize("rules,launched", [(["#ShutdownReached"], False),
                                            (["#CommunicationLost", "#ShutdownReached"], True)])
def test_xcp_silent_ups_launches_only_with_the_communication_rule(installation, xcp, rules, launched):
    src = xcp(shutdownCriteria=rules)
    src.start()
    src.ups.silent = True
    wait_for(lambda: src.status().get("System.PresentStatus.CommunicationError") == 1, "communication error", 60, 0.1)
    src.ups.on_battery, src.ups.charge = True, 10  # unseen by the agent
    if launched:
        record, _ = wait_record(installation)
        assert record == [["-shutdown", "-force"]]
        assert "'#CommunicationLost'" in wait_logs(installation, "/Log/Shutdown/Executed")[0][2]
    else:
        time.sleep(15)
        assert installation.shutdown_record() == [], "a lost source starts no countdown by itself"
        assert src.status().get(COUNTDOWN) == -1
    installation.stop()


def test_xcp_failed_os_shutdown_is_logged_falls_back_and_is_retried(installation, xcp):
    # A recorder that records, then fails like a refused sudo.
    with open(os.path.join(STANDIN_DIR, "shutdown.sh")) as f:
        installation.write("bin/shutdown.sh", f.read() + "exit 1\n")
    os.chmod(installation.path("bin/shutdown.sh"), 0o755)
    src = xcp(shutdownType="hibernate")
    src.start()
    src.ups.on_battery, src.ups.charge = True, 10
    record, _ = wait_record(installation, 2)
    assert record == [["-hibernate"], ["-shutdown", "-force"]], "hibernation, then the forced shutdown"
    failures = wait_logs(installation, "/Log/Shutdown/Failure", 2)
    assert [(m, lvl) for m, lvl, _ in failures[:2]] == [("ShutdownManager/shutdown/hibernate", 2)] * 2
    assert failures[0][2] == "Unable to execute shutdown type 'hibernate', try standard shutdown"
    assert failures[1][2] == "Unable to execute shutdown after hibernate failure"
    assert system_logs(installation, "/Log/Shutdown/Executed") == [], "never reported executed"
    record, _ = wait_record(installation, 4, timeout=80)
    assert record[2:] == [["-hibernate"], ["-shutdown", "-force"]], "tried once more after 60 s"
    time.sleep(5)
    assert len(installation.shutdown_record()) == 4, "only once"
    installation.stop()


def test_xcp_device_countdown_on_mains_launches_before_the_ups_cuts(installation, xcp):
    src = xcp(outlets=2, shutdownDuration=30)
    src.start()
    announced = time.monotonic()
    # The UPS's own countdown (both outlets off in 45 s), mains present: the computer must start
    # its 30 s shutdown 15 s from now (one evaluation later at most).
    src.ups.pending_off[1] = src.ups.pending_off[2] = announced + 45
    record, seen = wait_record(installation, timeout=40)
    assert record == [["-shutdown", "-force"]]
    assert 15 - 1 <= seen - announced <= 15 + LAUNCH_BOUND_S, "launched %.1f s after the announce" % (seen - announced)
    assert "Shutdown criterion: 'delayBeforeShutdownDate'" in wait_logs(installation, "/Log/Shutdown/Executed")[0][2]
    installation.stop()


# Busy script work on pool threads: each holds the engine 20 ms at a stretch, then lets it go.
BUSY_POOL = """
var BusyPool = {stop: false};
for (var b = 0; b < 6; b++) {
  ThreadPool.run(function () {
    while (!BusyPool.stop) {
      var t0 = Date.now(), x = 0;
      while (Date.now() - t0 < 20) x += Math.sqrt(x + 1);
      System.sleep(0);
    }
  }, null);
}
"""


def test_xcp_launch_on_time_with_the_pool_saturated(installation, xcp):
    src = xcp(shutdownTimer=15, shutoffControl=0)
    with open(installation.path("probe/agent_probe.js"), "a") as f:
        f.write(BUSY_POOL)
    src.start()
    failure = time.monotonic()
    src.ups.on_battery = True
    record, seen = wait_record(installation, timeout=45)
    assert record == [["-shutdown", "-force"]]
    # The busy threads share the machine's cores with the agent: more slack, still far from a
    # starved check (minutes).
    assert 15 - 1 <= seen - failure <= 15 + LAUNCH_BOUND_S + 10, "launched %.1f s after the failure" % (seen - failure)
    installation.stop()


def test_snmp_low_battery_launches_the_os_shutdown(installation, tmp_path):
    sim = SnmpSim(tmp_path, {"ups": SCENARIOS["online"]()}, v3_recording="ups")
    sim.start()
    try:
        install_snmp_power_source(installation, sim, "127.0.0.1", shutdown_settings(powerSource="127.0.0.1"))
        installation.start()

        def status():
            snap = installation.snapshot()
            node = snap["nodes"].get("127.0.0.1") if snap else None
            return node["status"] if node else {}
        wait_for(lambda: "PWS" in str(status().get("System.Tag")) and status().get(PROTECTED) == 1,
                 "power source checked", 60, 0.1)
        assert installation.shutdown_record() == []
        sim.recordings["ups"] = SCENARIOS["onbattery"]()
        sim.start_again()
        wait_for(lambda: (status().get(COUNTDOWN) or -1) > 0, "countdown on battery", 30, 0.1)
        assert installation.shutdown_record() == [], "12 minutes left: counting down"
        sim.recordings["ups"] = SCENARIOS["lowbattery"]()
        sim.start_again()
        record, _ = wait_record(installation, timeout=40)
        assert record == [["-shutdown", "-force"]]
        assert "Shutdown criterion: 'lowBatDate'" in wait_logs(installation, "/Log/Shutdown/Executed")[0][2]
        # The UPS MIB driver offers no shut-off: none is ordered, and the user is told why.
        assert wait_logs(installation, "/Log/Shutoff/") == [
            ("ShutdownManager/shutoff", 1, "Power source '127.0.0.1' cannot switch its output off: no shutoff order sent")]
        installation.stop()
    finally:
        sim.stop()
        sim.__exit__()


# ---- HID: USB HID Power Device UPSs served live to the stand-in libusb (hid_agent.py) ----------

HID_PS = "UPS.PowerSummary."
HID_OUT = "UPS.OutletSystem.Outlet[{0}]."
# Reaction of a USB UPS with the interrupt reader (milliseconds), the 5 s check period, the 5 s
# wait before the request, and slack for a loaded machine.
HID_LAUNCH_BOUND_S = 5 + 5 + 5
HID_MODELS = {"sim_desktop": (desktop_ups, "SD650A0001"), "sim_rack": (rack_ups, "SR3K0000042")}


@pytest.fixture
def hid(tmp_path):
    made = []

    def make(model="sim_desktop", **shutdown):
        build, node = HID_MODELS[model]
        agent = HidAgent(tmp_path, [build()], probe_ms=50, config={
            "acquisition": {"pollingRate": 2000, "comLostGracePeriod": 2, "resetInterval": 1, "flushInterval": 500},
            "shutdownSettings": shutdown_settings(powerSource=node, **shutdown)})
        made.append(agent)
        agent.start()
        agent.node, agent.ups = node, agent.models[0]
        ok = wait_for(lambda: "PWS" in str(agent.status(node).get("System.Tag")) and
                      agent.status(node).get(PROTECTED) == 1, "HID power source checked", 90, 0.1)
        assert ok
        return agent
    yield make
    for m in made:
        m.close()


def delay_writes(ups):
    """[(path, seconds)] of the delay fields (DelayBefore...) in the SET_REPORT requests the UPS
    accepted, in order, decoded with the model's own layout."""
    out = []
    for rid, data in ups.writes():
        for f in ups.reports[(FEATURE, rid)]:
            if "DelayBefore" in f.path:
                out.append((f.path, f.to_value(ups.unpack(f, data))))
    return out


def wait_launch(h, timeout=HID_LAUNCH_BOUND_S + 10):
    """Waits for the first shutdown.sh call, noting when the UPS had first accepted a delay write:
    (record, time the record was seen, time the first delay write was seen or None)."""
    deadline, written = time.monotonic() + timeout, None
    while time.monotonic() < deadline:
        if written is None and delay_writes(h.ups):
            written = time.monotonic()
        record = h.inst.shutdown_record()
        if record:
            return record, time.monotonic(), written
        time.sleep(0.02)
    raise AssertionError("no shutdown.sh call within %d s; agent output (end):\n%s" %
                         (timeout, h.inst.agent.output()[-5000:]))


# model, load segment, shutdown duration -> the delay writes the UPS must accept. The whole desktop
# UPS is cut through its PowerSummary pair (output back 10 s after); the rack one restarts itself
# (DelayBeforeReboot); outlet 2 of the rack counts seconds, outlet 3 counts whole minutes on the
# wire (a delay rounds up, never down to an earlier cut).
HID_SHUTOFFS = [
    ("sim_desktop", 1, 30, [(HID_PS + "DelayBeforeShutdown", 30), (HID_PS + "DelayBeforeStartup", 40)]),
    ("sim_rack", 1, 30, [(HID_PS + "DelayBeforeReboot", 30)]),
    ("sim_rack", 2, 40, [(HID_OUT.format(2) + "DelayBeforeShutdown", 40)]),
    ("sim_rack", 3, 20, [(HID_OUT.format(3) + "DelayBeforeShutdown", 60)]),
]


@pytest.mark.parametrize("model,segment,duration,writes", HID_SHUTOFFS)
def test_hid_low_battery_writes_the_shutoff_then_launches(hid, model, segment, duration, writes):
    h = hid(model, loadSegment=segment, shutdownDuration=duration)
    assert h.inst.shutdown_record() == [] and delay_writes(h.ups) == [], "nothing on normal power"
    failure = time.monotonic()
    h.ups.set(on_battery=True, charge=10)
    record, seen, written = wait_launch(h)
    assert record == [["-shutdown", "-force"]]
    assert seen - failure < HID_LAUNCH_BOUND_S, "launched %.1f s after the failure" % (seen - failure)
    assert delay_writes(h.ups) == writes
    assert written is not None and written < seen - 3, "the shut-off writes precede the request by the 5 s wait"
    # Charge already under the UPS's limit: that date is the earliest (before the low-battery flag's).
    executed = wait_logs(h.inst, "/Log/Shutdown/Executed")
    assert "Shutdown criterion: 'remainingCapacityLimitDate'" in executed[0][2]
    shutoff = wait_logs(h.inst, "/Log/Shutoff/Executed")
    assert shutoff[0][0] == "ShutdownManager/shutoff" and "load segment %d" % segment in shutoff[0][2]
    assert system_logs(h.inst, "/Log/Shutoff/Failure") == []
    if segment > 1:
        assert h.ups.outlets[1] is True, "only the computer's outlet is cut"
    time.sleep(6)
    assert len(h.inst.shutdown_record()) == 1, "one launch while the condition holds"
    assert recorder_is_installed(h.inst)
    h.inst.stop()


def test_hid_mains_back_clears_the_countdown_then_launch_on_time(hid):
    h = hid(shutdownTimer=15, shutoffControl=0)
    h.ups.set(on_battery=True)
    wait_for(lambda: (h.status(h.node).get(COUNTDOWN) or -1) > 0, "countdown published", 15, 0.05)
    assert h.status(h.node)[COUNTDOWN] in (10, 20), "published in tens of seconds"
    h.ups.set(on_battery=False)
    wait_for(lambda: h.status(h.node).get(COUNTDOWN) == -1, "countdown cleared", 15, 0.05)
    time.sleep(17)
    assert h.inst.shutdown_record() == [], "mains back before the date: no launch"
    failure = time.monotonic()
    h.ups.set(on_battery=True)
    record, seen, _ = wait_launch(h, timeout=45)
    assert record == [["-shutdown", "-force"]]
    assert 15 - 1 <= seen - failure <= 15 + HID_LAUNCH_BOUND_S, "launched %.1f s after the failure" % (seen - failure)
    assert delay_writes(h.ups) == [], "shutoffControl 0: no write"
    assert "Shutdown criterion: 'shutdownTimerDate'" in wait_logs(h.inst, "/Log/Shutdown/Executed")[0][2]
    h.inst.stop()
