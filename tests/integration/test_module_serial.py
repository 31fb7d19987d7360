"""test_module_serial.py: the serial module (bin/mserial) on simulated devices: scripts run by the
script-test executable open a pseudo-terminal of the serial device test bench (tests/sim) as
their port while the test drives the device side. Covers the line settings as the device sees
them and the modem lines through the module's call log (RK2_SERIAL_CALL_LOG), the read contract
(exact count or nothing, bytes left queued, pieces and partial frames), write (pending input
discarded, every byte value, characters above 0xFF, a port that takes nothing), a device that
disappears and comes back, script threads around blocking calls, the probe on real ports, and
the module extracted from the package by the packaged agent in a fresh installation."""
import json
import os
import subprocess
import termios

import pytest

from harness import BINARY_DIR, run
from sim.serial_device import SerialDevice, expect, partial, plug, send, silence, unplug

STAGED_MODULE = os.path.join(BINARY_DIR, "stage", "bin", "mserial.so")
BUILT_MODULE = os.path.join(BINARY_DIR, "modules", "serial", "mserial.so")
ALL_BYTES = bytes(range(256))

# Helpers of every script: out(value) prints one result line; hex(s) the bytes of a byte string.
PRELUDE = r"""
include("scripts/libs/core/serial.js");
function out(v) { System.print("R " + JSON.stringify(v)); }
function hex(s) {
  var h = "";
  for (var i = 0; i < s.length; i++) h += (s.charCodeAt(i) < 16 ? "0" : "") + s.charCodeAt(i).toString(16);
  return h;
}
function allBytes() { var s = ""; for (var i = 0; i < 256; i++) s += String.fromCharCode(i); return s; }
"""


@pytest.fixture
def device(tmp_path):
    with SerialDevice(tmp_path) as d:
        yield d


def run_script(host, body, timeout=90):
    """Runs PRELUDE + body in the script host with the call log on; (results, call log lines,
    output)."""
    (host / "t.js").write_text(PRELUDE + body, encoding="latin-1")
    log = host / "calls.log"
    if log.exists():
        log.unlink()
    env = dict(os.environ, RK2_SERIAL_CALL_LOG=str(log))
    r = run(["./rk2", "t.js"], cwd=host, env=env, timeout=timeout)
    out = r.stdout.decode("latin-1")
    assert r.returncode == 0 and "Error" not in out.replace("lastError", ""), out
    results = [json.loads(line[2:]) for line in out.splitlines() if line.startswith("R ")]
    calls = log.read_text().splitlines() if log.exists() else []
    return results, calls, out


def cooked(fd):
    """Puts the line in the state a fresh port may be in: canonical, echo, signals, output
    processing, flow control, two stop bits, 38400 baud."""
    a = termios.tcgetattr(fd)
    a[0] |= termios.IXON | termios.IXOFF | termios.ICRNL
    a[1] |= termios.OPOST
    a[2] |= termios.CSTOPB | termios.CRTSCTS
    a[3] |= termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN
    a[4] = a[5] = termios.B38400
    termios.tcsetattr(fd, termios.TCSANOW, a)


SPEEDS = {1200: termios.B1200, 2400: termios.B2400, 4800: termios.B4800, 9600: termios.B9600,
          19200: termios.B19200, 38400: termios.B38400}


