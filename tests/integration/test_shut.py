"""test_shut.py: the SHUT serial link (scripts/libs/core/shut.js) through the real serial module
on a pseudo-terminal, against the simulated SHUT UPS (tests/sim/shut_ups.py) serving a small
HID device of this file, and against byte-level scripts for what the simulator would not do:
frames and checksums, the probe at each speed, open with speed negotiation, its limit and its
roll-back, answers in many frames (a 4703-byte report descriptor), NOK and bad checksums,
refusal for ever, garbage, a length byte past the data, notifications read and acknowledged
between requests, close, and two threads sharing one device."""
import json
import threading
import time

import pytest

from harness import run
from sim.serial_device import SerialDevice, expect, expect_count, garbage, send
from sim.shut_ups import (LAST, NOK, OK, RESPONSE, SEND, ShutUps, frame, frames,
                          setup_packet)

VENDOR, PRODUCT = 0x0463, 0xFFFF
GET_DEVICE = setup_packet(0x80, 0x06, 0x0100, 0, 18)


class TinyHid:
    """A small HID UPS: device and string descriptors, a report descriptor of `descriptor_size`
    bytes, feature reports 1 and 2 (readable and writable), pending Input reports."""

    def __init__(self, descriptor_size=64):
        self.descriptor = bytes((i * 7 + 3) & 0xFF for i in range(descriptor_size))
        self.features = {1: b"\x01\x64\x00", 2: b"\x02\x1e\x00\x00"}
        self.inputs = []
        self.writes = []

    def device_descriptor(self):
        return bytes([18, 1, 0x10, 0x01, 0, 0, 0, 8, VENDOR & 0xFF, VENDOR >> 8, PRODUCT & 0xFF, PRODUCT >> 8,
                      0x00, 0x01, 1, 2, 3, 1])

    def control(self, setup, data):
        rt, rq, value, index = setup[0], setup[1], setup[2] | setup[3] << 8, setup[4] | setup[5] << 8
        if (rt, rq, value) == (0x80, 0x06, 0x0100):
            return self.device_descriptor()
        if (rt, rq) == (0x80, 0x06) and value >> 8 == 3:
            text = {1: "Sim", 2: "Sim SHUT UPS", 3: "SHUT0001"}.get(value & 0xFF, "")
            return bytes([2 + 2 * len(text), 3]) + text.encode("utf-16-le")
        if (rt, rq, value) == (0x81, 0x06, 0x2200):
            return self.descriptor[index:]
        if (rt, rq) == (0xA1, 0x01) and value >> 8 == 3:
            return self.features.get(value & 0xFF)
        if (rt, rq) == (0x21, 0x09) and value >> 8 == 3 and data[:1] == bytes([value & 0xFF]):
            self.writes.append(data)
            self.features[value & 0xFF] = data
            return b""
        return None

    def pop_input(self):
        return self.inputs.pop(0) if self.inputs else None


PRELUDE = r"""
include("scripts/libs/core/shut.js");
var settings = {};
var mainCfg = {get: function (key, fallback) { return settings[key] !== undefined ? settings[key] : fallback; }};
function out(v) { System.print("R " + JSON.stringify(v)); }
function hex(s) {
  if (typeof s != "string") return s;
  var h = "";
  for (var i = 0; i < s.length; i++) h += (s.charCodeAt(i) < 16 ? "0" : "") + s.charCodeAt(i).toString(16);
  return h;
}
var logged = [];
Debug.hooks["SHUT"] = function (m, text) { logged.push(text); };
Debug.hooks["Scan"] = function (m, text) { logged.push(text); };
function has(text) { return logged.filter(function (l) { return l.indexOf(text) >= 0; }); }
var link = new SHUT();
function record(port, baud) {
  return {serialLink: new Serial(), serialSetup: {port: port, baudRate: baud || 2400, byteSize: 8}};
}
function getDevice(rec) { return link.send(rec, {requestType: 0x80, request: 0x06, value: 0x0100, index: 0, length: 18}); }
function timed(fn) { var t0 = Date.now(); var r = fn(); return [r, Date.now() - t0]; }
"""


