"""test_faults.py: the fault points of RK2_FAULTS (host/mjs/mjs_fault.h) switched on in the real
executable: each site makes its failure happen, and the path that handles it works. The serial
sites run on a simulated device (a pseudo-terminal of tests/sim), the USB site against the
stand-in libusb of the USB module's tests."""
import json
import os
import sys

import pytest

from conftest import run
from test_module_usb import HID_UPS, Usb

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from sim.serial_device import SerialDevice, expect, send  # noqa: E402

# Writes a 1000-byte file six times, then reads a whole one six times; prints the counts and
# whether every read returned a prefix of the data.
FILE_PROBE = r"""
var data = "";
for (var i = 0; i < 1000; i++) data += String.fromCharCode((i * 7) & 0xFF);
var written = [], got = [], prefixes = true;
for (var k = 0; k < 6; k++) {
  var w = new File("probe" + k + ".dat", "w");
  written.push(w.write(data));
  w.close();
}
var whole = "probe" + written.indexOf(1000) + ".dat";
for (var k = 0; k < 6; k++) {
  var f = new File(whole, "r");
  var s = f.read(1000);
  f.close();
  got.push(s.length);
  if (s != data.substring(0, s.length)) prefixes = false;
}
System.print("written " + written.join(","));
System.print("read " + got.join(","));
System.print("prefixes " + prefixes);
"""

# Twenty inserts, each its own transaction; prints the failures, then the rows and the check.
DB_PROBE = r"""
include("scripts/libs/core/sqlite.js");
File.remove("probe.db");
var db = new SQLite("probe.db");
db.query("CREATE TABLE t (k INTEGER PRIMARY KEY, v);");
var failed = [];
for (var i = 0; i < 20; i++) {
  try {
    db.query("INSERT INTO t (v) VALUES ('" + i + "');");
  } catch (e) {
    failed.push(e.message.split("\n")[0]);
  }
}
System.print("failed " + failed.join(" | "));
System.print("rows " + db.query("SELECT count(*) AS n FROM t;")[0].n);
System.print("check " + db.query("PRAGMA integrity_check;")[0].integrity_check);
"""


# Serial probes print one line "R <json>" per result.
SERIAL_PRELUDE = r"""
include("scripts/libs/core/serial.js");
function out(v) { System.print("R " + JSON.stringify(v)); }
var s = new Serial();
out(s.open({port: %s}));
"""

# Three reads of 8 bytes, each asked for by a write; after the second, a read of what is left.
SERIAL_READS = r"""
for (var i = 1; i <= 3; i++) {
  s.write({content: "r" + i});
  out([s.read({count: 8}), s.lastError]);
  if (i == 2) out([s.read({count: 4}), s.lastError]);
}
"""

SERIAL_WRITES = r"""
var words = ["one", "two", "three"];
for (var i = 0; i < words.length; i++) out([s.write({content: words[i]}), s.lastError]);
"""


def probe(host, source, faults):
    (host / "probe.js").write_text(source)
    env = dict(os.environ)
    env.pop("RK2_FAULTS", None)
    if faults is not None:
        env["RK2_FAULTS"] = faults
    r = run(["./rk2", "probe.js"], cwd=host, env=env, timeout=120)
    return r.returncode, r.stdout.decode("latin-1"), r.stderr.decode("latin-1")


def lines(out):
    return dict(line.split(" ", 1) for line in out.splitlines() if " " in line)


def results(out):
    return [json.loads(line[2:]) for line in out.splitlines() if line.startswith("R ")]


@pytest.fixture
def device(tmp_path):
    with SerialDevice(tmp_path) as d:
        yield d


def test_file_read_short_and_write_fail_hit_one_call_each(script_host):
    # The 4th File.read and File.write of the process: start-up reads fewer than 4 files, so
    # the hit lands in the probe's six.
    rc, out, err = probe(script_host, FILE_PROBE, "file.read.short:4,file.write.fail:4")
    assert rc == 0, out + err
    got = lines(out)
    assert sorted(got["written"].split(",")) == ["0"] + ["1000"] * 5, out  # one write fails whole
    assert sorted(got["read"].split(",")) == ["1000"] * 5 + ["500"], out  # one read comes back short
    assert got["prefixes"] == "true", out
    assert "RK2_FAULTS" not in err, err


def test_db_full_fails_one_transaction_and_the_database_stays_whole(script_host):
    rc, out, err = probe(script_host, DB_PROBE, None)
    assert rc == 0 and lines(out)["rows"] == "20", out + err
    rc, out, err = probe(script_host, DB_PROBE, "db.full:6")
    assert rc == 0, out + err
    got = lines(out)
    assert got["failed"] == "SQL error: database or disk is full", out
    assert got["rows"] == "19" and got["check"] == "ok", out


