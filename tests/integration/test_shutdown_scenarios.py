"""test_shutdown_scenarios.py: more decisions of the protective chain through the real agent, as
tables of scenarios: the power source is a simulated XCP UPS on a pseudo-terminal or a UPS-MIB
agent served by snmpsim or a USB HID Power Device UPS served live to the stand-in libusb (the sources, waits and log readers of test_shutdown_agent.py); each
scenario changes the simulated state once and asserts the decision: the criterion or rule logged,
the launch time from the change (timings shortened through settings only), the countdown
published in Local.RunTimeToShutdown and its events, the shut-off order the UPS received before
the request, and the arguments recorded by bin/shutdown.sh. The last part tries the chain as
unusual and hostile devices would: a scaled "no countdown" sentinel, a card that does not know its
run time, an unknown shutdown type, a UPS replaced on its port, two units with one serial number,
alarm blocks forged with a valid checksum, and a communication error of one session."""
import contextlib
import re
import time

import pytest

from harness import wait_for
from test_shutdown_agent import (COUNTDOWN, HID_LAUNCH_BOUND_S, HID_PS, ID, LAUNCH_BOUND_S, PROTECTED, delay_writes,
                                 hid, install_snmp_power_source, recorder_is_installed, shutdown_settings,
                                 system_logs, wait_logs, wait_record, xcp)  # noqa: F401 (hid, xcp: fixtures)

from sim.ups_mib import SCENARIOS, SnmpSim, single_phase
from sim.serial_device import SerialDevice
from sim.xcp_ups import XcpUps

SHUTDOWN = [["-shutdown", "-force"]]


def countdown_events(inst, node):
    """(level, value) of the events of Local.RunTimeToShutdown on `node`, oldest first."""
    rows = inst.rows("SELECT level, event FROM logs WHERE module = ? AND instr(event, ?) > 0 ORDER BY logID",
                     (node, 'object:"%s"' % COUNTDOWN))
    out = []
    for level, event in rows:
        m = re.search(r"value:(-?\d+)", event)
        out.append((level, int(m.group(1)) if m else None))
    return out


class Watched:
    """A node's status reader that keeps the countdown values it sees, in order, repeats left out."""

    def __init__(self, status):
        self.read, self.published = status, []

    def __call__(self):
        status = self.read()
        v = status.get(COUNTDOWN)
        if v is not None and self.published[-1:] != [v]:
            self.published.append(v)
        return status