@pytest.mark.parametrize("setup,opened,speed,line", [
    # (setup beyond the port, open's result, speed the line ends at, line setting logged)
    ({"baudRate": 1200}, True, 1200, "1200 8-N-1"),
    ({}, True, 2400, "2400 8-N-1"),
    ({"baudRate": 4800, "byteSize": 5}, True, 4800, "4800 5-N-1"),
    ({"baudRate": 9600, "byteSize": 6}, True, 9600, "9600 6-N-1"),
    ({"baudRate": 19200, "byteSize": 7}, True, 19200, "19200 7-N-1"),
    ({"baudRate": 38400}, False, 38400, None),
    ({"baudRate": 2400, "byteSize": 9}, False, 38400, None),
    ({"baudRate": "9600"}, True, 9600, "9600 8-N-1"),
], ids=["1200", "default", "4800-5", "9600-6", "19200-7", "38400", "9bits", "text-rate"])
def test_open_applies_the_line_and_raises_rts_with_dtr_low(script_host, device, setup, opened, speed, line):
    cooked(device.slave)
    results, calls, _ = run_script(script_host, """
var s = new Serial(), setup = %s;
setup.port = %s;
var ok = s.open(setup);
out([ok, setup.handle, s.lastError, s.read({count: 0}), s.write({content: "w"})]);
""" % (json.dumps(setup), json.dumps(device.port)))
    ok, handle, error, _, written = results[0]
    assert ok is opened, error
    assert (handle >= 0, written) == ((True, 1) if opened else (False, 0))
    a = termios.tcgetattr(device.slave)
    assert (a[4], a[5]) == (SPEEDS[speed], SPEEDS[speed])
    if not opened:
        assert error.startswith("baud rate 38400 not supported" if "38400" in str(setup) else "byte size 9 not supported")
        assert calls == ["open " + device.port, "close " + device.port], "opened, found unusable, closed"
        return
    assert error == ""
    assert not a[3] & (termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN), "raw input"
    assert not a[1] & termios.OPOST, "no output processing"
    assert not a[0] & (termios.IXON | termios.IXOFF | termios.ICRNL) and a[0] & termios.IGNPAR
    assert not a[2] & (termios.CSTOPB | termios.CRTSCTS) and a[2] & termios.CREAD and a[2] & termios.CLOCAL
    assert (a[6][termios.VMIN], a[6][termios.VTIME]) == (1, 0)
    p = device.port
    assert calls[:4] == ["open " + p, "flush-input " + p, "line %s %s raw" % (p, line),
                         "modem %s RTS=on DTR=off: Inappropriate ioctl for device" % p]
    assert device.receive(1.0) == b"w"


def test_set_changes_the_line_drops_both_modem_lines_and_keeps_the_port_on_a_bad_rate(script_host, device):
    results, calls, _ = run_script(script_host, """
var s = new Serial(), setup = {port: %s};
out(s.open(setup));
out([s.set({baudRate: 9600, byteSize: 7}), s.lastError]);
out([s.set({baudRate: 38400}), s.lastError, s.write({content: "still open"})]);
out([s.set({byteSize: 4}), s.lastError]);
s.close();
out([s.set({baudRate: 2400}), s.lastError]);
""" % json.dumps(device.port))
    assert results == [
        True,
        [True, ""],
        [False, "baud rate 38400 not supported (1200, 2400, 4800, 9600 or 19200)", 10],
        [False, "byte size 4 not supported (5, 6, 7 or 8 bits)"],
        [False, "the port is not open"],
    ]
    a = termios.tcgetattr(device.slave)
    assert a[4] == termios.B9600, "the refused settings left the line as it was"
    p = device.port
    assert calls == ["open " + p, "flush-input " + p, "line %s 2400 8-N-1 raw" % p,
                     "modem %s RTS=on DTR=off: Inappropriate ioctl for device" % p,
                     "flush-input " + p, "line %s 9600 7-N-1 raw" % p,
                     "modem %s RTS=off DTR=off: Inappropriate ioctl for device" % p,
                     "flush-input " + p, "drain %s 10" % p, "close " + p]
    assert device.receive(1.0) == b"still open"


