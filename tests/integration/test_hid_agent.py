"""test_hid_agent.py: HID Power Device UPSs through the real agent in a fresh installation: a
USB UPS served live to the stand-in libusb (tests/sim/usb_live.py) plugged in while the agent
runs, next to a keyboard of a UPS maker's vendor identifier, and a UPS speaking SHUT on the
serial bench (tests/sim/shut_ups.py). Each is found by the local scan and becomes an ups_pdc
node with every Feature object of its descriptor; mains failure, low battery, overload and a
switched-off outlet raise and clear their events with their levels; shut-off of the whole UPS
and of a load segment reaches the device as report writes, and a segment the agent switched off
(its delay counted in minutes) is switched on again once mains is back; silent or unplugged, the
node falls into communication lost and recovers when the device answers or is back. The keyboard
is given back to its kernel driver and makes no node."""
import contextlib
import json
import os
import re
import signal
import time

from harness import BINARY_DIR, PROBE_PATH
from sim.hid_ups import desktop_ups, rack_ups
from sim.serial_device import SerialDevice
from sim.shut_ups import ShutUps
from sim.usb_live import LiveUsb

STANDIN = os.path.join(BINARY_DIR, "usbstandin")
PS = "UPS.PowerSummary."
AC = PS + "PresentStatus.ACPresent"
LOW = PS + "PresentStatus.BelowRemainingCapacityLimit"
OVERLOAD = PS + "PresentStatus.Overload"
OUTLET2 = "UPS.OutletSystem.Outlet[2].PresentStatus.SwitchOnOff"
LOST = "System.CommunicationLost"
WARNING, CRITICAL = 2, 3

# A boot keyboard's report descriptor (Generic Desktop page, Keyboard application collection).
KEYBOARD = ("05010906a101050719e029e7150025017501950881029501750881019505750105081901290591029501"
            "750391019506750815002565050719002965" "8100c0")

# Added to the probe: runs a driver call named in probe/command.json on a thread of its own and
# writes its result to probe/result.json (the test's hand on the driver, as the shutdown manager
# or the web interface would call it).
COMMANDS = r"""
var HidCommands = {
  loop: function () {
    for (;;) {
      var text = null;
      try { text = File.get("probe/command.json"); } catch (e) { text = null; }
      if (text) {
        File.remove("probe/command.json");
        var c = JSON.parse(text), node = NodeManager.nodeList[c.node], result;
        try {
          result = node.driver[c.call](node, c.args);
        } catch (e) {
          result = "error: " + describeError(e);
        }
        File.writeAtomic("probe/result.json", JSON.stringify({result: result === undefined ? null : result}));
      }
      System.sleep(100);
    }
  }
};
System.createThread("HidCommands.loop();");
"""


def settings(usb, ports=()):
    return {
        "acquisition": {"pollingRate": 2000, "comLostGracePeriod": 2, "resetInterval": 1, "flushInterval": 500},
        "scan": {"firstScan": True, "udpScan": False, "usbScan": usb, "serialScan": bool(ports),
                 "serialRange": "", "serialPorts": list(ports)},
    }


def prepare(installation, tree):
    installation.config(tree)
    installation.probe(interval=100)
    with open(installation.path(PROBE_PATH), "a") as f:
        f.write(COMMANDS)
    installation.developer(verbose={"Scan": 1, "ups_pdc": 1, "HIDLayer": 1})


def call(installation, node_id, name, args, timeout=30):
    result = installation.path("probe/result.json")
    if os.path.exists(result):
        os.unlink(result)
    installation.write("probe/command.json.tmp", json.dumps({"node": node_id, "call": name, "args": args}))
    os.rename(installation.path("probe/command.json.tmp"), installation.path("probe/command.json"))
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(result):
            with open(result) as f:
                return json.load(f)["result"]
        time.sleep(0.1)
    raise AssertionError("no result of %s" % name)


def feature_paths(model):
    """Every Feature object of the model's descriptor that has a value: all but string objects
    whose string index names no string (index 0)."""
    return [p for p in model.feature_paths()
            if not (re.search(r"\.i[A-Z]\w*$", p) and model.value(p) not in model.strings)]


