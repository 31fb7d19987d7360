"""test_xcp_usb_agent.py: the simulated XCP UPS on USB (tests/sim/xcp_usb_ups.py, served live to
the stand-in libusb) through the shipped USB module: the transport and the layer for each
vendor's frame request (identity, strings, an answer of several blocks in one read); and through
the real agent in a fresh installation: the first-start USB scan finds it by its vendor and product, it becomes an ups_xcp node with its
identity, measures and status; mains failure, low battery, overload and an outlet switched off
raise and clear their events; shut-off of the whole UPS and of one load segment reaches the
device as exactly the frames of the protocol, behind the authorisation code; a silent UPS falls
into communication error and comes back; an unplugged one is lost and comes back when plugged
in again under a new device number. Watched through the harness's probe (the node view)."""
import json
import os
import time

import pytest

from harness import BINARY_DIR
from test_module_usb import Usb
from test_xcp_agent import POWER_STEPS, play_steps
from sim.serial_device import talk
from sim.test_xcp_ups import blocks_of
from sim.usb_live import LiveUsb
from sim.xcp_ups import AUTH_CODE, frame
from sim.xcp_usb_ups import XcpUsbUps

STANDIN = os.path.join(BINARY_DIR, "usbstandin")
AC = "UPS.PowerSummary.PresentStatus.ACPresent"
ERROR = "System.PresentStatus.CommunicationError"
LOST = "System.CommunicationLost"
OUTLET2 = "UPS.OutletSystem.Outlet[2].PresentStatus.SwitchOnOff"
ID = "SIMUSB000042"

# Appended to the installed probe: a shut-off asked by the test through probe/shutoff.json runs as
# a task of the node manager (as the shutdown manager's would), its result in probe/shutoff.out.
SHUTOFF_WATCH = r"""
var ShutoffWatch = {
  loop: function () {
    for (;;) {
      System.sleep(100);
      if (!File.exist("probe/shutoff.json")) continue;
      var ask = JSON.parse(File.get("probe/shutoff.json"));
      File.remove("probe/shutoff.json");
      NodeManager.addTask({name: "Test shutoff", delay: 0, action: function () {
        var node = NodeManager.nodeList[ask.node];
        var r = node && node.driver ? node.driver.shutoff(node, ask.config) : "no node";
        File.writeAtomic("probe/shutoff.out", JSON.stringify([r]));
      }});
    }
  }
};
if (System.createThread("ShutoffWatch.loop();") < 0) error("AgentProbe", "Unable to start the shut-off watch");
"""


def settings():
    return {
        "acquisition": {"pollingRate": 2000, "comLostGracePeriod": 2, "resetInterval": 1, "flushInterval": 500},
        "scan": {"firstScan": True, "udpScan": False, "usbScan": True, "serialScan": False,
                 "serialRange": "", "serialPorts": []},
        "xcp": {"alarmPeriod": 500},
    }


def shutoff(installation, config, timeout=30):
    out = installation.path("probe/shutoff.out")
    if os.path.exists(out):
        os.remove(out)
    ask = str(installation.path("probe/shutoff.json"))
    with open(ask + ".new", "w") as f:
        json.dump({"node": ID, "config": config}, f)
    os.replace(ask + ".new", ask)  # whole or not at all
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(out):
            with open(out) as f:
                return json.load(f)[0]
        time.sleep(0.1)
    raise AssertionError("the shut-off did not run")


LAYER = r"""
include("scripts/libs/core/xcp_usb.js");
var logged = [];
Debug.hooks["XCPUSB"] = function (m, text) { logged.push(text); };
var d = usb.enumerate()[0];
d.connection = new XCPUSB();
d.mode = "XCP_USB";
var layer = new XCP(d);
show("open", function () { return layer.open(); });
show("id", function () { return d.id; });
show("identification", function () { return d.connection.command_sequence(d, [0x31]); });
show("strings", function () { return logged.filter(function (l) { return /^i(Product|SerialNumber)=/.test(l); }); });
layer.close();
"""