def run_script(host, body, timeout=120):
    (host / "t.js").write_text(PRELUDE + body, encoding="latin-1")
    r = run(["./rk2", "t.js"], cwd=host, timeout=timeout)
    text = r.stdout.decode("latin-1") + r.stderr.decode("latin-1")
    assert r.returncode == 0, text
    return [json.loads(line[2:]) for line in text.splitlines() if line.startswith("R ")], text


def open_body(port):
    return "var rec = record(%r);\nout(link.open(rec));\n" % port


def test_frames_checksums_and_the_data_stage_in_frames_of_8(script_host, tmp_path):
    model = TinyHid()
    ups = ShutUps(model)
    with SerialDevice(tmp_path) as device:
        ups.serve(device)
        results, text = run_script(script_host, """
out([["", "01", "0f f0 ff", "80 06 00 01 00 00 12 00"].map(function (h) {
  var s = h ? h.split(" ").map(function (x) { return String.fromCharCode(parseInt(x, 16)); }).join("") : "";
  return [SHUT.getChecksum(s), hex(SHUT.buildFrame(0x81, s))];
})]);
settings["scan.serialAutoSpeed"] = false;
""" + open_body(device.port) + """
var report = "\\x02" + "abcdefghijklmnopqrs";
out(link.send(rec, {requestType: 0x21, request: 0x09, value: 0x0302, index: 0, length: 20, bytes: report}));
out(hex(link.send(rec, {requestType: 0xA1, request: 0x01, value: 0x0302, index: 0, length: 20})));
link.close(rec);
""" % ())
    assert results[0] == [[[0, "810000"], [1, "81110101"], [0, "81330ff0ff00"], [0x95, "818880060001000012" + "0095"]]]
    assert results[1] is True and results[2] is True, text
    assert results[3] == (b"\x02" + b"abcdefghijklmnopqrs").hex()
    rx = device.received()
    set_setup = setup_packet(0x21, 0x09, 0x0302, 0, 20)
    data = b"\x02abcdefghijklmnopqrs"
    expected = frame(SEND, set_setup) + frame(SEND, data[:8]) + frame(SEND, data[8:16]) + frame(SEND | LAST, data[16:])
    assert expected in rx
    assert frame(SEND | LAST, data[16:])[:2] == b"\x81\x44"


@pytest.mark.parametrize("rate,host,found", [(1200, 1200, True), (2400, 2400, True), (4800, 4800, True),
                                             (9600, 9600, True), (19200, 19200, True), (4800, 2400, False)])
def test_probe_at_each_speed(script_host, tmp_path, rate, host, found):
    ups = ShutUps(TinyHid())
    with SerialDevice(tmp_path) as device:
        ups.serve(device)
        device.rate = rate
        results, text = run_script(script_host, """
var rec = record(%r, %d);
rec.serialLink.open(rec.serialSetup);
out(link.scan(rec));
out([rec.idVendor, rec.idProduct, rec.fileName, rec.mode]);
out(has("SHUT: ").length ? has("SHUT: ") : logged);
rec.serialLink.close();
""" % (device.port, host))
    assert results[0] is found, text
    if found:
        assert results[1] == [VENDOR, PRODUCT, device.port, "SHUT"]
        assert results[2][0] == "SHUT: Send <SYNC>" and results[2][-1].startswith("SHUT: Device found")
    else:
        assert results[1] == [None, None, None, None]
        assert results[2] == ["SHUT: Send <SYNC>", "SHUT: No device found"]


# Device capability, scan.serialSpeedMax, scan.serialAutoSpeed -> the speed of both ends.
NEGOTIATION = [
    (4, None, None, 19200),
    (7, None, None, 19200),   # the module stops at 19200: never asked for more
    (7, 2, None, 4800),
    (3, 9, None, 9600),       # out of range: 7, then the device's own limit
    (0, None, None, 2400),    # a device announcing 1200 only: no change
    (4, None, False, 2400),
]