def missing_objects(node, model):
    """The Feature objects of the model the node lacks; an object that the driver's adapters
    store under a System name ("System." + its last element, System.SerialNumber) or turn into
    node state (PresentStatus.CommunicationLost) counts as there."""
    status = node["status"]
    return [p for p in feature_paths(model) if p not in status and "System." + p.split(".")[-1] not in status and
            not p.endswith(".PresentStatus.CommunicationLost") and
            not (p.endswith(".iSerialNumber") and "System.SerialNumber" in status)]


def level(node, obj):
    return (node["event"].get(obj) or {}).get("level")


def follow_events(installation, node_id, model):
    """Mains failure, low battery, overload and a switched-off outlet, each raised with its
    level and cleared."""
    steps = [
        (lambda: model.set(on_battery=True), lambda n: n["status"].get(AC) == 0 and level(n, AC) == WARNING,
         "mains failure (warning)"),
        (lambda: model.set(charge=10), lambda n: n["status"].get(LOW) == 1 and level(n, LOW) == CRITICAL,
         "low battery (critical)"),
        (lambda: model.set(on_battery=False, charge=90),
         lambda n: n["status"].get(AC) == 1 and n["status"].get(LOW) == 0 and level(n, AC) == 1 and level(n, LOW) == 1,
         "back on mains, battery charged (events ended)"),
        (lambda: model.set(load=120), lambda n: n["status"].get(OVERLOAD) == 1 and level(n, OVERLOAD) == CRITICAL,
         "overload (critical)"),
        (lambda: model.set(load=30), lambda n: n["status"].get(OVERLOAD) == 0 and level(n, OVERLOAD) == 1,
         "overload ended"),
    ]
    if 2 in model.outlet_numbers():
        steps += [
            # FlowID 4 (not an energy-saving outlet): switched off is critical.
            (lambda: model.outlet(2, False), lambda n: n["status"].get(OUTLET2) == 0 and level(n, OUTLET2) == CRITICAL,
             "outlet 2 off (critical)"),
            (lambda: model.outlet(2, True), lambda n: n["status"].get(OUTLET2) == 1 and level(n, OUTLET2) == 1,
             "outlet 2 on again"),
        ]
    for act, check, what in steps:
        act()
        installation.wait_node(node_id, check, 30, what)


def written(model, path, since):
    """The values of `path` in the reports the device accepted after the first `since` writes."""
    field = model.field(path)
    return [model.unpack(field, data) for rid, data in model.writes()[since:] if rid == field.report]