def test_alloc_fail_refusals_are_absorbed_or_end_the_process_in_order(script_host):
    rc, clean, err = probe(script_host, FILE_PROBE, None)
    assert rc == 0, clean + err
    # One refused allocation anywhere after the heap exists: the engine collects and retries.
    for n in (10, 500, 3000, 20000):
        rc, out, err = probe(script_host, FILE_PROBE, "alloc.fail:%d" % n)
        assert (rc, out) == (0, clean), (n, out, err)
    # The heap itself cannot be made: a report and a failure status.
    rc, out, err = probe(script_host, FILE_PROBE, "alloc.fail:1")
    assert rc == 1 and "unable to create the engine runtime" in err, (out, err)
    # Forty refusals in a row: absorbed, or a fatal engine error reported; never a crash.
    for n in (50, 500, 1000, 5000):
        rc, out, err = probe(script_host, FILE_PROBE, "alloc.fail:%d-%d" % (n, n + 40))
        assert rc in (0, 1, 70), (n, rc, out, err)
        assert rc != 0 or out == clean, (n, out, err)


def test_entries_naming_no_site_are_reported_once(script_host):
    # The SQLite module reads the variable too; only the host reports.
    rc, out, err = probe(script_host, DB_PROBE, "no.such.site:1,file.read.short:x,db.full:9999,usb.timeout")
    assert rc == 0, out + err
    reports = [line for line in err.splitlines() if "RK2_FAULTS" in line]
    assert len(reports) == 1, err
    assert "'no.such.site:1'" in reports[0] and "'file.read.short:x'" in reports[0], reports
    assert "db.full" not in reports[0] and "usb.timeout" not in reports[0], reports
    assert lines(out)["rows"] == "20", out


def test_serial_read_short_cuts_one_read_to_half_and_leaves_the_rest_queued(script_host, device):
    device.play([expect(b"r1"), send(b"abcdefgh"), expect(b"r2"), send(b"ijklmnop"), expect(b"r3"), send(b"qrstuvwx")])
    rc, out, err = probe(script_host, SERIAL_PRELUDE % json.dumps(device.port) + SERIAL_READS, "serial.read.short:2")
    device.wait()
    assert rc == 0, out + err
    assert results(out) == [
        True,
        ["abcdefgh", ""],
        ["ijkl", "read: 4 of 8 bytes read, the rest left queued"],  # the 2nd read that had its bytes
        ["mnop", ""],  # the rest was still there
        ["qrstuvwx", ""],
    ], out


def test_serial_write_fail_fails_one_write_as_a_device_error_and_sends_nothing_of_it(script_host, device):
    device.play([expect(b"one"), expect(b"three")])
    rc, out, err = probe(script_host, SERIAL_PRELUDE % json.dumps(device.port) + SERIAL_WRITES, "serial.write.fail:2")
    device.wait()
    assert rc == 0, out + err
    assert results(out) == [True, [3, ""], [0, "write: Input/output error after 0 of 3 bytes"], [5, ""]], out
    assert device.received() == b"onethree"


USB_TRANSFERS = r"""
var d = usb.enumerate()[0];
show("open", function () { return usb.open(d); });
var descriptor = {requestType: 0x80, request: 6, value: 0x0100, length: 2};
show("send1", function () { return usb.send(d, descriptor); });
show("send2", function () { return usb.send(d, descriptor); });
show("answer1", function () { return usb.getAnswer(d, {length: 8, timeout: 100}); });
show("answer2", function () { return usb.getAnswer(d, {length: 8, timeout: 100}); });
"""


def test_usb_timeout_fails_transfers_with_the_time_out_code_without_reaching_the_device(tmp_path):
    usb = Usb(tmp_path)
    usb.inst.env["RK2_FAULTS"] = "usb.timeout:2-3"  # the 2nd and 3rd transfers, control and interrupt
    r = usb.run(HID_UPS + "interrupt 0x81 report 0102\n", USB_TRANSFERS)
    assert r == {
        "open": "= true",
        "send1": "= 1201",
        "send2": "! USB.send: ERROR! Unable to send USB control message: {requestType: 0x80, request: 0x06, "
                 "value: 0x0100, index: 0x0000, length: 0x0002, timeout: 10000 ms}: -7 Operation timed out",
        "answer1": "! USB.getAnswer: ERROR! Unable to read endpoint|endPoint=0x81 length=0x0008|-7 Operation timed out",
        "answer2": "= 0102",  # the report waited at the device
    }, usb.out
    assert len(usb.calls("control")) == 1 and len(usb.calls("interrupt")) == 1, usb.log()
