"""test_usb_hid_sim.py: the simulated HID UPSs (tests/sim/hid_ups.py) in front of the shipped USB
module bin/musb.so: served live to the stand-in libusb through tests/sim/usb_live.py (descriptor
read whole past 4096 bytes, a feature report, a write and its read-back, an Input report on the
interrupt endpoint after a state change, unplug and plug with a new device number and the kernel
driver bound again), and exported as a static model file for the stand-in and the script
replayer."""
import json
import threading
import time

import pytest

from test_module_usb import Usb
from sim.hid_ups import INPUT, desktop_ups, rack_ups
from sim.usb_live import LiveUsb


def js_bytes(data):
    return '"' + "".join("\\x%02x" % b for b in data) + '"'


def get_report(rid, kind=3):
    return "{requestType: 0xA1, request: 1, value: 0x%04x, length: 64, timeout: 2000}" % (kind << 8 | rid)


class Conductor(threading.Thread):
    """Plays the test's part while the script runs: mains fails once the device accepted the
    write; the cable is pulled when the marker report is asked for, and put back a second after
    the stand-in noticed."""

    def __init__(self, model, live, usb, write_id, marker_id):
        super().__init__(daemon=True)
        self.model, self.live, self.usb = model, live, usb
        self.write_id, self.marker_id = write_id, marker_id
        self.done = threading.Event()
        self.steps = []

    def seen(self, rt, rq, value):
        return any(r.request_type == rt and r.request == rq and r.value == value and r.answer is not None
                   for r in list(self.model.requests))

    def run(self):
        end = time.monotonic() + 60
        while time.monotonic() < end and not self.done.is_set():
            if "mains" not in self.steps and self.seen(0x21, 0x09, 0x0300 | self.write_id):
                self.model.set(on_battery=True, charge=97)
                self.steps.append("mains")
            if "unplug" not in self.steps and self.seen(0xA1, 0x01, 0x0300 | self.marker_id):
                self.live.unplug()
                self.steps.append("unplug")
            if "unplug" in self.steps and "plug" not in self.steps and any(
                    line.startswith("unplug") for line in self.usb.log()):
                time.sleep(1.0)
                self.live.plug()
                self.steps.append("plug")
            time.sleep(0.01)


