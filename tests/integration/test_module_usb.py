"""test_module_usb.py: the USB module bin/musb.so through the real host, against the devices of
the stand-in libusb (tests/sim/usb, put first in LD_LIBRARY_PATH): enumeration, claim with
kernel-driver detach, the HID descriptor walk, control transfers and interrupt reads with their
faults, bad input, a device unplugged during a transfer, blocking calls that release the
engine; then the script replayer (tests/script/lib/usb_replay.js) run through the same
scenarios, whose results must equal the native module's. Each case runs the script-test
executable on a small script; the stand-in's call log shows what reached the "device"."""
import os
import re
import subprocess
import time

import pytest

from harness import BINARY_DIR, SOURCE_DIR, TEST_EXE, Installation

STANDIN = os.path.join(BINARY_DIR, "usbstandin")

# Prints `label = <result>` (byte strings as hexadecimal, other values as JSON) or
# `label ! <error message>` (line breaks shown as |).
PRELUDE = r"""
function hexOf(s) {
  var out = "";
  for (var i = 0; i < s.length; i++) out += ("0" + s.charCodeAt(i).toString(16)).slice(-2);
  return out;
}
function show(label, f) {
  try {
    var r = f();
    System.print(label + " = " + (typeof r == "string" ? hexOf(r) : JSON.stringify(r)));
  } catch (e) {
    System.print(label + " ! " + String(e && e.message || e).replace(/\n/g, "|"));
  }
}
"""