def watch_launch(inst, status, timeout, counted=True):
    """Waits for the first shutdown.sh call, reading `status` (a Watched) meanwhile, then (for a
    `counted` launch) for the countdown at 0: (record, time the record was seen, the countdown
    values published)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status()
        record = inst.shutdown_record()
        if record:
            seen = time.monotonic()
            if counted:
                wait_for(lambda: status().get(COUNTDOWN) == 0, "countdown at 0", 10, 0.05)
            return record, seen, status.published
        time.sleep(0.05)
    raise AssertionError("no shutdown.sh call within %d s; agent output (end):\n%s" %
                         (timeout, inst.agent.output()[-5000:]))


def wait_countdown_events(inst, node):
    return wait_for(lambda: (3, 0) in countdown_events(inst, node) and countdown_events(inst, node),
                    "the critical countdown event", 15, 0.2)


def assert_countdown(published, delay, events=None):
    """The countdown of a launch `delay` seconds after the change: the time left in tens of seconds
    (at most the delay) when there was time to count, then 0; with the driver's event rows
    (`events`), a warning for each time left and 0 as critical."""
    counting = [v for v in published if v > 0]
    assert published[-1] == 0, "published %r" % published
    if delay >= 20:
        assert counting, "the time left was published before the launch: %r" % published
    assert all(v % 10 == 0 and v <= round(delay / 10.0) * 10 for v in counting), published
    assert counting == sorted(counting, reverse=True), "counts down: %r" % published
    if events is not None:
        assert [v for lvl, v in events if lvl == 2] == counting, events


def assert_shutoff(inst, orders, seen, expected, segment):
    """The shut-off bytes the XCP UPS received, before the request by the 5 s wait, and their log."""
    if expected is None:
        assert orders == [], "shutoffControl 0: no order"
        assert system_logs(inst, "/Log/Shutoff/") == []
        return
    assert [p for _, p in orders] == expected
    assert orders[0][0] < seen - 3, "the shut-off order precedes the request by the 5 s wait"
    logged = wait_logs(inst, "/Log/Shutoff/Executed")
    assert logged[0][0] == "ShutdownManager/shutoff" and "load segment %d" % segment in logged[0][2]
    assert system_logs(inst, "/Log/Shutoff/Failure") == []


def assert_no_shutoff_possible(inst, node):
    """A power source that cannot cut its output (the UPS MIB driver): no order, and the user who
    asked for one (shutoffControl 1) is told once."""
    assert wait_logs(inst, "/Log/Shutoff/Failure") == [
        ("ShutdownManager/shutoff", 1, "Power source '%s' cannot switch its output off: no shutoff order sent" % node)]
    assert system_logs(inst, "/Log/Shutoff/Executed") == []


def assert_criterion(inst, criterion):
    executed = wait_logs(inst, "/Log/Shutdown/Executed")
    assert executed[0][0] == "ShutdownManager/shutdown"
    assert executed[0][2] == ("Execute shutdown type: 'shutdown'\nShutdown criterion: '%s'\n"
                              "Reason: 'Shutdown action launched'" % criterion)


# ---- XCP: one change of the UPS's state while it runs on mains --------------------------------

# id, settings, outlets, the change, criterion, seconds from the change to the launch, shut-off
# bytes (delay LE, outlet). Power failure cases keep every other criterion far away (30 min of
# runtime, charge above the UPS's low-battery level); fault rules fire on mains, no countdown.
XCP_CASES = [
    ("runtime_limit", {"runTimeToEmptyLimit": 1780}, 0, {"on_battery": True, "runtime": 1800},
     "runTimeToEmptyLimitDate", 20, [[30, 0]]),
    ("shutdown_imminent", {}, 0, {"on_battery": True, "charge": 40, "runtime": 900, "alarms": {"AID_SHUTDOWN_IMMINENT"}},
     "shutdownImminentDate", 0, [[30, 0]]),
    ("segment_3", {"loadSegment": 3, "shutdownDuration": 40}, 2, {"on_battery": True, "charge": 10},
     "lowBatDate", 0, [[40, 0, 2]]),
    ("ups_fault", {"shutdownCriteria": ["#UpsFault", "#ShutdownReached"]}, 0, {"alarms": {"AID_INVERTER_FAULT"}},
     "#UpsFault", None, [[30, 0]]),
    ("output_on_bypass", {"shutdownCriteria": ["#ShutdownReached", "#OutputOnBypass"], "shutoffControl": 0}, 0,
     {"alarms": {"AID_UPS_ON_BYPASS"}}, "#OutputOnBypass", None, None),
    ("redundancy_lost", {"shutdownCriteria": ["#RedundancyLost", "#ShutdownReached"]}, 0,
     {"alarms": {"AID_LOSS_OF_REDUNDANCY"}}, "#RedundancyLost", None, [[30, 0]]),
]


def run_xcp_case(installation, xcp, settings, outlets, change, criterion, delay, shutoff):
    src = xcp(outlets=outlets, **settings)
    src.start()
    time.sleep(2)
    assert installation.shutdown_record() == [] and src.shutoffs() == [], "nothing on normal power"
    changed = time.monotonic()
    for key, value in change.items():
        setattr(src.ups, key, value)
    record, seen, published = watch_launch(installation, Watched(src.status), (delay or 0) + LAUNCH_BOUND_S + 10,
                                           delay is not None)
    assert record == SHUTDOWN
    took = seen - changed
    if delay is None:
        assert took < LAUNCH_BOUND_S, "a fault rule launches at the next check: %.1f s" % took
        assert published == [-1] and src.status().get(COUNTDOWN) == -1, "no countdown for a fault rule"
        assert [e for e in countdown_events(installation, ID) if e[1] != -1] == []
    else:
        assert delay - 1 <= took <= delay + LAUNCH_BOUND_S, "launched %.1f s after the change" % took
        assert_countdown(published, delay, wait_countdown_events(installation, ID))
    assert_criterion(installation, criterion)
    segment = settings.get("loadSegment", 1)
    assert_shutoff(installation, src.shutoffs(), seen, shutoff, segment)
    if segment > 1:
        wait_for(lambda: src.status().get("UPS.OutletSystem.Outlet[%d].DelayBeforeShutdown" % segment) is not None,
                 "announced outlet delay", 10, 0.1)
        assert src.ups.outlets == [True, True] and 1 not in src.ups.pending_off, "only the computer's outlet"
    time.sleep(6)
    assert len(installation.shutdown_record()) == 1, "one launch while the condition holds"
    assert recorder_is_installed(installation)
    installation.stop()


def _cases(rows):
    return [pytest.param(*r[1:], id=r[0]) for r in rows]


@pytest.mark.parametrize("settings,outlets,change,criterion,delay,shutoff", _cases(XCP_CASES[:3]))
def test_xcp_power_failure_criteria(installation, xcp, settings, outlets, change, criterion, delay, shutoff):
    run_xcp_case(installation, xcp, settings, outlets, change, criterion, delay, shutoff)


@pytest.mark.parametrize("settings,outlets,change,criterion,delay,shutoff", _cases(XCP_CASES[3:]))
def test_xcp_fault_rules_launch_on_mains(installation, xcp, settings, outlets, change, criterion, delay, shutoff):
    run_xcp_case(installation, xcp, settings, outlets, change, criterion, delay, shutoff)


# ---- XCP: the UPS falls silent after the power failure ----------------------------------------

# id, rules, shutdown timer, criterion, seconds from the failure to the launch (None: at the next
# check once the loss shows). Without the rule the running countdown still ends at its date.
COMLOST_CASES = [
    ("without_rule", ["#ShutdownReached"], 30, "shutdownTimerDate", 30),
    ("with_rule", ["#CommunicationLost", "#ShutdownReached"], 300, "#CommunicationLost", None),
]


@pytest.mark.parametrize("rules,timer,criterion,delay", _cases(COMLOST_CASES))
def test_xcp_communication_lost_after_the_power_failure(installation, xcp, rules, timer, criterion, delay):
    src = xcp(shutdownCriteria=rules, shutdownTimer=timer)
    src.start()
    status = Watched(src.status)
    failure = time.monotonic()
    src.ups.on_battery = True
    wait_for(lambda: (status().get(COUNTDOWN) or -1) > 0, "countdown published", 15, 0.05)
    src.ups.silent = True
    wait_for(lambda: status().get("System.PresentStatus.CommunicationError") == 1 or
             status().get("System.CommunicationLost") == 1, "communication error", 60, 0.05)
    lost = time.monotonic()
    record, seen, published = watch_launch(installation, status, (delay or 0) + LAUNCH_BOUND_S + 10, delay is not None)
    assert record == SHUTDOWN
    if delay is None:
        assert seen - lost < LAUNCH_BOUND_S, "launched %.1f s after the loss showed" % (seen - lost)
    else:
        assert delay - 1 <= seen - failure <= delay + LAUNCH_BOUND_S, "launched %.1f s after the failure" % (
            seen - failure)
    if delay is None:
        # The rule fired before the timing one: the countdown shows the time left on the timer.
        assert 0 < published[-1] <= timer and 0 not in published, "published %r" % published
    else:
        # Frozen inputs: the countdown goes on from the last computed date to 0.
        assert_countdown(published, delay, wait_countdown_events(installation, ID))
    assert_criterion(installation, criterion)
    # The silent UPS cannot take the shut-off order: the driver's failure entry and the
    # manager's, never an executed one.
    failed = wait_for(lambda: [f for f in system_logs(installation, "/Log/Shutoff/Failure")
                               if f[0] == "ShutdownManager/shutoff"] and system_logs(installation, "/Log/Shutoff/Failure"),
                      "the shut-off failure", 15, 0.2)
    assert [m for m, _, _ in failed] == ["ups_xcp/shutoff", "ShutdownManager/shutoff"], failed
    assert failed[1][2] == "Shutoff order not accepted by '%s' (load segment 1)" % ID
    assert system_logs(installation, "/Log/Shutoff/Executed") == []
    assert recorder_is_installed(installation)
    installation.stop()


# ---- SNMP: a UPS-MIB agent whose recording changes once ---------------------------------------

SNMP_ID = "127.0.0.1"
# id, settings, recording after the change, criterion, seconds from the change to the launch.
SNMP_CASES = [
    ("runtime_limit", {"runTimeToEmptyLimit": 700}, SCENARIOS["onbattery"], "runTimeToEmptyLimitDate", 20),
    ("ups_fault", {"shutdownCriteria": ["#UpsFault", "#ShutdownReached"]}, lambda: single_phase(alarms=(1,)),
     "#UpsFault", None),
    ("output_on_bypass", {"shutdownCriteria": ["#ShutdownReached", "#OutputOnBypass"]}, SCENARIOS["bypass"],
     "#OutputOnBypass", None),
]
# A polled network UPS reacts within its polling period and a request's time.
SNMP_LAUNCH_BOUND_S = LAUNCH_BOUND_S + 3


@pytest.mark.parametrize("settings,recording,criterion,delay", _cases(SNMP_CASES[:1]))
def test_snmp_power_failure_criteria(installation, tmp_path, settings, recording, criterion, delay):
    run_snmp_case(installation, tmp_path, settings, recording, criterion, delay)


@pytest.mark.parametrize("settings,recording,criterion,delay", _cases(SNMP_CASES[1:]))
def test_snmp_fault_rules_launch_on_mains(installation, tmp_path, settings, recording, criterion, delay):
    run_snmp_case(installation, tmp_path, settings, recording, criterion, delay)


@contextlib.contextmanager
def snmp_power_source(installation, tmp_path, settings):
    """A fast-polled UPS-MIB agent on snmpsim, online, as the power source of a started agent that
    has checked it: yields (sim, status()) and stops both at the end."""
    sim = SnmpSim(tmp_path, {"ups": SCENARIOS["online"]()}, v3_recording="ups")
    sim.start()
    try:
        install_snmp_power_source(installation, sim, SNMP_ID, shutdown_settings(powerSource=SNMP_ID, **settings))
        installation.start()

        def status():
            snap = installation.snapshot()
            node = snap["nodes"].get(SNMP_ID) if snap else None
            return node["status"] if node else {}
        wait_for(lambda: "PWS" in str(status().get("System.Tag")) and status().get(PROTECTED) == 1,
                 "power source checked", 60, 0.1)
        yield sim, status
        installation.stop()
    finally:
        sim.stop()
        sim.__exit__()


def run_snmp_case(installation, tmp_path, settings, recording, criterion, delay):
    with snmp_power_source(installation, tmp_path, settings) as (sim, status):
        time.sleep(2)
        assert installation.shutdown_record() == [], "nothing on normal power"
        sim.recordings["ups"] = recording()
        sim.start_again()
        changed = time.monotonic()
        record, seen, published = watch_launch(installation, Watched(status), (delay or 0) + SNMP_LAUNCH_BOUND_S + 10,
                                               delay is not None)
        assert record == SHUTDOWN
        took = seen - changed
        if delay is None:
            assert took < SNMP_LAUNCH_BOUND_S, "a fault rule launches at the next check: %.1f s" % took
            assert published == [-1] and status().get(COUNTDOWN) == -1, "no countdown for a fault rule"
        else:
            assert delay - 1 <= took <= delay + SNMP_LAUNCH_BOUND_S, "launched %.1f s after the change" % took
            assert_countdown(published, delay)  # the UPS MIB driver has no event rows for it
        assert_criterion(installation, criterion)
        assert_no_shutoff_possible(installation, SNMP_ID)
        time.sleep(6)
        assert len(installation.shutdown_record()) == 1, "one launch while the condition holds"
        assert recorder_is_installed(installation)


# ---- HID: the desktop USB UPS ------------------------------------------------------------------

# id, settings, the change (state keys of the model), criterion, seconds from the change to the
# launch. The whole UPS is cut through its PowerSummary delay pair.
HID_CASES = [
    ("runtime_limit", {"runTimeToEmptyLimit": 2380}, {"on_battery": True, "runtime": 2400}, "runTimeToEmptyLimitDate", 20),
    ("ups_fault", {"shutdownCriteria": ["#UpsFault", "#ShutdownReached"]}, {"need_replacement": True}, "#UpsFault", None),
]


@pytest.mark.parametrize("settings,change,criterion,delay", _cases(HID_CASES))
def test_hid_scenarios(hid, settings, change, criterion, delay):
    h = hid("sim_desktop", shutdownDuration=30, **settings)
    assert h.inst.shutdown_record() == [] and delay_writes(h.ups) == [], "nothing on normal power"
    changed = time.monotonic()
    h.ups.set(**change)
    record, seen, published = watch_launch(h.inst, Watched(lambda: h.status(h.node)),
                                           (delay or 0) + HID_LAUNCH_BOUND_S + 10, delay is not None)
    assert record == SHUTDOWN
    took = seen - changed
    if delay is None:
        assert took < HID_LAUNCH_BOUND_S, "a fault rule launches at the next check: %.1f s" % took
        assert published == [-1], "no countdown for a fault rule"
    else:
        assert delay - 1 <= took <= delay + HID_LAUNCH_BOUND_S, "launched %.1f s after the change" % took
        assert_countdown(published, delay)
    assert_criterion(h.inst, criterion)
    assert delay_writes(h.ups) == [(HID_PS + "DelayBeforeShutdown", 30), (HID_PS + "DelayBeforeStartup", 40)]
    logged = wait_logs(h.inst, "/Log/Shutoff/Executed")
    assert logged[0][0] == "ShutdownManager/shutoff" and "load segment 1" in logged[0][2]
    time.sleep(6)
    assert len(h.inst.shutdown_record()) == 1, "one launch while the condition holds"
    assert recorder_is_installed(h.inst)
    h.inst.stop()


# ---- hostile and unusual devices ---------------------------------------------------------------

def test_hid_scaled_no_countdown_sentinel_launches_nothing_on_mains(hid):
    # The rack UPS's outlet 3 delay counts whole minutes with physical bounds: its idle raw -1
    # ("no countdown") scales to -60. On mains with load segment 3, nothing may launch.
    h = hid("sim_rack", loadSegment=3, shutdownDuration=20)
    status = Watched(lambda: h.status(h.node))
    deadline = time.monotonic() + 25  # five checks
    while time.monotonic() < deadline:
        status()
        assert h.inst.shutdown_record() == [], "launched on mains: %r" % status.published
        time.sleep(0.2)
    assert status.published == [-1], "no countdown on mains: %r" % status.published
    assert delay_writes(h.ups) == [], "no shut-off order"
    h.inst.stop()


def test_snmp_unknown_runtime_on_battery_is_no_empty_battery(installation, tmp_path):
    # A card that does not know its run time reports -1 minutes: on battery with a full charge
    # that is no reason to shut down at once.
    with snmp_power_source(installation, tmp_path, {"runTimeToEmptyLimit": 300}) as (sim, status):
        sim.recordings["ups"] = single_phase(source=5, minutes=-1, charge=95)
        sim.start_again()
        wait_for(lambda: status().get("UPS.PowerSummary.PresentStatus.ACPresent") == 0, "on battery", 30, 0.1)
        time.sleep(15)  # three checks
        assert installation.shutdown_record() == [], "an unknown run time launched the shutdown"


def test_xcp_unknown_shutdown_type_still_shuts_the_computer_down(installation, xcp):
    # A configuration written by hand: "Shutdown" is none of the four types. The UPS output is
    # cut after the shutdown duration, so the operating system's shutdown must still run.
    src = xcp(shutdownType="Shutdown")
    src.start()
    stored = wait_logs(installation, "/Log/Shutdown/Settings/Modify")
    assert stored[0][:2] == ("ShutdownManager", 2)
    assert stored[0][2] == "Unknown shutdown type 'Shutdown' in the settings: the standard shutdown will be used"
    src.ups.on_battery, src.ups.charge = True, 10
    record, seen = wait_record(installation)
    assert record == SHUTDOWN
    assert [p for _, p in src.shutoffs()] == [[30, 0]], "the shut-off order went out as configured"
    failures = wait_logs(installation, "/Log/Shutdown/Failure")
    assert failures[0] == ("ShutdownManager/shutdown", 3, "Unknown shutdown type 'Shutdown': standard shutdown used instead")
    assert_criterion(installation, "lowBatDate")
    assert recorder_is_installed(installation)
    installation.stop()


REPLACED = "SIMB00000002"


def test_xcp_replaced_ups_on_the_scan_port_becomes_the_power_source(installation, xcp):
    # The local scan chose UPS A as the power source; the unit is replaced by UPS B on the same
    # port while the agent is stopped. The agent says so and protects the computer with B.
    src = xcp(powerSource="")
    src.start()  # A tagged PWS by the scan's offer
    installation.stop()
    ups_b = XcpUps(block_size=32, serial=REPLACED)
    src.device.serve(ups_b.respond)
    with open(installation.path("probe/agent_probe.js"), "a") as f:
        f.write("ShutdownManager.timing.unprotectedAfterS = 5;\n")
    installation.start()

    def status_b():
        snap = installation.snapshot()
        node = snap["nodes"].get(REPLACED) if snap else None
        return node["status"] if node else {}
    wait_for(lambda: "PWS" in str(status_b().get("System.Tag")) and status_b().get(PROTECTED) == 1,
             "the replaced UPS protects the computer", 120, 0.2)
    told = wait_logs(installation, "/Log/Shutdown/Failure")
    assert told[0] == ("ShutdownManager", 3, "Power source '%s' gives no valid data while '%s' is supervised: "
                       "this computer is not protected" % (ID, REPLACED)), told
    replaced = wait_logs(installation, "/Log/Shutdown/Settings/Modify")
    assert replaced[0] == ("ShutdownManager", 3, "Power source '%s' replaced by '%s', found on its port %s" %
                           (ID, REPLACED, src.device.port)), replaced
    ups_b.on_battery, ups_b.charge = True, 10
    record, _ = wait_record(installation)
    assert record == SHUTDOWN
    assert [list(p) for _, c, p in ups_b.commands if c == 0x8A] == [[30, 0]], "B gets the shut-off order"
    installation.stop()


def test_xcp_two_units_with_one_serial_number_each_protect_as_configured(installation, tmp_path):
    # Cloned units report one serial number. The second (on ttySIM1) feeds this computer: it gets
    # a node of its own, and its power failure launches the shutdown.
    (tmp_path / "dev").mkdir()
    units = [XcpUps(block_size=32), XcpUps(block_size=32)]
    devices = [SerialDevice(tmp_path / "dev", name="ttySIM%d" % i) for i in range(2)]
    second = ID + "@ttySIM1"
    try:
        for ups, dev in zip(units, devices):
            dev.__enter__()
            dev.serve(ups.respond)
        installation.config({
            "acquisition": {"pollingRate": 2000, "comLostGracePeriod": 2, "resetInterval": 1, "flushInterval": 500},
            "scan": {"firstScan": True, "udpScan": False, "usbScan": False, "serialScan": True, "serialRange": "",
                     "serialPorts": [d.port for d in devices]},
            "xcp": {"alarmPeriod": 500},
            "shutdownSettings": shutdown_settings(powerSource=second),
        })
        installation.probe(interval=100)
        installation.start()
        node = installation.wait_node(second, lambda n: "PWS" in n["tags"] and n["status"].get(PROTECTED) == 1,
                                      120, "the second unit checked as power source")
        assert node["status"]["System.SerialNumber"] == ID
        assert "PWS" not in installation.wait_node(ID, lambda n: True, 10)["tags"], "the first unit is supervised too"
        told = wait_logs(installation, "/Log/Discovery/SerialScan")
        assert told[0] == ("Scan", 2, "Two devices report the identity '%s': on %s and on %s; the one on %s is supervised "
                           "as '%s'" % (ID, devices[0].port, devices[1].port, devices[1].port, second)), told
        units[1].on_battery, units[1].charge = True, 10
        record, _ = wait_record(installation)
        assert record == SHUTDOWN
        assert [list(p) for _, c, p in units[1].commands if c == 0x8A] == [[30, 0]], "the second unit cuts its output"
        assert [c for _, c, _ in units[0].commands if c == 0x8A] == [], "not the first"
        installation.stop()
    finally:
        installation.kill_all()
        for dev in devices:
            dev.__exit__(None, None, None)


def test_xcp_one_forged_alarm_block_launches_nothing_on_mains(installation, xcp):
    # An alarm block damaged on the line so that it still passes XCP's 8-bit sum, saying
    # "shutdown imminent" once: the next read says otherwise, so nothing may be stored or launched.
    src = xcp()
    src.start()
    for _ in range(3):
        src.ups.forge_alarms_once(src.ups.active_alarms() | {"AID_SHUTDOWN_IMMINENT"})
        wait_for(lambda: not src.ups.forged, "the forged alarm block sent", 10, 0.05)
        time.sleep(2)
    time.sleep(6)  # the check after the last one
    assert installation.shutdown_record() == [], "a single corrupted frame launched the shutdown"
    imminent = installation.rows("SELECT event FROM logs WHERE module = ? AND instr(event, ?) > 0", (
        ID, 'object:"UPS.PowerSummary.PresentStatus.ShutdownImminent", value:1'))
    assert imminent == [], "the forged alarm was stored: %r" % imminent
    # A true alarm, read twice in a row, still launches at once.
    src.ups.alarms = {"AID_SHUTDOWN_IMMINENT"}
    record, _ = wait_record(installation)
    assert record == SHUTDOWN
    assert_criterion(installation, "shutdownImminentDate")
    installation.stop()


def test_xcp_communication_error_of_one_session_freezes_nothing(installation, xcp):
    # The measures of the UPS cannot be read any more (their answers arrive damaged): a
    # communication error, while the alarm polls still work. The mains failure they report must
    # still protect the computer.
    src = xcp()
    src.start()
    src.ups.damage, src.ups.damage_codes = (1, 1), {0x34}
    wait_for(lambda: src.status().get("System.PresentStatus.CommunicationError") == 1, "communication error", 60, 0.1)
    assert src.status().get("System.CommunicationLost") != 1
    failure = time.monotonic()
    src.ups.on_battery, src.ups.charge = True, 10
    record, seen = wait_record(installation, timeout=LAUNCH_BOUND_S + 15)
    assert record == SHUTDOWN
    assert seen - failure < LAUNCH_BOUND_S + 5, "launched %.1f s after the failure" % (seen - failure)
    assert_criterion(installation, "lowBatDate")
    installation.stop()