def test_read_gives_exactly_count_bytes_or_nothing_and_leaves_the_rest_queued(script_host, device):
    forty = bytes(range(65, 105))
    device.play([
        expect(b"p1"), send(b"A"),
        expect(b"p2"), send(b"12345"),
        expect(b"p3"), send(forty, pieces=4, gap=0.1),
        expect(b"p4"), partial(b"abcdef", 3), send(b"def", delay=0.3),
        expect(b"p5"), send(b"stale"), expect(b"p6", timeout=5), send(b"ans"),
        expect(ALL_BYTES), send(ALL_BYTES[::-1]),
        expect(b"\x41\xac\xff\x00\x3d\x00"),
    ])
    results, _, _ = run_script(script_host, """
var s = new Serial();
out(s.open({port: %s}));
function timed(count) {
  var t0 = Date.now(), r = s.read({count: count});
  return [r, Date.now() - t0, s.lastError];
}
s.write({content: "p1"});
out(timed(2));
out(timed(1));
s.write({content: "p2"});
out([s.read({count: 3}), s.read({count: 2})]);
s.write({content: "p3"});
out(hex(s.read({count: 40})));
s.write({content: "p4"});
out(timed(6));
s.write({content: "p5"});
System.sleep(300);
s.write({content: "p6"});
out([s.read({count: 3}), s.read({count: 0})]);
out(timed(1));
out(s.write({content: allBytes()}));
out(hex(s.read({count: 256})));
out(s.write({content: "\\u0141\\u20ac\\uffff\\u0100\\ud83d\\ude00"}));
""" % json.dumps(device.port))
    device.wait()
    assert results[0] is True
    nothing, waited, why = results[1]
    assert nothing == "" and waited >= 745 and why == "read: 1 of 2 bytes arrived within 750 ms", results[1]
    assert results[2][0] == "A", "the byte stayed queued"
    assert results[3] == ["123", "45"]
    assert results[4] == forty.hex(), "pieces 0.1 s apart within the bound"
    assert results[5][0] == "abcdef", "a frame completed within the bound"
    assert results[6] == ["ans", ""], "write discarded the stale input"
    assert results[7][0] == "" and results[7][1] >= 745, "nothing else was queued"
    assert results[8] == 256 and results[9] == ALL_BYTES[::-1].hex(), "every byte value both ways"
    assert results[10] == 6, "characters above 0xFF (a surrogate pair too): their low 8 bits, one byte each"


@pytest.mark.parametrize("rate,count", [(1200, 200), (2400, 100), (19200, 1000)])
def test_answers_paced_at_the_line_speed_arrive_whole_within_the_bound(script_host, tmp_path, rate, count):
    # 200 bytes at 1200 baud take 1.67 s on the line; read's bound for them is 4.5 s.
    answer = bytes((i * 7) & 0xFF for i in range(count))
    with SerialDevice(tmp_path, rate=rate, paced=True) as paced:
        paced.play([expect(b"go"), send(answer)])
        results, _, _ = run_script(script_host, """
var s = new Serial();
s.open({port: %s, baudRate: %d});
s.write({content: "go"});
var t0 = Date.now();
out([hex(s.read({count: %d})), Date.now() - t0, s.lastError]);
""" % (json.dumps(paced.port), rate, count))
        paced.wait()
    got, waited, why = results[0]
    assert got == answer.hex() and why == "", why
    assert waited >= 0.9 * count * 10000 / rate, "the bytes took their time on the line"


def test_a_write_the_port_does_not_take_returns_0(script_host, device):
    # The device reads nothing: the pseudo-terminal's buffers fill and the port stops taking bytes.
    results, calls, _ = run_script(script_host, """
var s = new Serial();
s.open({port: %s});
var big = "0123456789abcdef";
while (big.length < 262144) big += big;
var t0 = Date.now();
out([s.write({content: big}), Date.now() - t0, s.lastError]);
""" % json.dumps(device.port))
    written, waited, why = results[0]
    assert written == 0 and waited >= 500, results[0]
    assert why.startswith("write: the port took no byte for 500 ms after ") and why.endswith(" of 262144 bytes"), why
    assert not [c for c in calls if c.startswith("drain")], "no drain after a failed write"