class Usb:
    """One installation of the script-test executable with a model file and the call log."""

    def __init__(self, root):
        self.inst = Installation(root, exe=TEST_EXE)
        self.model = str(self.inst.path("model.txt"))
        self.log_path = str(self.inst.path("usb.log"))

    def run(self, model, body, replay=False, libusb="standin", timeout=60):
        """Runs `body` (usb = new USB() already made) against `model`; returns {label: text}
        of the show() lines, and the whole output in self.out."""
        self.inst.write("model.txt", model)
        if os.path.exists(self.log_path):
            os.remove(self.log_path)
        plant = 'include("tests/script/lib/usb_replay.js");\n' if replay else ""
        self.inst.write("t.js", PRELUDE + plant + 'include("scripts/libs/core/usb.js");\nvar usb = new USB();\n' + body)
        env = dict(self.inst.env, RK2_USB_MODEL=self.model, RK2_USB_LOG=self.log_path)
        if libusb == "standin" and not replay:
            env["LD_LIBRARY_PATH"] = STANDIN
        r = self.inst.run("t.js", env=env, timeout=timeout)
        self.out = r.stdout.decode("utf-8", "replace")
        assert r.returncode == 0, self.out + r.stderr.decode("utf-8", "replace")
        results = {}
        for line in self.out.splitlines():
            m = re.match(r"^(\S+) ([=!]) (.*)$", line)
            if m:
                results[m.group(1)] = m.group(2) + " " + m.group(3)
        return results

    def log(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return f.read().splitlines()

    def calls(self, name):
        return [line for line in self.log() if line.split(" ")[0] == name]


@pytest.fixture
def usb(tmp_path):
    return Usb(tmp_path)


HID_UPS = """
device 1 4 0x0463 0xffff
hid 0x0123
string 2 Ellipse
control 0x21 0x09 0x0300 0 ok
control 0xA1 0x01 0x0300 0 echo
"""


def test_enumeration_lists_bus_then_device_order_with_three_digit_names_and_hid_flag(usb):
    model = """
device 2 3 0x1234 0x0001
device 1 10 0x0463 0xffff
device 1 4 0x051d 0x0002 class=255
"""
    r = usb.run(model, """
var list = usb.enumerate();
show("list", function () { return list; });
show("frozen", function () { list[0].dirName = "999"; list[0].hid = 7; return [list[0].dirName, list[0].hid]; });
show("again", function () { return usb.enumerate().length; });
""")
    assert r["list"] == "= " + ('[{"idVendor":1309,"idProduct":2,"dirName":"001","fileName":"004","hid":0},'
                                '{"idVendor":1123,"idProduct":65535,"dirName":"001","fileName":"010","hid":1},'
                                '{"idVendor":4660,"idProduct":1,"dirName":"002","fileName":"003","hid":1}]')
    assert r["frozen"] == '= ["001",0]'  # read-only keys
    assert r["again"] == "= 3"  # each call rescans


@pytest.mark.parametrize("libusb", ["standin", "system"])
def test_a_bus_without_devices_enumerates_empty_and_open_finds_nothing(usb, libusb):
    # "system": Debian's libusb on this machine, which has no USB subsystem at all.
    r = usb.run("", """
show("list", function () { return usb.enumerate(); });
show("open", function () { return usb.open({dirName: "001", fileName: "001"}); });
show("install", function () { return [USB.install(), USB.uninstall()]; });
""", libusb=libusb)
    assert r == {"list": "= []", "open": "= false", "install": "= [true,true]"}


@pytest.mark.parametrize("driver, result, claims, detaches, attaches", [
    # (kernel-driver line, open's result, claims made, detaches made, results of the attach
    # of the detached driver when the handle closes)
    ("", "= true", 1, 0, []),
    ("kernel-driver", "= true", 2, 1, ["0"]),                          # claimed after one detach
    ("kernel-driver sticky", "! USB.open: can't claim USB device", 4, 3,  # 3 rounds, then the error
     ["LIBUSB_ERROR_BUSY"]),                                           # (still bound: nothing to attach)
])
def test_open_claims_interface_0_detaching_a_kernel_driver_for_at_most_three_rounds(usb, driver, result, claims, detaches,
                                                                                      attaches):
    r = usb.run("device 1 4 0x0463 0xffff\nhid 0x0123\n" + driver + "\n", """
var d = usb.enumerate()[0];
show("open", function () { return usb.open(d); });
show("handle", function () { return [d.handle == "0x0" ? "none" : /^0x[0-9a-f]+$/.test(d.handle) ? "token" : d.handle]; });
show("close", function () { return usb.close(d); });
""")
    assert r["open"] == result
    assert len(usb.calls("claim")) == claims
    assert len(usb.calls("detach")) == detaches
    # the kernel driver detached for the claim is given the device back after the release
    assert [line.split(" ")[2] for line in usb.calls("attach")] == attaches
    if attaches:
        log = usb.log()
        assert log.index(usb.calls("attach")[0]) > log.index(usb.calls("claim")[-1])
    if result == "= true":
        assert r["handle"] == '= ["token"]'
    else:  # the failed handle is closed, not leaked, and the description names none
        assert r["handle"] == '= ["none"]'
        assert len(usb.calls("close")) == 1


@pytest.mark.parametrize("extra, size, problem", [
    # (class-specific bytes of interface 0, reportDescriptorSize, malformed list reported)
    ("", 0, False),                                          # no class descriptor at all
    ("hid 0x0123", 0x123, False),
    ("extra 0524011001 0424020f\nhid 0x0456", 0x456, False),   # other descriptors first, skipped
    ("extra 07210100010022", 0, False),                      # type 0x21 but length 7 < 9: not HID
    ("extra 00 2109\nhid 0x0123", 0, True),                  # zero length byte stops the walk
    ("extra 052401", 0, True),                               # a descriptor running past the end
    ("extra 0921110100012223", 0, True),                     # HID descriptor cut short (8 of 9 bytes)
    ("extra 092111010001220000", 0, False),                  # a whole one naming length 0
])
def test_report_descriptor_size_walks_class_descriptors_without_reading_past_them(usb, extra, size, problem):
    r = usb.run("device 1 4 0x0463 0xffff\n" + extra + "\n", """
var lines = [];
Debug.hooks.USB = function (module, text) { lines.push(text); };
var d = usb.enumerate()[0];
show("open", function () { return usb.open(d); });
show("size", function () { return d.reportDescriptorSize; });
show("debug", function () { return [lines.join(";")]; });
""")
    assert r["open"] == "= true"
    assert r["size"] == "= %d" % size
    assert ("malformed class descriptors" in r["debug"]) == problem, r["debug"]


SEND_CASES = [
    # (label, request, expected result line, reaches the device)
    ("device-descriptor", "{requestType: 0x80, request: 6, value: 0x0100, length: 1000}",
     "= 1201000200000008" "6304ffff" "0001" "00020001", True),  # the 18 bytes a device has
    ("out-then-echo", "{requestType: 0x21, request: 9, value: 0x0300, length: 4, bytes: 'A\\u0142'}",
     "= 41420000", True),  # zero-padded; a character above 0xFF sends its low 8 bits
    ("echo", "{requestType: 0xA1, request: 1, value: 0x0300, length: 8}", "= 41420000", True),
    ("stall", "{requestType: 0xA1, request: 1, value: 0x0399, length: 8, timeout: 100}",
     "! USB.send: ERROR! Unable to send USB control message: {requestType: 0xA1, request: 0x01, value: 0x0399, "
     "index: 0x0000, length: 0x0008, timeout: 100 ms}: -9 Pipe error", True),
    ("timeout", "{requestType: 0x21, request: 0x0A, timeout: 50}",
     "! USB.send: ERROR! Unable to send USB control message: {requestType: 0x21, request: 0x0A, value: 0x0000, "
     "index: 0x0000, length: 0x0000, timeout: 50 ms}: -7 Operation timed out", True),
    ("io", "{requestType: 0x21, request: 0x0B}",
     "! USB.send: ERROR! Unable to send USB control message: {requestType: 0x21, request: 0x0B, value: 0x0000, "
     "index: 0x0000, length: 0x0000, timeout: 10000 ms}: -1 Input/Output Error", True),
    ("zero-length-out", "{requestType: 0x21, request: 9, value: 0x0300}",  # succeeds with 0 bytes: reported as an error
     "! USB.send: ERROR! Unable to send USB control message: {requestType: 0x21, request: 0x09, value: 0x0300, "
     "index: 0x0000, length: 0x0000, timeout: 10000 ms}: 0 no data transferred", True),
    ("length-70000", "{length: 70000}", "! USB.send: bad length 70000 (an integer from 0 to 65535)", False),
    ("length-negative", "{requestType: 0x80, request: 6, value: 0x0100, length: -1}",
     "! USB.send: bad length -1 (an integer from 0 to 65535)", False),
    ("length-fraction", "{length: 1.5}", "! USB.send: bad length 1.5 (an integer from 0 to 65535)", False),
    ("value-word", "{value: 'abc'}", "! USB.send: bad value nan (an integer from 0 to 65535)", False),
    ("timeout-zero", "{timeout: 0}", "! USB.send: bad timeout 0 (an integer from 1 to 2147483647)", False),
    ("requestType-256", "{requestType: 256}", "! USB.send: bad requestType 256 (an integer from 0 to 255)", False),
]


def send_script(cases):
    body = "var d = usb.enumerate()[0];\nshow('open', function () { return usb.open(d); });\n"
    for label, request, _, _ in cases:
        body += "show(%r, function () { return usb.send(d, %s); });\n" % (label, request)
    return body


def test_send_makes_one_control_transfer_and_reports_failures_with_the_request(usb):
    model = HID_UPS + "control 0x21 0x0A 0 0 timeout\ncontrol 0x21 0x0B 0 0 io\n"
    r = usb.run(model, send_script(SEND_CASES))
    assert r["open"] == "= true"
    for label, _, expected, _ in SEND_CASES:
        assert r[label] == expected, label
    # refused requests never reach the device: one transfer per accepted case
    assert len(usb.calls("control")) == sum(1 for c in SEND_CASES if c[3])


ANSWER_MODEL = """
device 1 4 0x0463 0xffff
hid 0x0123
interrupt 0x81 report 0102
interrupt 0x81 partial 03
interrupt 0x81 after 150 report 0405
interrupt 0x81 report 0a0b0c0d0e0f
interrupt 0x81 io
"""

ANSWER_CASES = [
    # (label, request, expected)
    ("report", "{length: 8, timeout: 100}", "= 0102"),
    ("partial", "{length: 8, timeout: 50}", "= 03"),  # bytes before the time-out are the answer
    ("late", "{length: 8, timeout: 100}",
     "! USB.getAnswer: ERROR! Unable to read endpoint|endPoint=0x81 length=0x0008|-7 Operation timed out"),
    ("arrived", "{length: 8, timeout: 100}", "= 0405"),
    ("overflow", "{length: 4, timeout: 100}",
     "! USB.getAnswer: ERROR! Unable to read endpoint|endPoint=0x81 length=0x0004|-8 Overflow"),
    ("io", "{length: 8, timeout: 100}",
     "! USB.getAnswer: ERROR! Unable to read endpoint|endPoint=0x81 length=0x0008|-1 Input/Output Error"),
    ("silent", "{length: 8, timeout: 100}",
     "! USB.getAnswer: ERROR! Unable to read endpoint|endPoint=0x81 length=0x0008|-7 Operation timed out"),
    ("out-endpoint", "{endPoint: 0x01, length: 8}",
     "! USB.getAnswer: endPoint 0x01 is not an IN endpoint (0x81 to 0x8F)"),
    ("control-endpoint", "{endPoint: 0x80, length: 8}",
     "! USB.getAnswer: endPoint 0x80 is not an IN endpoint (0x81 to 0x8F)"),
    ("length-70000", "{length: 70000}", "! USB.getAnswer: bad length 70000 (an integer from 0 to 65535)"),
    ("other-endpoint", "{endPoint: 0x82, length: 8, timeout: 100}",
     "! USB.getAnswer: ERROR! Unable to read endpoint|endPoint=0x82 length=0x0008|-5 Entity not found"),
]


def answer_script(cases):
    body = "var d = usb.enumerate()[0];\nshow('open', function () { return usb.open(d); });\n"
    for label, request, _ in cases:
        body += "show(%r, function () { return usb.getAnswer(d, %s); });\n" % (label, request)
    return body


def test_get_answer_reads_interrupt_reports_and_reports_failures(usb):
    started = time.monotonic()
    r = usb.run(ANSWER_MODEL, answer_script(ANSWER_CASES))
    for label, _, expected in ANSWER_CASES:
        assert r[label] == expected, label
    # the refused endpoints and lengths never reached the device
    assert len(usb.calls("interrupt")) == len(ANSWER_CASES) - 3
    assert time.monotonic() - started < 30


BAD_INPUT = r"""
var d = usb.enumerate()[0];
show("nothing-matches", function () { return usb.open({dirName: "001", fileName: "099"}); });
show("no-names", function () { return usb.open({}); });
show("open-no-arg", function () { return usb.open(); });
show("open-number", function () { return usb.open(5); });
show("close-no-arg", function () { return usb.close(); });
show("send-no-request", function () { return usb.send(d); });
show("answer-string", function () { return usb.getAnswer(d, "x"); });
show("send-closed", function () { return usb.send(d, {length: 1}); });
show("answer-closed", function () { return usb.getAnswer(d, {length: 1}); });
show("forged", function () { return usb.send({handle: "0x7f0000001000"}, {length: 1}); });
show("forged-text", function () { return usb.getAnswer({handle: "hello\u0000"}, {length: 1}); });
show("forged-none", function () { return usb.send({handle: "0x0"}, {length: 1}); });
show("close-no-handle", function () { var o = {}; return [usb.close(o), o.handle]; });
show("open", function () { return usb.open(d); });
var kept = d.handle;
show("close", function () { return [usb.close(d), d.handle]; });
show("stale-token", function () { return usb.send({handle: kept}, {requestType: 0x80, request: 6, value: 0x100, length: 18}); });
show("reopen", function () { return usb.open(d); });
show("reopen-again", function () { return usb.open(d); });
show("works", function () { return usb.send(d, {requestType: 0x80, request: 6, value: 0x0100, length: 2}); });
show("bytes-object", function () { return usb.send(d, {requestType: 0x21, request: 9, value: 0x0300, length: 3, bytes: {toString: function () { return "xyz"; }}}); });
show("not-a-usb", function () { return USB.prototype.enumerate.call({}); });
show("open-not-a-usb", function () { return USB.prototype.open.call({}, d); });
"""


def test_bad_input_gives_the_documented_result_or_a_clear_error(usb):
    r = usb.run(HID_UPS + "kernel-driver\n", BAD_INPUT)
    assert r == {
        "nothing-matches": "= false",
        "no-names": "= false",
        "open-no-arg": "! Native function format error: USB.open(<device>)",
        "open-number": "! Native function format error: USB.open(<device>)",
        "close-no-arg": "! Native function format error: USB.close(<device>)",
        "send-no-request": "! Native function format error: USB.send(<device>, <request>)",
        "answer-string": "! Native function format error: USB.getAnswer(<device>, <request>)",
        "send-closed": "! USB.send: Device not initialized",
        "answer-closed": "! USB.read: Device not initialized",
        "forged": "! USB.send: Device not initialized",
        "forged-text": "! USB.read: Device not initialized",
        "forged-none": "! USB.send: Device not initialized",
        "close-no-handle": '= [true,"0x0"]',
        "open": "= true",
        "close": '= [true,"0x0"]',
        "stale-token": "! USB.send: Device not initialized",
        "reopen": "= true",
        "reopen-again": "= true",  # the description's earlier handle is closed first, not leaked
        "works": "= 1201",
        "bytes-object": "= 78797a",
        "not-a-usb": "! USB.enumerate: USB not initialized",
        "open-not-a-usb": "! USB.open: USB not initialized",
    }, usb.out
    # every handle opened was released and closed: open, close, open, (close, open) and the end
    assert len(usb.calls("open")) == 3
    assert len(usb.calls("release")) == 2
    assert len(usb.calls("close")) == 2


UNPLUG = r"""
var d = usb.enumerate()[0];
show("open", function () { return usb.open(d); });
show("during", function () { return usb.%s; });
show("after", function () { return usb.send(d, {requestType: 0x80, request: 6, value: 0x0100, length: 2}); });
show("gone", function () { return usb.enumerate().length; });
show("reopen-old", function () { return usb.open({dirName: d.dirName, fileName: d.fileName}); });
System.sleep(300);
var back = usb.enumerate()[0];
show("back", function () { return [back.dirName, back.fileName]; });
show("close-old", function () { return [usb.close(d), d.handle]; });
show("reopen", function () { return usb.open(back); });
show("works", function () { return usb.send(back, {requestType: 0x80, request: 6, value: 0x0100, length: 2}); });
"""


@pytest.mark.parametrize("line, call, error", [
    ("control 0x21 0x09 0x0300 0 unplug 200", "send(d, {requestType: 0x21, request: 9, value: 0x0300, length: 1})",
     "! USB.send: ERROR! Unable to send USB control message: {requestType: 0x21, request: 0x09, value: 0x0300, "
     "index: 0x0000, length: 0x0001, timeout: 10000 ms}: -4 No such device (it may have been disconnected)"),
    ("interrupt 0x81 unplug 200", "getAnswer(d, {length: 8})",
     "! USB.getAnswer: ERROR! Unable to read endpoint|endPoint=0x81 length=0x0008|-4 No such device (it may have "
     "been disconnected)"),
])
def test_a_device_unplugged_during_a_transfer_fails_that_call_and_opens_again_once_back(usb, line, call, error):
    r = usb.run("device 1 4 0x0463 0xffff\nhid 0x0123\nkernel-driver\n" + line + "\n", UNPLUG % call)
    assert r["open"] == "= true"
    assert r["during"] == error
    assert r["after"].startswith("! USB.send: ERROR!") and "-4 No such device" in r["after"]
    assert r["gone"] == "= 0"
    assert r["reopen-old"] == "= false"
    assert r["back"] == '= ["001","005"]'  # a new device number, as the kernel gives on reconnection
    assert r["close-old"] == '= [true,"0x0"]'
    assert r["reopen"] == "= true"  # its kernel driver bound again and detached again
    assert r["works"] == "= 1201"
    assert len(usb.calls("detach")) == 2


THREADS = r"""
global.done = null;
var d = usb.enumerate()[0];
usb.open(d);
global.dev = d;
System.createThread("try { done = hexOf(new USB().getAnswer(dev, {length: 8, timeout: 3000})); } catch (e) { done = 'error ' + e.message; }");
var ticks = 0, t0 = Date.now();
while (done === null && Date.now() - t0 < 10000) { ticks++; System.sleep(10); }
show("ticks", function () { return ticks >= 20; });
show("done", function () { return [done]; });
show("close-during", function () {
  done = null;
  System.createThread("try { done = hexOf(new USB().getAnswer(dev, {length: 8, timeout: 3000})); } catch (e) { done = 'error ' + e.message; }");
  System.sleep(100);
  var closed = usb.close(dev);
  while (done === null) System.sleep(10);
  return [closed, done];
});
"""


def test_blocking_calls_release_the_engine_and_a_close_meanwhile_waits_for_the_transfer(usb):
    r = usb.run("device 1 4 0x0463 0xffff\ninterrupt 0x81 after 400 report 0102\ninterrupt 0x81 after 400 report 0304\n",
                THREADS)
    assert r["ticks"] == "= true"  # the main thread ran while the read waited
    assert r["done"] == '= ["0102"]'
    assert r["close-during"] == '= [true,"0304"]'
    log = usb.log()
    # the handle was closed only after the read in progress ended (invariant 1)
    assert log.index(next(l for l in log if l.startswith("close"))) > max(
        i for i, l in enumerate(log) if l.startswith("interrupt"))


def test_model_errors_leave_an_empty_bus_and_the_module_loaded(usb):
    r = usb.run("device 1 x\n", 'show("list", function () { return usb.enumerate(); });\n')
    assert r["list"] == "= []"


# ---- the script replayer: the same scenarios, the same results --------------------------------

REPLAY_SCENARIOS = [
    # (name, model, script body)
    ("enumerate", "device 2 3 0x1234 0x0001\ndevice 1 10 0x0463 0xffff\ndevice 1 4 0x051d 2 class=255\n",
     'show("list", function () { return usb.enumerate(); });\n'),
    ("claim", "device 1 4 0x0463 0xffff\nhid 0x0123\nkernel-driver sticky\n",
     'var d = usb.enumerate()[0];\nshow("open", function () { return usb.open(d); });\n'
     'show("handle", function () { return d.handle; });\n'),
    ("descriptor", "device 1 4 0x0463 0xffff\nextra 0524011001 0424020f\nhid 0x0456\n",
     'var d = usb.enumerate()[0];\nshow("open", function () { return [usb.open(d), d.reportDescriptorSize]; });\n'),
    ("malformed", "device 1 4 0x0463 0xffff\nextra 0921110100012223\n",
     'var d = usb.enumerate()[0];\nshow("open", function () { return [usb.open(d), d.reportDescriptorSize]; });\n'),
    ("send", HID_UPS + "control 0x21 0x0A 0 0 timeout\ncontrol 0x21 0x0B 0 0 io\n", send_script(SEND_CASES)),
    ("answer", ANSWER_MODEL, answer_script(ANSWER_CASES)),
    ("bad-input", HID_UPS + "kernel-driver\n", BAD_INPUT.replace(
        'show("not-a-usb"', '//').replace('show("open-not-a-usb"', '//')),
    ("unplug", "device 1 4 0x0463 0xffff\nkernel-driver\ncontrol 0x21 0x09 0x0300 0 unplug 200\n",
     UNPLUG % "send(d, {requestType: 0x21, request: 9, value: 0x0300, length: 1})"),
]


@pytest.mark.parametrize("name, model, body", REPLAY_SCENARIOS, ids=[s[0] for s in REPLAY_SCENARIOS])
def test_the_script_replayer_answers_as_the_native_module_does(usb, name, model, body):
    native = usb.run(model, body)
    replayed = usb.run(model, body, replay=True)
    assert replayed == native
    # handle tokens differ by nature; everything else is equal
    assert native


def test_the_loader_keeps_a_planted_class_and_sets_usb_false_when_the_module_cannot_load(usb):
    r = usb.run("device 1 4 1 2\n", 'show("kept", function () { return USB === UsbReplay.USB; });\n', replay=True)
    assert r["kept"] == "= true"
    # a broken bin/musb.so on disk: the loader answers false instead of throwing
    usb.inst.write("bin/musb.so", b"not a library")
    usb.inst.write("u.js", 'include("scripts/libs/core/usb.js");\nSystem.print("USB is " + USB);\n')
    out = usb.inst.run("u.js").stdout.decode()
    assert "USB is false" in out


# ---- the packaged agent ---------------------------------------------------------------------

STAGED_MODULE = os.path.join(BINARY_DIR, "stage", "bin", "musb.so")

PACKAGED_PROBE = r"""
include("scripts/libs/core/usb.js");
var u = new USB(), list = u.enumerate(), d = list[0];
System.print("found " + list.length + " " + d.dirName + "/" + d.fileName + " open " + u.open(d) + " size " +
             d.reportDescriptorSize + " sent " + u.send(d, {requestType: 0x80, request: 6, value: 0x0100, length: 64}).length);
u.close(d);
"""


def test_the_packaged_agent_extracts_and_loads_the_module_in_a_fresh_installation(tmp_path):
    inst = Installation(tmp_path)  # the real packaged rk2
    inst.developer()
    inst.write("probe.js", PACKAGED_PROBE)
    inst.write("model.txt", HID_UPS)
    assert sorted(os.listdir(inst.path("bin"))) == ["shutdown.sh"]
    env = dict(inst.env, LD_LIBRARY_PATH=STANDIN, RK2_USB_MODEL=str(inst.path("model.txt")))
    r = inst.run("-run", "probe.js", env=env)
    out = r.stdout.decode("latin-1")
    assert r.returncode == 0, out
    assert "found 1 001/004 open true size 291 sent 18" in out, out
    assert sorted(os.listdir(inst.path("bin"))) == ["musb.so", "shutdown.sh"]
    with open(STAGED_MODULE, "rb") as f:
        assert inst.path("bin/musb.so").read_bytes() == f.read()
    # The module links no engine symbol and exports only its entry point and class variable.
    nm = subprocess.run(["nm", "-D", "--defined-only", STAGED_MODULE], capture_output=True, text=True).stdout
    own = sorted(line.split()[-1] for line in nm.splitlines()
                 if line.split()[1] in ("T", "B", "D") and not line.split()[-1].startswith("__"))  # sanitizer symbols
    assert own == ["classUSB", "initModule"], own
    undefined = subprocess.run(["nm", "-D", "--undefined-only", STAGED_MODULE], capture_output=True, text=True).stdout
    assert "duk_" not in undefined


HOOK = r"""
(function () {
  var u = new USB(), d = u.enumerate()[0];
  System.print("usb-hook planted=" + (USB === UsbReplay.USB) + " open=" + u.open(d) + " answer=" +
               u.getAnswer(d, {length: 8, timeout: 100}).charCodeAt(1));
})();
"""


def test_the_whole_agent_runs_with_a_planted_script_usb_class(tmp_path):
    inst = Installation(tmp_path)
    inst.write("tests/script/lib/usb_replay.js", open(os.path.join(SOURCE_DIR, "tests/script/lib/usb_replay.js")).read())
    inst.write("usbhook.js", HOOK)
    inst.write("model.txt", "device 1 4 0x0463 0xffff\ninterrupt 0x81 report 0107\n")
    inst.config({"scan": {"firstScan": False, "autoScan": False},
                 "developer": {"preload": "tests/script/lib/usb_replay.js", "hook": "usbhook.js"}})
    inst.developer()
    inst.env = dict(inst.env, RK2_USB_MODEL=str(inst.path("model.txt")))
    agent = inst.start()
    agent.wait_line(r"usb-hook ", 30)
    out = inst.stop()
    assert "usb-hook planted=true open=true answer=7" in out, out
    assert not os.path.exists(inst.path("bin/musb.so"))  # the native module was never needed


SHARED = r"""
global.shared = usb;
global.ended = 0;
global.failures = [];
for (var t = 0; t < 3; t++)
  System.createThread("(function () { try { for (var i = 0; i < 150; i++) if (shared.enumerate().length != 2)" +
                      " failures.push('count'); } catch (e) { failures.push(e.message); } ended++; })();");
show("result", function () {  // thread code runs in the global scope: keep this loop's variables local
  var opened = 0;
  for (var i = 0; i < 100; i++) {
    var d = usb.enumerate()[i % 2];
    if (usb.open(d)) opened++;
    usb.close(d);
  }
  while (ended < 3) System.sleep(10);
  return [opened, failures];
});
"""


def test_one_usb_object_shared_by_threads_rescans_while_others_use_its_list(usb):
    # The agent's one USB object serves discovery and every layer: rescans on one thread must
    # never free the device list another thread is reading with the request released.
    r = usb.run("device 1 4 0x0463 0xffff\nhid 0x10\ndevice 1 5 0x0463 0xfffe\n", SHARED)
    assert r["result"] == "= [100,[]]", usb.out