def test_live_device_through_the_native_module(tmp_path):
    usb = Usb(tmp_path)
    model = rack_ups()
    limit = model.field("UPS.PowerSummary.RemainingCapacityLimit")
    status = model.field("UPS.PowerSummary.PresentStatus.ACPresent", INPUT)
    marker = model.field("UPS.PowerSummary.Voltage").report
    capacity = model.field("UPS.PowerSummary.RemainingCapacity")
    capacity_in = model.field("UPS.PowerSummary.RemainingCapacity", INPUT)
    before = {rid: model.report(INPUT, rid) for rid in model.report_ids(INPUT)}
    written = bytearray(model.report("F", limit.report))
    written[1 + limit.offset // 8] = 30
    body = """
var d = usb.enumerate()[0];
show("where", function () { return [d.dirName, d.fileName, d.idVendor, d.idProduct]; });
show("open", function () { return usb.open(d); });
show("size", function () { return d.reportDescriptorSize; });
show("descriptor", function () { return usb.send(d, {requestType: 0x81, request: 6, value: 0x2200, length: d.reportDescriptorSize}); });
show("capacity", function () { return usb.send(d, %(capacity)s); });
show("write", function () { return usb.send(d, {requestType: 0x21, request: 9, value: 0x%(wv)04x, length: %(wn)d, bytes: %(wb)s}); });
show("readback", function () { return usb.send(d, %(limit)s); });
var inputs = [], silent = null;
while (silent === null && inputs.length < 20) {
  try {
    inputs.push(hexOf(usb.getAnswer(d, {endPoint: 0x81, length: 64, timeout: inputs.length ? 300 : 5000})));
  } catch (e) { silent = String(e.message).replace(/\\n/g, "|"); }
}
show("inputs", function () { return inputs; });
show("silent", function () { return [silent]; });
show("marker", function () { return usb.send(d, %(marker)s); });
var t0 = Date.now();
var gone = null;
while (gone === null && Date.now() - t0 < 10000) {
  try { usb.send(d, %(capacity)s); System.sleep(20); } catch (e) { gone = String(e.message); }
}
show("gone", function () { return [gone]; });
show("absent", function () { return usb.enumerate(); });
var list = [];
while (!list.length && Date.now() - t0 < 20000) { System.sleep(50); list = usb.enumerate(); }
show("back", function () { return list.map(function (x) { return [x.dirName, x.fileName]; }); });
show("reopen", function () { return usb.open(list[0]); });
show("again", function () { return usb.send(list[0], %(capacity)s); });
show("old", function () { return usb.send(d, %(capacity)s); });
""" % {"capacity": get_report(capacity.report), "limit": get_report(limit.report), "marker": get_report(marker),
       "wv": 0x0300 | limit.report, "wn": len(written), "wb": js_bytes(written)}
    with LiveUsb(model, tmp_path / "ups.sock") as live:
        conductor = Conductor(model, live, usb, limit.report, marker)
        conductor.start()
        try:
            r = usb.run(live.model_line(1, 4), body, timeout=120)
        finally:
            conductor.done.set()
            conductor.join()
    assert r["where"] == '= ["001","004",1123,65535]'
    assert r["open"] == "= true"
    assert r["size"] == "= %d" % len(model.descriptor) and len(model.descriptor) > 4096
    assert r["descriptor"] == "= " + model.descriptor.hex()
    assert model.unpack(capacity, bytes.fromhex(r["capacity"][2:])) == 100
    assert r["write"] == "= " + bytes(written).hex()
    assert r["readback"] == "= " + bytes(written).hex()
    inputs = [bytes.fromhex(x) for x in json.loads(r["inputs"][2:])]
    assert inputs[0][0] == status.report and model.unpack(status, inputs[0]) == 0, "mains failure on the pipe"
    expected = {rid: model.report(INPUT, rid) for rid in model.report_ids(INPUT)}
    changed = {rid for rid in expected if expected[rid] != before[rid]}
    assert {status.report, capacity_in.report} < changed and {x[0] for x in inputs} == changed, "the changed reports"
    assert all(x == expected[x[0]] for x in inputs), "each as the device holds it now"
    assert model.unpack(capacity_in, expected[capacity_in.report]) == 97
    assert len(inputs) == len(changed) and "-7 Operation timed out" in r["silent"], "one report per change"
    assert conductor.steps == ["mains", "unplug", "plug"]
    assert "-4 No such device" in r["gone"]
    assert r["absent"] == "= []"
    assert r["back"] == '= [["001","005"]]', "a new device number"
    assert r["reopen"] == "= true"
    assert model.unpack(capacity, bytes.fromhex(r["again"][2:])) == 97
    assert "-4 No such device" in r["old"], "the old handle stays dead"
    assert len(usb.calls("detach")) == 2, "the kernel driver was bound again after the plug"
    assert [line for line in usb.log() if line.split()[0] in ("unplug", "replug")] == ["unplug 001/004",
                                                                                     "replug 001/005"]


def test_live_device_plugged_later_and_scripted_faults_first(tmp_path):
    usb = Usb(tmp_path)
    model = desktop_ups()
    capacity = model.field("UPS.PowerSummary.RemainingCapacity")
    live = LiveUsb(model, tmp_path / "ups.sock", plugged=False)
    text = live.model_line(1, 4, kernel_driver=False) + \
        "control 0xA1 0x01 0x%04x 0 once stall\ninterrupt 0x81 report 0102\n" % (0x0300 | capacity.report)
    body = """
show("before", function () { return usb.enumerate(); });
var t0 = Date.now(), list = [];
while (!list.length && Date.now() - t0 < 10000) { System.sleep(20); list = usb.enumerate(); }
var d = list[0];
show("after", function () { return [d.dirName, d.fileName]; });
show("open", function () { return usb.open(d); });
show("scripted", function () { return usb.send(d, %(capacity)s); });
show("model", function () { return usb.send(d, %(capacity)s); });
show("first", function () { return usb.getAnswer(d, {endPoint: 0x81, length: 8, timeout: 1000}); });
show("second", function () { return usb.getAnswer(d, {endPoint: 0x81, length: 8, timeout: 200}); });
""" % {"capacity": get_report(capacity.report)}
    def plug_once_looked_at():  # after the first enumeration asked and found no device
        end = time.monotonic() + 30
        while live.exchanges == 0 and time.monotonic() < end:
            time.sleep(0.01)
        live.plug()

    with live:
        threading.Thread(target=plug_once_looked_at, daemon=True).start()
        r = usb.run(text, body)
    assert r["before"] == "= []", "no server answering: nothing on the bus"
    assert r["after"] == '= ["001","004"]', "first seen under its own number"
    assert r["open"] == "= true" and usb.calls("detach") == []
    assert "-9 Pipe error" in r["scripted"], "the model line comes first"
    assert r["model"] == "= " + model.report("F", capacity.report).hex()
    assert r["first"] == "= 0102"
    assert "-7 Operation timed out" in r["second"], "then the model, which has nothing to say"


@pytest.mark.parametrize("replay", [False, True])
def test_exported_model_file_serves_the_same_device(tmp_path, replay):
    usb = Usb(tmp_path)
    model = desktop_ups()
    model.set(on_battery=True, charge=64)
    capacity = model.field("UPS.PowerSummary.RemainingCapacity")
    r = usb.run(model.model_file(), """
var d = usb.enumerate()[0];
show("open", function () { return usb.open(d); });
show("size", function () { return d.reportDescriptorSize; });
show("descriptor", function () { return usb.send(d, {requestType: 0x81, request: 6, value: 0x2200, length: 4096}); });
show("product", function () { return usb.send(d, {requestType: 0x80, request: 6, value: 0x0302, length: 255}); });
show("capacity", function () { return usb.send(d, %s); });
""" % get_report(capacity.report), replay=replay)
    assert r["open"] == "= true"
    assert r["size"] == "= %d" % len(model.descriptor)
    assert r["descriptor"] == "= " + model.descriptor.hex()
    assert bytes.fromhex(r["product"][2:])[2:].decode("utf-16-le") == "Sim Desk 650"
    assert model.unpack(capacity, bytes.fromhex(r["capacity"][2:])) == 64