@pytest.mark.parametrize("device_max,host_max,auto,rate", NEGOTIATION)
def test_open_negotiates_the_speed_within_what_the_module_sets(script_host, tmp_path, device_max, host_max,
                                                               auto, rate):
    model = TinyHid()
    ups = ShutUps(model, max_speed=device_max)
    settings = ""
    if host_max is not None:
        settings += 'settings["scan.serialSpeedMax"] = %d;\n' % host_max
    if auto is not None:
        settings += 'settings["scan.serialAutoSpeed"] = %s;\n' % json.dumps(auto)
    with SerialDevice(tmp_path) as device:
        ups.serve(device)
        results, text = run_script(script_host, settings + open_body(device.port) + """
out([rec.serialSetup.baudRate, rec.handle === rec.serialSetup.handle, rec.linkError]);
out(hex(getDevice(rec)));
out(has("Speed limited"));
""")
        assert device.rate == rate
    assert results[0] is True, text
    assert results[1] == [rate, True, ""]
    assert results[2] == model.device_descriptor().hex(), text
    assert bool(results[3]) == (device_max == 7)
    assert all(r <= 19200 for r in ups.rates)


class Mover(ShutUps):
    """A unit that acknowledges a speed change, then moves to `actual` instead."""

    def __init__(self, model, actual, **kw):
        ShutUps.__init__(self, model, **kw)
        self.actual = actual

    def respond(self, buffer):
        if self._speed_pending is not None:
            self._speed_pending = self.actual
        return ShutUps.respond(self, buffer)


@pytest.mark.parametrize("actual,opened", [(2400, True), (1200, False)])
def test_open_rolls_back_to_2400_and_fails_when_nothing_answers(script_host, tmp_path, actual, opened):
    ups = Mover(TinyHid(), actual)
    with SerialDevice(tmp_path) as device:
        ups.serve(device)
        results, text = run_script(script_host, open_body(device.port) + """
out([rec.serialSetup.baudRate, rec.linkError]);
out(has("Roll back"));
if (rec.handle) out(hex(getDevice(rec)));
""")
    assert results[0] is opened, text
    assert results[1][0] == 2400
    assert results[2] == ["Set speed error: Roll back to 2400 bauds"]
    if opened:
        assert results[3] == TinyHid().device_descriptor().hex()
    else:
        assert "no synchronisation" in results[1][1]


def test_a_4703_byte_descriptor_in_588_frames_with_bad_checksums_asked_again(script_host, tmp_path):
    model = TinyHid(descriptor_size=4703)
    ups = ShutUps(model)
    ups.corrupt(3)
    with SerialDevice(tmp_path) as device:
        ups.serve(device)
        results, text = run_script(script_host, """
settings["scan.serialAutoSpeed"] = false;
""" + open_body(device.port) + """
var d = link.send(rec, {requestType: 0x81, request: 0x06, value: 0x2200, index: 0, length: 4703});
out([typeof d == "string" ? d.length : d, hex(d)]);
""")
    assert results[0] is True, text
    assert results[1] == [4703, model.descriptor.hex()]
    assert ups.noks_received == 3


def answer_script(answer_steps):
    """A device that echoes the synchronisation, acknowledges the setup frame of GET_DEVICE,
    then does `answer_steps`."""
    return [expect(b"\x16"), send(b"\x16"), expect(frame(SEND | LAST, GET_DEVICE)), send(bytes([OK]))] + answer_steps


def one_frame(data, kind=RESPONSE | LAST, corrupt=False):
    f = bytearray(frame(kind, data))
    if corrupt:
        f[-1] ^= 0xFF
    return bytes(f)


GOOD = one_frame(b"\x12\x01" + bytes(6), RESPONSE)
ANSWERS = [
    # name, device steps after the setup frame's OK, expected answer (hex) or None, cause
    ("two frames", [send(GOOD), expect(bytes([OK])), send(one_frame(b"\xaa")), expect(bytes([OK]))],
     "1201000000000000aa", ""),
    ("three bad checksums then good", [send(one_frame(b"\x01", corrupt=True)), expect(bytes([NOK]))] * 3 +
     [send(one_frame(b"\x01")), expect(bytes([OK]))], "01", ""),
    ("a fourth bad checksum", [send(one_frame(b"\x01", corrupt=True)), expect(bytes([NOK]))] * 4, None,
     "4 frames with a bad checksum"),
    ("unequal nibbles", [send(b"\x84\x85\x01\x02\x03\x04\x05\x00")], None, "malformed length byte 0x85"),
    ("length byte past the data", [send(b"\x84\xff\x01\x02\x03")], None, "15 data bytes announced, fewer arrived"),
    ("garbage stream", [garbage(3000, seed=7)], None, ""),
    ("silence", [], None, "no answer frame"),
]


