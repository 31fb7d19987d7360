"""test_xcp_serial.py: the XCP serial transport (scripts/libs/core/xcp_serial.js) and the XCP
layer through the real serial module on a pseudo-terminal, against the simulated XCP UPS
(tests/sim/xcp_ups.py) and against byte-level scripts for every receive error: the speed
probe, wake-up and authorisation, answers split into several blocks, noise before the start
byte, wrong block numbers, sequences, checksums, short data, silence and endless streams."""
import json

import pytest

from harness import run
from sim.serial_device import SerialDevice, expect, send, silence
from sim.xcp_ups import AUTH_CODE, XcpUps, frame

PRELUDE = r"""
include("scripts/libs/core/xcp_serial.js");
var NodeManager = {set: function (node, object, value) { node.status[object] = value; }};
function out(v) { System.print("R " + JSON.stringify(v)); }
var logged = [];
Debug.hooks["XCPSerial"] = function (m, text) { logged.push(text); };
Debug.hooks["Scan"] = function (m, text) { logged.push(text); };
function record(port, baud) {
  return {serialLink: new Serial(), serialSetup: {port: port, baudRate: baud || 2400, byteSize: 8}, connection: new XCPSerial()};
}
"""


def run_script(host, body, timeout=120):
    (host / "t.js").write_text(PRELUDE + body, encoding="latin-1")
    r = run(["./rk2", "t.js"], cwd=host, timeout=timeout)
    text = r.stdout.decode("latin-1") + r.stderr.decode("latin-1")
    assert r.returncode == 0, text
    return [json.loads(line[2:]) for line in text.splitlines() if line.startswith("R ")], text


def test_probe_finds_the_ups_at_its_own_speed_and_keeps_it(script_host, tmp_path):
    ups = XcpUps()
    with SerialDevice(tmp_path, rate=4800) as device:
        device.serve(ups.respond)
        results, text = run_script(script_host, """
var rec = record(%r);
out(rec.serialLink.open(rec.serialSetup));
out(rec.connection.scan(rec));
out([rec.serialSetup.baudRate, rec.fileName, rec.mode]);
out(logged.filter(function (l) { return l.indexOf("Set speed") >= 0 || l.indexOf("Found") >= 0; }));
rec.serialLink.close();
// A later open at the speed found.
out(rec.connection.open(rec));
var layer = new XCP(rec);
rec.connected = true;
out(layer.open());
out(rec.id);
rec.connection.close(rec);
""" % device.port)
    assert results[0] is True and results[1] is True, text
    assert results[2] == [4800, device.port, "XCP_SERIAL"]
    assert results[3] == ["XCP scan on %s: Set speed to 19200 bauds" % device.port,
                          "XCP scan on %s: Set speed to 9600 bauds" % device.port,
                          "XCP scan on %s: Set speed to 1200 bauds" % device.port,
                          "XCP scan on %s: Set speed to 4800 bauds" % device.port,
                          "XCP scan on %s: Found device: 4800" % device.port]
    assert results[4] is True and results[5] is True and results[6] == "SIM123456789"
    rx = device.received()
    # Wake-up byte, then the authorisation code alone, then the request-only mode frame.
    assert b"\x1d" + AUTH_CODE + frame([0xA0]) in rx