def test_usb_ups_plugged_in_while_running_supervised_shut_off_unplugged_and_back(installation, tmp_path):
    model = rack_ups()
    node_id = "SR3K0000042"
    with LiveUsb(model, tmp_path / "ups.sock", plugged=False) as live:
        lines = live.model_line(bus=1, address=4) + "device 1 6 0x047C 0x2110\nhid %d\nreport-descriptor %s\n" \
            "string 2 Keyboard\nstring 3 KB0001\nkernel-driver\n" % (len(KEYBOARD) // 2, KEYBOARD)
        installation.write("model.txt", lines)
        installation.env.update(LD_LIBRARY_PATH=STANDIN, RK2_USB_MODEL=str(installation.path("model.txt")),
                                RK2_USB_LOG=str(installation.path("usb.log")))
        prepare(installation, settings(usb=True))
        installation.start()
        # Plugged in while the agent runs: found by the USB watch with no user action.
        time.sleep(3)
        plugged = time.monotonic()
        live.plug()
        node = installation.wait_node(node_id, lambda n: n["status"].get(AC) == 1 and n["state"].get("dataValid"), 60,
                                      "node of the UPS plugged in")
        print("USB UPS plugged in -> node with valid data: %.1f s (goal: a node within 10 s)" %
              (time.monotonic() - plugged))
        assert node["nodeClass"] == "ups_pdc"
        s = node["status"]
        assert s["System.SerialNumber"] == node_id and s["System.iManufacturer"] == "Simtek"
        assert s["System.Mode"] == "HID_USB" and s["System.CommunicationDescription"] == "USB device"
        node = installation.wait_node(node_id, lambda n: not missing_objects(n, model), 60,
                                      "every Feature object as a status object", lambda n: missing_objects(n, model))
        # The keyboard: opened (a table vendor), not a UPS: released, its kernel driver back, no node.
        log = open(installation.path("usb.log")).read().splitlines()
        keyboard = [line for line in log if " 001/006 " in line or line.endswith(" 001/006")]
        assert [line.split(" ")[0] for line in keyboard if line.split(" ")[0] in ("claim", "release", "attach")][-3:] == \
            ["claim", "release", "attach"], keyboard
        assert keyboard[-1].startswith("close"), keyboard
        assert "attach 001/006 0" in keyboard
        assert sorted(installation.snapshot()["nodes"]) == [node_id]

        follow_events(installation, node_id, model)

        # Shut-off of the whole UPS (its DelayBeforeReboot) and of load segment 2 (the outlet's
        # DelayBeforeShutdown): the writes the device accepted carry the delays.
        before = len(model.writes())
        assert call(installation, node_id, "shutoff", {"shutdownDuration": 120, "loadSegment": 1}) is True
        assert written(model, PS + "DelayBeforeReboot", before) == [120]
        before = len(model.writes())
        assert call(installation, node_id, "shutoff", {"shutdownDuration": 60, "loadSegment": 2}) is True
        assert written(model, "UPS.OutletSystem.Outlet[2].DelayBeforeShutdown", before) == [60]
        installation.wait_node(node_id, lambda n: 0 < (n["status"].get(PS + "DelayBeforeReboot") or -1) <= 120, 30,
                               "the whole-UPS countdown on the node")

        # Silent (every request stalls, as a hung firmware does): communication lost; answering
        # again: recovered.
        model.control = lambda setup, data=b"": None
        installation.wait_node(node_id, lambda n: n["status"].get(LOST) == 1, 90, "communication lost while silent")
        del model.control
        installation.wait_node(node_id, lambda n: n["status"].get(LOST) == 0 and n["status"].get(AC) == 1 and
                               n["state"].get("reset") is False, 60, "recovered after silence")

        # Unplugged: communication lost; plugged in again (a new device number): found again.
        live.unplug()
        installation.wait_node(node_id, lambda n: n["status"].get(LOST) == 1, 90, "communication lost after unplugging")
        back = time.monotonic()
        live.plug()
        installation.wait_node(node_id, lambda n: n["status"].get(LOST) == 0 and n["status"].get(AC) == 1 and
                               n["state"].get("reset") is False, 60, "recovered after plugging in again")
        print("USB UPS back -> node recovered: %.1f s (goal: within 10 s)" % (time.monotonic() - back))
        # A reset by the bus (gone and back at once, under a new number): found again as well.
        live.unplug()
        time.sleep(0.5)
        live.plug()
        model.set(on_battery=True)
        installation.wait_node(node_id, lambda n: n["status"].get(AC) == 0, 60, "following the UPS after a bus reset")
        installation.stop()


OUTLET3 = "UPS.OutletSystem.Outlet[3]."


def test_load_segment_counted_in_minutes_switched_off_is_switched_on_again_once_mains_is_back(installation, tmp_path):
    """Outlet 3 of the rack UPS counts its shutdown delay in whole minutes (Physical Minimum -60):
    20 s go out as one minute, and its raw -1, "no countdown", must reach the node as -1 for the
    agent that switched the segment off to switch it on again (after the outlet's startup timer,
    9 s) once mains is back."""
    model = rack_ups()
    node_id = "SR3K0000042"
    with LiveUsb(model, tmp_path / "ups.sock") as live:
        installation.write("model.txt", live.model_line(bus=1, address=4))
        installation.env.update(LD_LIBRARY_PATH=STANDIN, RK2_USB_MODEL=str(installation.path("model.txt")))
        prepare(installation, settings(usb=True))
        installation.start()
        installation.wait_node(node_id, lambda n: (n["state"] or {}).get("dataValid") and
                               (OUTLET3 + "StartupTimer") in n["status"], 90, "node of the rack UPS with its outlets")
        model.set(on_battery=True)
        before = len(model.writes())
        assert call(installation, node_id, "shutoff", {"shutdownDuration": 20, "loadSegment": 3}) is True
        assert written(model, OUTLET3 + "DelayBeforeShutdown", before) == [1], "one minute on the wire"
        installation.wait_node(node_id, lambda n: n["status"].get(OUTLET3 + "PresentStatus.SwitchOnOff") == 0, 120,
                               "segment 3 off a minute later")
        assert model.outlets[3] is False
        model.set(on_battery=False)
        node = installation.wait_node(node_id, lambda n: n["status"].get(OUTLET3 + "PresentStatus.SwitchOnOff") == 1, 90,
                                      "segment 3 on again once mains is back",
                                      lambda n: {k: v for k, v in n["status"].items() if k.startswith(OUTLET3)})
        assert model.outlets[3] is True
        assert written(model, OUTLET3 + "DelayBeforeStartup", before) == [9], "after its startup timer"
        assert node["status"][OUTLET3 + "DelayBeforeShutdown"] == -1
        installation.stop()


SHUT_ID = "SD650A0001"


@contextlib.contextmanager
def shut_ups_agent(installation, tmp_path):
    """The desktop model speaking SHUT (up to 19200 baud) on the serial bench, and the agent
    started with its port to scan: (model, ups, device)."""
    model = desktop_ups()
    (tmp_path / "dev").mkdir()
    with SerialDevice(tmp_path / "dev") as device:
        ups = ShutUps(model, max_speed=4)
        ups.serve(device)
        prepare(installation, settings(usb=False, ports=[device.port]))
        installation.start()
        yield model, ups, device


def test_shut_ups_found_on_its_port_supervised_unplugged_and_back(installation, tmp_path):
    node_id = SHUT_ID
    with shut_ups_agent(installation, tmp_path) as (model, ups, device):
        node = installation.wait_node(node_id, lambda n: n["status"].get(AC) == 1 and n["state"].get("dataValid"), 120,
                                      "node of the SHUT UPS")
        s = node["status"]
        assert node["nodeClass"] == "ups_pdc"
        assert s["System.SerialNumber"] == node_id and s["System.iManufacturer"] == "Simtek"
        assert s["System.Mode"] == "SHUT" and s["System.CommunicationDescription"] == "RS-232 device"
        installation.wait_node(node_id, lambda n: not missing_objects(n, model), 60,
                               "every Feature object as a status object", lambda n: missing_objects(n, model))
        follow_events(installation, node_id, model)
        # Whole-UPS shut-off of a UPS without DelayBeforeReboot: DelayBeforeShutdown, then
        # DelayBeforeStartup 10 s later.
        before = len(model.writes())
        assert call(installation, node_id, "shutoff", {"shutdownDuration": 120, "loadSegment": 1}) is True
        assert written(model, PS + "DelayBeforeShutdown", before) == [120]
        assert written(model, PS + "DelayBeforeStartup", before) == [130]
        # Refusing every frame: communication lost; answering again: recovered.
        ups.nok_always = True
        installation.wait_node(node_id, lambda n: n["status"].get(LOST) == 1, 90, "communication lost while refusing")
        ups.nok_always = False
        installation.wait_node(node_id, lambda n: n["status"].get(LOST) == 0 and n["status"].get(AC) == 1, 90,
                               "recovered after refusing")
        # The cable pulled and plugged back: the UPS kept its power and the speed negotiated.
        assert device.rate == 19200 and ups.rates[-1] == 19200
        device.unplug()
        installation.wait_node(node_id, lambda n: n["status"].get(LOST) == 1, 90, "communication lost after unplugging")
        device.plug()
        assert device.rate == 19200
        installation.wait_node(node_id, lambda n: n["status"].get(LOST) == 0 and n["status"].get(AC) == 1, 90,
                               "recovered after plugging in again")
        installation.stop()


def test_shut_ups_left_at_its_negotiated_speed_by_a_killed_agent_is_found_by_the_next_start(installation, tmp_path):
    node_id = SHUT_ID
    with shut_ups_agent(installation, tmp_path) as (model, ups, device):
        installation.wait_node(node_id, lambda n: (n["state"] or {}).get("dataValid"), 120, "node of the SHUT UPS")
        assert device.rate == 19200
        installation.agent.stop(signal.SIGKILL, 10)  # no close(): nothing brings the UPS back to 2400
        assert device.rate == 19200 and ups.rates[-1] == 19200
        installation.start()
        installation.wait_node(node_id, lambda n: (n["state"] or {}).get("dataValid") and n["status"].get(AC) == 1 and
                               n["status"].get(LOST) != 1, 120, "the same UPS after the restart")
        assert device.rate == 19200
        installation.stop()
        assert device.rate == 2400, "a clean stop sends it back to 2400 baud"