@pytest.mark.parametrize("name,steps,answer,cause", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_answers_of_a_scripted_device(script_host, tmp_path, name, steps, answer, cause):
    with SerialDevice(tmp_path) as device:
        device.play(answer_script(steps))
        results, text = run_script(script_host, """
var rec = record(%r);
rec.serialLink.open(rec.serialSetup);
out(SHUT.getToken(rec) === 0);
SHUT.sendToken(rec, "SYNC");
out(SHUT.getToken(rec, "SYNC"));
var r = timed(function () { return getDevice(rec); });
out([hex(r[0]), r[1], rec.linkError]);
""" % device.port)
        device.wait()
    assert results[0] is True and results[1] is True, text
    got, ms, error = results[2]
    assert got == answer, text
    assert ms < 8000, "bounded"
    assert cause in error
    if answer is None:
        assert error, "the cause is kept"


def test_nok_is_followed_by_ok_a_pause_and_the_same_chunk(script_host, tmp_path):
    setup = frame(SEND | LAST, GET_DEVICE)
    with SerialDevice(tmp_path) as device:
        device.play([expect(setup), send(bytes([NOK])), expect(bytes([OK])), expect(setup),
                     send(bytes([OK]) + one_frame(b"\x12")), expect(bytes([OK]))])
        results, text = run_script(script_host, """
var rec = record(%r);
rec.serialLink.open(rec.serialSetup);
out(hex(getDevice(rec)));
""" % device.port)
        device.wait()
    assert results == ["12"], text
    times = [t for t, kind, data in device.transcript if kind == "rx" and data.startswith(b"\x81")]
    assert len(times) == 2 and times[1] - times[0] >= 0.09


def test_a_device_refusing_for_ever_fails_in_bounded_time(script_host, tmp_path):
    ups = ShutUps(TinyHid(), nok_always=True)
    with SerialDevice(tmp_path) as device:
        ups.serve(device)
        results, text = run_script(script_host, open_body(device.port) + """
out(timed(function () { return getDevice(rec); }).concat([rec.linkError]));
out(link.send(rec, {requestType: 0x21, request: 0x09, value: 0x0301, index: 0, length: 3, bytes: "\\x01\\x02\\x03"}));
""")
    assert results[0] is True, text
    assert results[1][0] is None and results[1][1] < 3000
    assert results[1][2] == "frame not acknowledged after 5 attempts (5 refused)"
    assert results[2] is False
    assert ups.requests == []


def test_notifications_are_read_acknowledged_and_handed_on(script_host, tmp_path):
    model = TinyHid()
    ups = ShutUps(model)
    with SerialDevice(tmp_path) as device:
        ups.serve(device)
        drive_phases(model, script_host / "phase")
        results, text = run_script(script_host, open_body(device.port) + """
out(hex(getDevice(rec)));
var f = new File();
f.open("phase", "wb"); f.write("1"); f.close();
System.sleep(600);
// A notification came while no request ran: the next request reads and acknowledges it.
out(hex(getDevice(rec)));
out((rec.inputReports || []).map(hex));
rec.inputReports = [];
var seen = [];
rec.onInputReport = function (report) { seen.push(hex(report)); };
f.open("phase", "wb"); f.write("2"); f.close();
System.sleep(300);
out(link.listen(rec, 1500));
out(seen);
out(hex(getDevice(rec)));
""")
    assert results[0] is True, text
    descriptor = model.device_descriptor().hex()
    assert results[1] == descriptor and results[2] == descriptor
    assert results[3] == ["010d00"]
    assert results[4] == 1 and results[5] == ["010c0100"]
    assert results[6] == descriptor
    assert ups.notifications_acked == [b"\x01\x0d\x00", b"\x01\x0c\x01\x00"]


def drive_phases(model, flag):
    """Queues an Input report on the model at each phase the script marks in the file `flag`."""
    def drive():
        reports = {"1": b"\x01\x0d\x00", "2": b"\x01\x0c\x01\x00"}
        done = set()
        deadline = time.monotonic() + 60
        while len(done) < 2 and time.monotonic() < deadline:
            try:
                phase = flag.read_text()
            except OSError:
                phase = ""
            if phase in reports and phase not in done:
                done.add(phase)
                model.inputs.append(reports[phase])
            time.sleep(0.02)

    threading.Thread(target=drive, daemon=True).start()


def test_close_returns_the_device_to_2400_and_the_port_to_the_probe(script_host, tmp_path):
    ups = ShutUps(TinyHid())
    with SerialDevice(tmp_path) as device:
        ups.serve(device)
        results, text = run_script(script_host, open_body(device.port) + """
Serial.com[rec.serialSetup.port] = rec;
out(rec.serialSetup.baudRate);
link.close(rec);
out([rec.connected, rec.handle, Serial.com.hasOwnProperty(rec.serialSetup.port), rec.serialSetup.baudRate]);
out(link.open(rec));
out(hex(getDevice(rec)));
""")
    assert results[0] is True and results[1] == 19200, text
    assert results[2] == [False, None, False, 2400]
    assert results[3] is True and results[4] == TinyHid().device_descriptor().hex()
    assert ups.rates == [19200, 2400, 19200]


def test_two_threads_on_one_device_take_turns(script_host, tmp_path):
    model = TinyHid(descriptor_size=300)
    ups = ShutUps(model)
    with SerialDevice(tmp_path) as device:
        ups.serve(device)
        results, text = run_script(script_host, open_body(device.port) + """
var done = [], why = [];
var code = "(function () { var bad = 0; for (var i = 0; i < 6; i++) {" +
  " var d = link.send(rec, {requestType: 0x81, request: 0x06, value: 0x2200, index: 0, length: 300}), dErr = rec.linkError;" +
  " var f = link.send(rec, {requestType: 0xA1, request: 0x01, value: 0x0302, index: 0, length: 4});" +
  " if (typeof d != 'string' || d.length != 300 || f != '\\\\x02\\\\x1e\\\\x00\\\\x00') {" +
  " bad++; why.push([i, typeof d == 'string' ? d.length : d, dErr, hex(f), rec.linkError]); } } done.push(bad); })();";
System.createThread(code);
System.createThread(code);
for (var w = 0; w < 600 && done.length < 2; w++) System.sleep(100);
out(done);
out(why);  // on a failure: the exchange, what came back and the link's causes
""")
    assert results[0] is True, text
    # A simulator thread held off the processor for longer than the link's read limit is a late
    # device, not two threads mixing their frames (which garbles most exchanges): one such miss
    # is allowed under a loaded machine, nothing else.
    late = [w for w in results[2] if w[2] == "no answer frame" or w[4] == "no answer frame"]
    assert sum(results[1]) == len(results[2]) and len(results[2]) == len(late) <= 1, text
    assert len(ups.requests) >= 23


def test_a_notification_pending_at_open_is_taken_on_the_way(script_host, tmp_path):
    model = TinyHid()
    model.inputs.append(b"\x01\x0d\x00")
    ups = ShutUps(model)
    with SerialDevice(tmp_path) as device:
        ups.serve(device)
        results, text = run_script(script_host, open_body(device.port) + """
out([rec.serialSetup.baudRate, hex(getDevice(rec)), (rec.inputReports || []).map(hex)]);
""")
    assert results[0] is True, text
    assert results[1] == [19200, model.device_descriptor().hex(), ["010d00"]], text
    assert ups.notifications_acked == [b"\x01\x0d\x00"]


def test_the_new_speed_is_kept_when_only_the_third_synchronisation_answers(script_host, tmp_path):
    sync = bytes([0x16])
    with SerialDevice(tmp_path) as device:
        device.play([expect(sync), send(sync), expect(b"\x1b\x07"), send(b"\x34"), expect(b"\x02\x34"),
                     send(b"\x2a"), expect(sync), expect(sync, timeout=3), expect(sync, timeout=3), send(sync)])
        results, text = run_script(script_host, open_body(device.port) + """
out([rec.serialSetup.baudRate, has("Roll back")]);
""")
        device.wait()
        assert device.line_rate() == 19200
    assert results == [True, [19200, []]], text


def replug_once_negotiated(device, ups, opened, marker):
    """Once the script created `opened` (its open, speed change included, is over), pulls the
    cable and plugs it back (the unit keeps its speed: it did not lose power), then creates
    `marker`."""
    def run_it():
        for _ in range(1200):
            if opened.exists():
                break
            time.sleep(0.05)
        device.unplug()
        time.sleep(0.3)
        device.plug()
        marker.write_text("plugged")

    threading.Thread(target=run_it, daemon=True).start()


@pytest.mark.parametrize("max_speed", [3, 4])
def test_a_device_that_kept_its_speed_over_a_replug_is_found_and_opened_again(script_host, tmp_path, max_speed):
    speed = [1200, 2400, 4800, 9600, 19200][max_speed]
    marker = tmp_path / "plugged"
    opened = tmp_path / "opened"
    ups = ShutUps(TinyHid(), max_speed=max_speed)
    (tmp_path / "dev").mkdir()
    with SerialDevice(tmp_path / "dev") as device:
        ups.serve(device)
        replug_once_negotiated(device, ups, opened, marker)
        results, text = run_script(script_host, """
include("scripts/libs/core/file.js");
var rec = record(%r);
out([link.open(rec), rec.serialSetup.baudRate]);
File.put(%r, "opened");
for (var w = 0; w < 300 && !File.exist(%r); w++) System.sleep(100);
link.close(rec);
out(SHUT.negotiated);
var again = record(%r);
again.serialLink.open(again.serialSetup);
logged = [];
out([link.scan(again), again.serialSetup.baudRate, again.idVendor, again.mode, has("SHUT: Device found").length]);
again.serialLink.close();
out([link.open(again), again.serialSetup.baudRate, hex(getDevice(again))]);
link.close(again);
out(SHUT.negotiated);
""" % (device.port, str(opened), str(marker), device.port))
    port = device.port
    assert results[0] == [True, speed], text
    assert results[1] == {port: max_speed}, text
    assert results[2] == [True, speed, VENDOR, "SHUT", 1], text
    assert results[3] == [True, speed, TinyHid().device_descriptor().hex()], text
    # Found again at its speed, renegotiated by open, returned to 2400 baud by a close that reached it.
    assert results[4] == {} and ups.rates == [speed, speed, 2400], text


def test_the_probe_tries_only_the_speed_remembered_for_its_own_port(script_host, tmp_path):
    ups = ShutUps(TinyHid())
    with SerialDevice(tmp_path) as device:
        ups.serve(device)
        device.rate = 19200
        results, text = run_script(script_host, """
SHUT.negotiated["/dev/ttyS9"] = 4;
var rec = record(%r);
rec.serialLink.open(rec.serialSetup);
out([link.scan(rec), has("last negotiated").length]);
rec.serialLink.close();
""" % device.port)
    assert results == [[False, 0]], text


def test_a_speed_negotiated_by_an_earlier_run_is_kept_in_the_speed_file(script_host, tmp_path):
    ups = ShutUps(TinyHid())
    speeds = tmp_path / "speeds.json"
    with SerialDevice(tmp_path) as device:
        ups.serve(device)
        # A run that ends without close(): the UPS stays at the speed it agreed to.
        results, text = run_script(script_host, """
SHUT.speedFile = %r;
var rec = record(%r);
out([link.open(rec), rec.serialSetup.baudRate]);
""" % (str(speeds), device.port))
        assert results == [[True, 19200]] and json.loads(speeds.read_text()) == {device.port: 4}, text
        # [what the file holds, whether the next run's probe finds the UPS]
        for kept, found in [(None, True), ('{"%s": 7}' % device.port, False), ('{"%s": 1.5}' % device.port, False),
                            ("not a list of speeds", False), ('{"%s": 3}' % device.port, False)]:
            if kept is not None:
                speeds.write_text(kept)
            results, text = run_script(script_host, """
SHUT.speedFile = %r;
var rec = record(%r);
rec.serialLink.open(rec.serialSetup);
out([link.scan(rec), rec.serialSetup.baudRate, has("last negotiated").length > 0]);
rec.serialLink.close();
""" % (str(speeds), device.port))
            assert results[0][0] is found and (results[0][1] == 19200) is found, (kept, text)