# [vendor, product, the request type and request of a command frame]
@pytest.mark.parametrize("vendor,product,frame_request", [(0x0592, 0x0002, (0x00, 0x07)),
                                                          (0x0592, 0x0000, (0x00, 0x07)),
                                                          (0x06DA, 0x0002, (0x42, 0x0D))])
def test_transport_and_layer_for_each_vendor(tmp_path, vendor, product, frame_request):
    usb = Usb(tmp_path)
    device = XcpUsbUps(vendor=vendor, product=product, block_size=16, packet_size=None)
    with LiveUsb(device, tmp_path / "ups.sock") as live:
        r = usb.run(live.model_line(1, 4), LAYER)
    assert r["open"] == "= true" and r["id"] == "= " + b"SIM123456789".hex(), usb.out
    blocks = bytes.fromhex(r["identification"][2:])
    assert blocks == device.ups.id_block() and len(blocks) > 16, "an answer of several blocks, read at once"
    assert r["strings"] == '= ["iProduct=Sim UPS 1500","iSerialNumber=SIM123456789"]'
    frames = [q for q in device.requests if q[0] & 0x80 == 0 and q[1] != 0x0A]
    assert frames and {q[:2] for q in frames} == {frame_request}, "every frame on the vendor's own request"
    assert all(q[6] == b"" for q in frames), "none stalled"
    strings = [q[0] for q in device.requests if q[1] == 6 and q[2] >> 8 == 3]
    assert strings[:2] == [0x81, 0x80], "the language list: asked of the interface, stalled, then of the device"


PACKET_LAYER = r"""
include("scripts/libs/core/xcp_usb.js");
var d = usb.enumerate()[0];
d.connection = new XCPUSB();
d.mode = "XCP_USB";
var layer = new XCP(d);
show("open", function () { return layer.open(); });
show("identification", function () { return d.connection.command_sequence(d, [0x31]); });
show("status", function () { return d.connection.command_sequence(d, [0x33]); });
layer.close();
"""


# [packet size, zero-length packets, block size]: how a device's interrupt pipe cuts its answers
@pytest.mark.parametrize("size,zlp,block_size", [(8, True, 16),     # a transfer per block
                                                 (8, False, 11),    # blocks run on in one transfer
                                                 (8, False, 3),     # the last packet full: the time-out ends it
                                                 (64, True, 64)])
def test_answers_gathered_across_transfers(tmp_path, size, zlp, block_size):
    usb = Usb(tmp_path)
    device = XcpUsbUps(packet_size=size, zlp=zlp, block_size=block_size)
    with LiveUsb(device, tmp_path / "ups.sock") as live:
        r = usb.run(live.model_line(1, 4), PACKET_LAYER)
    assert r["open"] == "= true", usb.out
    assert bytes.fromhex(r["identification"][2:]) == device.ups.id_block()
    expected = b"".join(b[2] for b in blocks_of(talk(device.ups, frame([0x33]))))
    assert bytes.fromhex(r["status"][2:]) == expected