def test_a_device_that_disappears_fails_the_call_and_open_works_once_it_is_back(script_host, device):
    device.play([expect(b"req1"), silence(0.2), unplug(), silence(1.0), plug(), expect(b"req2"), send(b"ans2"),
                 expect(b"idle"), silence(0.2), unplug(), silence(0.2), plug(), expect(b"req3"), send(b"ans3")])
    results, calls, _ = run_script(script_host, """
var s = new Serial(), setup = {port: %s};
out(s.open(setup));
out(s.write({content: "req1"}));
var t0 = Date.now();
var r = s.read({count: 4});
out([r, s.lastError, Date.now() - t0 < 700]);
out([s.write({content: "x"}), s.lastError]);
var opened = false, firstFailure = null;
for (var i = 0; i < 200 && !opened; i++) {
  opened = s.open(setup);
  if (!opened && firstFailure === null) firstFailure = s.lastError;
  if (!opened) System.sleep(50);
}
out([opened, firstFailure]);
out([s.write({content: "req2"}), s.read({count: 4})]);
// Gone and back while the port is idle: the next open notices and opens the path again.
s.write({content: "idle"});
System.sleep(1500);
out([s.open(setup), s.write({content: "req3"}), s.read({count: 4})]);
s.close();
""" % json.dumps(device.port))
    device.wait()
    p = device.port
    assert results[0] is True and results[1] == 4
    assert results[2][0] == "" and results[2][1].startswith("read: the line hung up") and results[2][2], results[2]
    assert results[3][0] == 0 and results[3][1].endswith(": Input/output error"), "and the next call too"
    assert results[4] == [True, "cannot open %s: No such file or directory" % p]
    assert results[5] == [4, "ans2"]
    assert results[6] == [True, 4, "ans3"]
    # A descriptor that hung up is closed when open() finds it so, before it opens the path anew.
    opens = [i for i, c in enumerate(calls) if c == "open " + p]
    closes = [i for i, c in enumerate(calls) if c == "close " + p]
    assert len(opens) == 3 and len(closes) == 3 and closes[0] < opens[1] and closes[1] < opens[2], calls


def test_blocking_calls_release_the_engine_and_close_or_collection_on_other_threads_are_safe(script_host, device):
    results, _, _ = run_script(script_host, """
function openFds() {
  return File.openDir("/proc/self/fd/*").filter(function (e) { return e.name != "." && e.name != ".."; }).length;
}
var fds = openFds();
var s = new Serial(), setup = {port: %s};
out(s.open(setup));
global.done = null;
System.createThread("var t0 = Date.now(); var r = s.read({count: 1}); done = [r, Date.now() - t0];");
var turns = 0;
while (!done && turns < 2000) { turns++; System.sleep(5); }
out([done, turns > 50]);
// close() while a read waits on another thread: the read ends with its bound, the object is
// closed, and a new open works.
done = null;
System.createThread("done = [s.read({count: 2}), s.lastError];");
System.sleep(100);
s.close();
for (var n = 0; !done && n < 400; n++) System.sleep(5);
out([done, s.open(setup)]);
s.close();
// Objects dropped while open are closed by collection.
for (var k = 0; k < 20; k++) new Serial().open({port: setup.port});
System.gc();
System.gc();
out(openFds() - fds);
""" % json.dumps(device.port))
    assert results[0] is True
    (read, waited), ran = results[1]
    assert read == "" and waited >= 745 and ran, "the main thread ran while the read waited"
    (after_close, why), reopened = results[2]
    assert after_close == "" and why.startswith("read: 0 of 2 bytes arrived") and reopened is True
    assert results[3] == 0, "every descriptor closed"


def shut_like(buffer):
    """Answers "SH" to "S?" and nothing to anything else of 2 bytes."""
    if len(buffer) < 2:
        return None
    request = bytes(buffer[:2])
    del buffer[:2]
    return b"SH" if request == b"S?" else b""


def xcp_like(buffer):
    if len(buffer) < 2:
        return None
    request = bytes(buffer[:2])
    del buffer[:2]
    return b"XC" if request == b"X?" else b""


