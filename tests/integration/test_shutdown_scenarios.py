"""test_shutdown_scenarios.py: more decisions of the protective chain through the real agent, as
tables of scenarios: the power source is a simulated XCP UPS on a pseudo-terminal or a UPS-MIB
agent served by snmpsim or a USB HID Power Device UPS served live to the stand-in libusb (the sources, waits and log readers of test_shutdown_agent.py); each
scenario changes the simulated state once and asserts the decision: the criterion or rule logged,
the launch time from the change (timings shortened through settings only), the countdown
published in Local.RunTimeToShutdown and its events, the shut-off order the UPS received before
the request, and the arguments recorded by bin/shutdown.sh."""
import os
import re
import sys
import time

import pytest

from harness import wait_for
from test_shutdown_agent import (COUNTDOWN, HID_LAUNCH_BOUND_S, HID_PS, ID, LAUNCH_BOUND_S, PROTECTED, delay_writes,
                                 hid, install_snmp_power_source, recorder_is_installed, shutdown_settings,
                                 system_logs, wait_logs, xcp)  # noqa: F401 (hid, xcp: fixtures)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from sim.ups_mib import SCENARIOS, SnmpSim, single_phase  # noqa: E402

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


def run_snmp_case(installation, tmp_path, settings, recording, criterion, delay):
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
        assert_shutoff(installation, [], seen, None, 1)  # the UPS MIB driver offers no shut-off
        time.sleep(6)
        assert len(installation.shutdown_record()) == 1, "one launch while the condition holds"
        assert recorder_is_installed(installation)
        installation.stop()
    finally:
        sim.stop()
        sim.__exit__()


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