def test_usb_ups_found_supervised_switched_off_and_recovered(installation, tmp_path):
    device = XcpUsbUps(outlets=2, block_size=32, serial=ID, model="Sim UPS 3000")
    ups = device.ups
    with LiveUsb(device, tmp_path / "ups.sock") as live:
        installation.write("model.txt", live.model_line(bus=1, address=4))
        installation.config(settings())
        installation.probe(interval=100)
        with open(installation.path("probe/agent_probe.js"), "a") as f:
            f.write(SHUTOFF_WATCH)
        installation.developer(verbose={"Scan": 1, "XCPUSB": 1, "XCP": 1, "ups_xcp": 1})
        installation.env.update(LD_LIBRARY_PATH=STANDIN, RK2_USB_MODEL=str(installation.path("model.txt")),
                                RK2_USB_LOG=str(installation.path("usb.log")))
        installation.start()
        node = installation.wait_node(ID, lambda n: n["status"].get(AC) == 1, 90, "node with mains present")
        assert node["nodeClass"] == "ups_xcp"
        s = node["status"]
        assert (s["System.Description"], s["System.SerialNumber"]) == ("Sim UPS 3000", ID)
        assert (s["System.CommunicationDescription"], s["System.Mode"]) == ("USB device", "XCP_USB")
        installation.wait_node(ID, lambda n: n["status"].get("UPS.PowerSummary.RemainingCapacity") == 100 and
                               n["status"].get(OUTLET2) == 1, 30, "measures and outlets")
        # Every command went as a vendor request of this vendor (SET_DESCRIPTOR of string 4).
        frames = [r for r in device.requests if r[:2] == (0x00, 0x07)]
        assert frames and all(r[2:4] == (0x0304, 0) and r[5] == r[5][:r[4]] for r in frames)
        # The serial test's steps, then the device's outlet 1 (load segment 2) off and on again.
        steps = POWER_STEPS + [
            ({"outlets": [False, True]}, {OUTLET2: 0}, "outlet off"),
            ({"outlets": [True, True]}, {OUTLET2: 1}, "outlet on"),
        ]
        events = set()  # the recent-event feed keeps an event 30 s: gathered after each step

        def gather_events():
            events.update((e.get("object"), str(e.get("value"))) for e in installation.snapshot()["eventList"]
                          if e.get("nodeID") == ID)

        play_steps(installation, ID, ups, steps, 30, gather_events)
        assert {(AC, "0"), (AC, "1"), (OUTLET2, "0"), (OUTLET2, "1")} <= events, events

        # Shut-off: the whole UPS, then load segment 2 (the device's outlet 1), each behind the
        # authorisation code, as exactly these frames.
        # [config, the frame the device must see]
        cases = [({"shutdownDuration": 120, "loadSegment": 1}, frame([0x8A, 120, 0])),
                 ({"shutdownDuration": 300, "loadSegment": 2}, frame([0x8A, 0x2C, 0x01, 1]))]
        for config, expected in cases:
            before = len(device.frames)
            assert shutoff(installation, config) is True
            sent = [f for f in device.frames[before:] if f[2] >= 0x89 or f[2:6] == AUTH_CODE]
            assert sent == [frame(list(AUTH_CODE)), expected], [f.hex() for f in sent]
        assert [p for c, p in ups.commands_received(0x8A)] == [bytes([120, 0]), bytes([0x2C, 0x01, 1])]
        assert set(ups.pending_off) == {0, 1}

        # Silent (the USB side still takes the requests, the interrupt pipe brings nothing): each
        # command fails after its three 5 s reads, and the reopen after the reset finds no UPS
        # either, so the node is lost (or first in error, had a report come in between); back
        # when it answers again.
        ups.silent = True
        installation.wait_node(ID, lambda n: n["status"].get(ERROR) == 1 or n["status"].get(LOST) == 1, 120,
                               "communication error or lost")
        ups.silent = False
        installation.wait_node(ID, lambda n: n["status"].get(ERROR) == 0 and n["status"].get(LOST) == 0 and
                               n["status"].get(AC) == 1, 120, "recovered")

        # Unplugged: lost; plugged in again (a new device number): back.
        live.unplug()
        installation.wait_node(ID, lambda n: n["status"].get(LOST) == 1, 60, "communication lost after unplugging")
        time.sleep(1)
        live.plug()
        installation.wait_node(ID, lambda n: n["status"].get(LOST) == 0 and n["status"].get(ERROR) == 0 and
                               n["status"].get(AC) == 1, 120, "recovered after plugging in again")
        with open(installation.path("usb.log")) as f:
            log = f.read().splitlines()
        assert [line for line in log if line.split()[0] in ("unplug", "replug")] == ["unplug 001/004", "replug 001/005"]
        assert any(line.startswith("open 001/005") for line in log)
        installation.stop()
