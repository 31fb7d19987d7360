"""test_faults.py: the fault points of RK2_FAULTS (host/mjs/mjs_fault.h) switched on in the real
executable: each implemented site makes its failure happen, and the path that handles it works."""
import os

from conftest import run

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