def test_the_probe_finds_devices_on_real_ports_and_closes_every_port(script_host, tmp_path):
    with SerialDevice(tmp_path, "ttyA") as a, SerialDevice(tmp_path, "ttyB") as b, \
            SerialDevice(tmp_path, "ttyC") as c:
        a.serve(shut_like)
        b.serve(xcp_like)
        ports = [a.port, b.port, c.port, str(tmp_path / "ttyMissing")]
        results, calls, _ = run_script(script_host, """
function link(question, answer, vendor) {
  return {scan: function (record) {
    var port = record.serialLink;
    if (port.write({content: question}) != 2 || port.read({count: 2}) != answer) return false;
    record.idVendor = vendor;
    record.idProduct = 1;
    record.fileName = record.serialSetup.port;
    return true;
  }};
}
var NodeManager = {shutLink: link("S?", "SH", 0x463), xcpSerialLink: link("X?", "XC", 0x592)};
var lines = [];
Debug.hooks.Scan = function (module, text) { lines.push(text); };
var found = new Serial().enumerate(%s);
out(found.map(function (r) { return [r.serialSetup.port, r.mode, r.idVendor, r.serialSetup.handle >= 0]; }));
out(lines);
out(new Serial().enumerate(%s).length);
""" % (json.dumps(ports), json.dumps(ports[:2])))
        assert results[0] == [[a.port, "SHUT", 0x463, True], [b.port, "XCP_SERIAL", 0x592, True]]
        assert results[1] == [
            "Open serial port " + a.port, "Device found on port %s: SHUT" % a.port,
            "Open serial port " + b.port, "Device found on port %s: XCP_SERIAL" % b.port,
            "Open serial port " + c.port, c.port + ": No response",
            "Open serial port " + ports[3],
            "Unable to open %s (cannot open %s: No such file or directory)" % (ports[3], ports[3]),
        ]
        assert results[2] == 2, "found ports are taken from Serial.com"
        for p in ports[:3]:
            assert calls.count("open " + p) == 1 and calls.count("close " + p) == 1, (p, calls)
        c.receive(1.0)  # a silent device: nobody reads its line meanwhile
        assert a.received() == b"S?" and b.received() == b"S?X?" and c.received() == b"S?X?"


PACKAGED_PROBE = """
include("scripts/libs/core/serial.js");
var s = new Serial();
System.print("open " + s.open({port: %s, baudRate: 9600}) + " " + s.lastError);
System.print("wrote " + s.write({content: "ping"}));
System.print("answer " + s.read({count: 4}));
s.close();
"""


def test_the_packaged_agent_extracts_the_module_into_a_fresh_installation(installation, tmp_path):
    with SerialDevice(tmp_path) as d:
        d.play([expect(b"ping"), send(b"pong")])
        installation.developer()
        installation.write("probe.js", PACKAGED_PROBE % json.dumps(d.port))
        assert sorted(os.listdir(installation.path("bin"))) == ["shutdown.sh"]
        r = installation.run("-run", "probe.js")
        out = r.stdout.decode("latin-1")
        assert r.returncode == 0, out
        assert "open true \nwrote 4\nanswer pong\n" in out, out
        d.wait()
    assert sorted(os.listdir(installation.path("bin"))) == ["mserial.so", "shutdown.sh"]
    with open(STAGED_MODULE, "rb") as f:
        assert installation.path("bin/mserial.so").read_bytes() == f.read()


def _symbols(path, *flags):
    out = subprocess.run(["nm", "-D", *flags, path], capture_output=True, check=True).stdout.decode()
    return [line.split() for line in out.splitlines() if line.strip()]


def test_the_module_links_no_engine_symbol_and_exports_only_its_entry_and_class():
    for path in (BUILT_MODULE, STAGED_MODULE):
        undefined = [s[-1] for s in _symbols(path, "--undefined-only")]
        engine = [s for s in undefined if s.startswith("duk_") or s.startswith("_ZN3rk2")]
        assert engine == [], (path, engine)
        defined = {s[-1]: s[-2] for s in _symbols(path, "--defined-only")}
        assert defined.get("initModule") == "T" and defined.get("classSerial") in ("B", "D"), defined
        own_code = sorted(name for name, kind in defined.items() if kind in ("T", "t"))
        assert own_code == ["initModule"], own_code