@pytest.mark.parametrize("three_phase,outlets", [(False, 0), (True, 2)])
def test_layer_over_the_line_with_answers_in_several_blocks(script_host, tmp_path, three_phase, outlets):
    ups = XcpUps(three_phase=three_phase, outlets=outlets, block_size=16)
    ups.load = 40
    with SerialDevice(tmp_path) as device:
        device.serve(ups.respond)
        results, text = run_script(script_host, """
var rec = record(%r, 19200), node = {status: {}, data: {shutdownCapabilities: {loadSegmentList: [1]}}};
out(rec.connection.open(rec));
rec.connected = true;
var layer = new XCP(rec);
out(layer.open() && layer.init(node));
out([layer.data.nb_output_phase, layer.data.nb_input_phase, layer.data.nb_meters, layer.data.nb_alarms]);
out(layer.get_meters(node, {"UPS.PowerSummary.RemainingCapacity": {xcp_id: "MID_PERCENTBATTERYLEFT"},
                            "UPS.PowerConverter.Output.Voltage": {xcp_id: "MID_PHASEA_OUTPUTVOLTS,MID_AB_OUTPUTVOLTS"},
                            "UPS.PowerSummary.RunTimeToEmpty": {xcp_id: "MID_BATTERYTIMEREMAINING"},
                            "Load": {xcp_id: function () { return layer.getPercentLoad(node); }}}));
out(layer.get_alarms(node, {
  "System.PresentStatus.ACPresent": {xcp_block: "status_block", type: "topology", mask: "TS_UTILITYPRESENT", alarm_value: "1"},
  "UPS.PowerSummary.PresentStatus.ACPresent": {xcp_block: function (n) { this.setUtilityState(n); }},
  "UPS.PowerSummary.PresentStatus.Overload": {xcp_block: "alarm_block", xcp_id: "AID_OUTPUT_OVERLOAD", alarm_value: "1"}}));
out(layer.getOutputState(node));
out(node.status);
out(node.data.shutdownCapabilities.loadSegmentList);
rec.connection.close(rec);
""" % device.port)
    assert results[0] is True and results[1] is True, text
    phases = 3 if three_phase else 1
    assert results[2][0] == phases and results[2][1] == phases
    assert results[3] is True and results[4] is True and results[5] is True, text
    status = results[6]
    assert status["System.Description"] == "Sim UPS 1500"
    assert status["UPS.PowerSummary.RemainingCapacity"] == 100
    assert status["UPS.PowerConverter.Output.Voltage"] == 230
    assert status["UPS.PowerSummary.RunTimeToEmpty"] == 1800
    assert status["Load"] == 40
    assert status["UPS.PowerSummary.PresentStatus.ACPresent"] == "1"
    assert status["UPS.PowerSummary.PresentStatus.Overload"] == "0"
    assert results[7] == list(range(1, outlets + 2))
    if outlets:
        assert status["UPS.OutletSystem.Outlet[2].PresentStatus.SwitchOnOff"] == "1"
    else:
        # A UPS without outlets answers no per-outlet status request: none was sent.
        assert ups.commands_received(0x33).count((0x33, b"\x01")) == 0


def block(number, seq, data):
    body = bytes([0xAB, number, len(data), seq]) + bytes(data)
    return body + bytes([(-sum(body)) & 0xFF])


# [answer bytes to command 0x33 (status), expected data or the start of the logged error]
ANSWER_CASES = [
    (bytes(127) + block(0x03, 0x81, b"\x50\x80"), "5080"),
    (bytes(128) + block(0x03, 0x81, b"\x50\x80"), "Receive error (PW_COMMAND_START_BYTE): packet not on start"),
    (block(0x03, 0x01, b"\x50") + block(0x03, 0x82, b"\x80"), "5080"),
    (block(0x03, 0x01, b"\x50") + block(0x03, 0x83, b"\x80"), "Not the right sequence received 131"),
    (block(0x03, 0x02, b"\x50"), "Not the right sequence received 2"),
    (block(0x04, 0x81, b"\x50"), "Receive error (Request command): 4"),
    (bytes([0xAB, 0x03, 0x00, 0x81, 0xD1]), "Receive error (length): packet length 0"),
    (block(0x03, 0x81, b"\x50\x80")[:-1] + b"\x00", "Checksum error"),
    (block(0x03, 0x81, b"\x50\x80")[:5], "Receive error (data): got 0 bytes instead of 2"),
    (block(0x03, 0x81, b"\x50\x80")[:6], "Receive error (checksum)"),
    (bytes([0xAB, 0x03]), "Receive error (length)"),
    (b"", "Receive error (PW_COMMAND_START_BYTE)"),
    # Seven blocks and the sequence wraps; a long answer is still bounded (below).
    (b"".join(block(0x03, i & 7, b"\x11" * 8) for i in range(1, 8)) + block(0x03, 0x80, b"\x22"), "11" * 56 + "22"),
]


def test_every_receive_error_fails_the_answer_with_its_text(script_host, tmp_path):
    steps = []
    for answer, _ in ANSWER_CASES:
        steps += [expect(frame([0x33])), send(answer)]
    with SerialDevice(tmp_path) as device:
        device.play(steps)
        results, text = run_script(script_host, """
var rec = record(%r, 9600);
rec.serialLink.open(rec.serialSetup);
function hex(s) { var h = ""; for (var i = 0; i < s.length; i++) h += (s.charCodeAt(i) < 16 ? "0" : "") + s.charCodeAt(i).toString(16); return h; }
for (var i = 0; i < %d; i++) {
  logged = [];
  rec.serialLink.write({content: XCP.buildFrame([0x33])});
  var a = XCPSerial.get_answer(rec, 0x33);
  out(a === false ? ["fail", logged[logged.length - 1]] : ["ok", hex(a)]);
}
""" % (device.port, len(ANSWER_CASES)))
        device.wait()
    assert len(results) == len(ANSWER_CASES), text
    for (answer, expected), got in zip(ANSWER_CASES, results):
        if got[0] == "ok":
            assert got[1] == expected, (answer, got)
        else:
            assert got[1].startswith(expected), (answer, got)


def test_endless_streams_and_silence_are_bounded(script_host, tmp_path):
    # Valid blocks that never end, then silence: the answer fails within its bounds, and
    # command_sequence gives up after three attempts with null.
    endless = b"".join(block(0x03, i & 7 or 0, b"\x33" * 200) for i in range(1, 40))
    with SerialDevice(tmp_path) as device:
        device.play([expect(frame([0x33])), send(endless), silence(6)])
        results, text = run_script(script_host, """
var rec = record(%r, 9600);
rec.serialLink.open(rec.serialSetup);
rec.serialLink.write({content: XCP.buildFrame([0x33])});
out(XCPSerial.get_answer(rec, 0x33));
out(logged[logged.length - 1]);
var t0 = Date.now();
out(rec.connection.command_sequence(rec, [0x31]));
out(Date.now() - t0 < 8000);
""" % device.port)
        device.wait()
    assert results[0] is False, text
    assert results[1] in ("Receive error (data): answer longer than 4096 bytes",
                          "Not the right sequence received 0"), results[1]
    assert results[2] is None and results[3] is True
    # Three attempts were sent, the second after the wake-up byte.
    assert device.received().count(frame([0x31])) == 3


DRIVER_PRELUDE = r"""
include("tests/script/lib/nodes.js");
include("scripts/drivers/ups_xcp.js");
var entries = [];
log.setSink(function (date, module, level, event) { entries.push([module, event.log, event.msg]); });
var DRV = NM.driverList.ups_xcp;
function agentNode(port) {
  freshDB("xcpdrv");
  var rec = record(port, 19200);
  rec.mode = "XCP_SERIAL";
  new XCP(rec);
  out(rec.connection.open(rec));
  rec.connected = true;
  out(rec.xcpLayer.open());
  NM.serialLink = {deviceList: {}};
  NM.serialLink.deviceList[port] = rec;
  var node = NM.createNode(rec.id, "ups_xcp");
  DRV.init(node);
  out(DRV.getProductInfo(node));
  return node;
}
"""


def test_shutoff_waits_for_a_poll_held_in_the_middle_of_an_answer(script_host, tmp_path):
    # The meter answer stops halfway for 0.5 s; a shut-off asked meanwhile goes out only after
    # the whole answer (a short wait: failure, logged, nothing sent).
    ups = XcpUps(outlets=2)
    ups.stall = {0x34: 0.5}
    with SerialDevice(tmp_path) as device:
        device.serve(ups.respond)
        results, text = run_script(script_host, DRIVER_PRELUDE.replace("out(", "out(") + PRELUDE_TAIL % device.port)
    assert results[:3] == [True, True, True], text
    assert results[3] == [True, True], text        # the long wait: poll done, then the shut-off
    assert results[4] == [False, True], text       # the short wait: failure, the poll still done
    assert results[5] == [["ups_xcp/shutoff", "/Log/Shutoff/Failure",
                           "Unable to shutoff UPS, the device is busy with another exchange"]], text
    # On the wire: each shut-off frame starts only after the meter answer before it was whole.
    sent = [(c, p) for c, p in ups.commands_received() if c in (0x34, 0x8A)]
    assert sent == [(0x34, b""), (0x8A, b"\x78\x00"), (0x34, b"")], sent
    assert ups.commands_received(0x8A) == [(0x8A, b"\x78\x00")]


PRELUDE_TAIL = r"""
var node = agentNode(%r);
function pollAndShutoff(waitMs) {
  DRV.shutoffWaitMs = waitMs;
  var done = {poll: null}, device = node.data.device.exchangeMutex;
  ThreadPool.run(function () { done.poll = DRV.getMeasures(node); });
  // Once the poll holds the device, its answer (stopped halfway) keeps it for 0.5 s at least.
  for (var w = 0; w < 2000 && !(device.lockCount > 0) && done.poll === null; w++) System.sleep(5);
  var r = DRV.shutoff(node, {shutdownDuration: 120, loadSegment: 1});
  for (var i = 0; i < 100 && done.poll === null; i++) System.sleep(50);
  return [r, done.poll];
}
out(pollAndShutoff(5000));
entries = [];
out(pollAndShutoff(100));
out(entries.filter(function (e) { return e[1] == "/Log/Shutoff/Failure"; }));
"""
