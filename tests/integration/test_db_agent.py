"""test_db_agent.py: the agent's database from outside. A first start (rk2 -start) creates
db/rk2.db with the seven tables and without access for other users; a file that is not a
database is moved aside and replaced; and a stop signal (or a kill) in the middle of heavy
inserting leaves a file that passes SQLite's integrity check and holds every write that a flush
acknowledged; a stop whose last flush fails says how many writes were lost and why. The files are read with Python's own sqlite3 module."""
import json
import os
import re
import shutil
import signal
import sqlite3
import stat
import subprocess
import time

import pytest

from harness import STARTED, Running, wait_for


TABLES = ["dictionnary", "logs", "measures", "nodes", "status", "users", "views"]

# Inserts log rows 200 at a time; after each flush that reports success, appends the number of
# rows inserted so far to acked.txt. On SIGTERM: closes the database (which flushes) and writes
# how many rows had been inserted before and after the close (the main loop may queue more while
# the stop waits for the heap), then exits 0. Gives up after 60 s in case nobody stops it.
HEAVY_SCRIPT = r"""
include("scripts/libs/db.js");
var inserted = 0;
function append(name, text) {
  var f = new File();
  if (f.open(name, "ab")) {
    f.write(text);
    f.close();
  }
}
System.control = function (msg) {
  if (msg != "SIGTERM") return;
  var before = inserted, closed = DB.close();
  File.put("closed.json", JSON.stringify({closed: closed, before: before, after: inserted}));
  System.exit(0);
};
if (!DB.init()) System.exit(3);
var pad = new Array(101).join("p"), deadline = Date.now() + 60000;
while (Date.now() < deadline) {
  for (var i = 0; i < 200; i++) {
    DB.insert("logs", {logID: inserted, date: Date.now(), module: "heavy", type: 1, level: 1,
                       event: {n: inserted, text: "it's a \"test\"", pad: pad}});
    inserted++;
  }
  if (DB.flush()) append("acked.txt", inserted + "\n");
  else System.sleep(10);  // closed by the stop: let the stop go on
}
System.exit(4);
"""


def _tables(path):
    con = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        return [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
    finally:
        con.close()


def test_first_start_creates_the_database_with_seven_tables_and_no_access_for_others(installation):
    installation.start()
    try:
        db = installation.root / "db/rk2.db"
        assert db.is_file()
        assert _tables(db) == TABLES
        assert stat.S_IMODE(db.stat().st_mode) & 0o007 == 0, oct(db.stat().st_mode)
    finally:
        text = installation.stop()
    assert "Database has been closed" in text
    assert not re.search(r"\| DB +\| .*ERROR", text), text
    con = sqlite3.connect(str(db))
    try:
        assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    finally:
        con.close()


def test_a_file_that_is_not_a_database_is_moved_aside_at_start(installation):
    install_dir = installation.root
    junk = b"not a database\n" * 100
    installation.write("db/rk2.db", junk)
    installation.start()
    text = installation.stop()
    assert re.search(r"\| DB +\| .*is unusable \(file is not a database\)", text), text
    aside = [p for p in (install_dir / "db").iterdir() if p.name.startswith("rk2.db.broken-")]
    assert len(aside) == 1 and re.fullmatch(r"rk2\.db\.broken-\d{8}_\d{6}", aside[0].name), aside
    assert aside[0].read_bytes() == junk
    assert _tables(install_dir / "db/rk2.db") == TABLES


def _acked(install_dir):
    path = install_dir / "acked.txt"
    if not path.exists():
        return 0
    lines = [l for l in path.read_text().split("\n") if l]
    # The last line may be cut by the stop; an acknowledged count is a whole line.
    whole = lines if path.read_text().endswith("\n") else lines[:-1]
    return int(whole[-1]) if whole else 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_a_stop_during_heavy_inserting_keeps_the_file_consistent_and_every_acknowledged_write(installation, sig):
    install_dir = installation.root
    installation.developer()
    installation.write("heavy.js", HEAVY_SCRIPT)
    proc = installation.start("-run", "heavy.js", ready=None)
    try:
        deadline = time.monotonic() + 60
        # Well into the inserting: at least 20 acknowledged flushes.
        while _acked(install_dir) < 4000:
            assert proc.alive(), proc.output()
            assert time.monotonic() < deadline, "too slow: %d rows acknowledged" % _acked(install_dir)
            time.sleep(0.02)
        rc = proc.stop(sig)
    finally:
        if proc.alive():
            proc.stop(signal.SIGKILL)
    out = proc.output()
    acked = _acked(install_dir)
    con = sqlite3.connect(str(install_dir / "db/rk2.db"))
    try:
        assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        count, low, high = con.execute("SELECT count(*), min(logID), max(logID) FROM logs").fetchone()
        events = con.execute("SELECT event FROM logs WHERE logID IN (0, ?)", (acked - 1,)).fetchall()
    finally:
        con.close()
    # Batches commit whole and in order: the rows are 0 .. count-1, a prefix of what was inserted.
    assert (low, high) == (0, count - 1)
    assert count >= acked
    assert all("it's a \\\"test\\\"" in e[0] for e in events), events
    if sig == signal.SIGTERM:
        assert rc == 0, out
        closed = json.loads((install_dir / "closed.json").read_text())
        # The stop flushed everything inserted before it; writes queued after the close are lost.
        assert closed["closed"] is True
        assert closed["before"] <= count <= closed["after"], (closed, count)
    else:
        assert rc == -signal.SIGKILL


# Queues one log row once the managers have started (the developer hook).
QUEUE_ONE_WRITE = 'DB.insert("logs", {logID: 1, date: 0, module: "hook", type: 1, level: 1, event: "x"});\n'


def test_a_stop_that_cannot_write_the_queued_writes_says_so_and_exits_1(installation):
    # Every write to a database file fails as on a full disk from the first one on; the tables
    # exist already, so the start itself writes nothing.
    installation.seed([])
    installation.config({"developer": {"hook": "hook.js"}})
    installation.developer()
    installation.write("hook.js", QUEUE_ONE_WRITE)
    installation.env["RK2_FAULTS"] = "db.full:1-"
    agent = installation.start()
    rc = agent.stop()
    out = agent.output()
    assert rc == 1, out
    assert "Application has been successfully stopped" not in out
    # The cause, not the thrown object: how many writes, and the database's own reason.
    assert re.search(r"\| Stop +\| .*Error while stopping DB: \d+ queued database writes could not be written: "
                     r"database or disk is full$", out, re.M), out
    assert "[object Object]" not in out, out
    assert "===> Application has been stopped with errors !" in out


def test_a_database_busy_at_start_is_read_once_free_and_the_nodes_come_up(installation):
    # Another process holds a write lock on the database while the agent starts: every start-up
    # read waits out the busy time-out and fails; the agent runs on, tries again, and brings the
    # nodes (and their status) up once the lock is gone.
    installation.seed([("n1", "none", {"UPS.PowerSummary.PercentLoad": 21}), ("n2", "none")])
    installation.config({"database": {"retryInterval": 300}})
    installation.probe(interval=100)
    holder = sqlite3.connect(str(installation.path("db/rk2.db")), timeout=5, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    started_at = time.monotonic()
    try:
        installation.start()
        snap = wait_for(installation.snapshot, "the probe's first view")
        assert snap["nodeCount"] == 0, snap
    finally:
        time.sleep(max(0.0, 6.5 - (time.monotonic() - started_at)))  # beyond one busy time-out
        holder.rollback()
        holder.close()
    snap = wait_for(lambda: (lambda s: s if s and len(s["nodes"]) == 2 else None)(installation.snapshot()),
                    "both nodes restored", timeout=30)
    assert snap["nodes"]["n1"]["status"].get("UPS.PowerSummary.PercentLoad") in (21, "21"), snap["nodes"]["n1"]
    out = installation.stop()
    assert re.search(r"\| DB +\| .*ERROR.*database is locked", out), out
    assert re.search(r"\| Start +\| .*is tried again every 300 ms", out), out
    assert re.search(r"\| Start +\| Database ready after \d+ tries", out), out


def test_a_stop_during_the_node_restore_is_reported_once_the_restore_ended(installation):
    # Many nodes: the restore is still running when the stop arrives right after the start.
    installation.seed([("n%04d" % i, "none", {"System.Name": "node %d" % i}) for i in range(4000)], heap_mb=256)
    agent = installation.start(ready=r"\| Start +\| Application started")
    rc = agent.stop()
    out = agent.output()
    assert rc == 0, out
    stopped = out.index("NodeManager has been stopped")
    # Whatever the restore did, it did before the manager was reported stopped: nothing of it
    # reaches the database closed by the stop.
    assert not re.search(r"\| NodeManager +\|", out[stopped:]), out[stopped:][-3000:]
    assert "the database is not open" not in out, out[-3000:]


# Runs the agent in a private mount namespace in which db/ is a read-only bind mount of itself.
READ_ONLY_DB = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount --bind "$PWD/db" "$PWD/db" && mount -o remount,bind,ro "$PWD/db" && exec "$0" "$@"']

# Queues one log row every 200 ms from a pool thread (the developer hook).
QUEUE_LOG_ROWS = r"""
ThreadPool.run(function () {
  for (var n = 1; n < 100000; n++) {
    DB.insert("logs", {logID: n, date: n, module: "hook", type: 1, level: 1, event: "row " + n});
    System.sleep(200);
  }
}, null);
"""


def test_a_database_opened_on_a_read_only_file_system_is_written_once_it_is_writable(installation):
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
        pytest.skip("needs root, unshare and nsenter for a private read-only mount")
    installation.seed([("n1", "none")])
    installation.config({"developer": {"hook": "hook.js"}, "acquisition": {"flushInterval": 300}})
    installation.developer()
    installation.write("hook.js", QUEUE_LOG_ROWS)
    agent = Running(installation.root, ["-start", "-debug"], env=installation.env, prefix=READ_ONLY_DB)
    installation.started.append(agent)
    try:
        agent.wait_line(STARTED, 30)
        agent.wait_line(r"\| DB +\| .*attempt to write a readonly database", 20)
        assert installation.rows("SELECT count(*) FROM logs") == [(0,)]
        r = subprocess.run(["nsenter", "-t", str(agent.proc.pid), "-m", "mount", "-o", "remount,bind,rw",
                            str(installation.path("db"))], capture_output=True)
        assert r.returncode == 0, r.stderr
        agent.wait_line(r"\| DB +\| .*could not be written by its connection: reopened it", 20)
        wait_for(lambda: installation.rows("SELECT count(*) FROM logs")[0][0] >= 3, "rows written after the remount")
    finally:
        out = installation.stop(agent)
    rows = installation.rows("SELECT logID FROM logs ORDER BY logID")
    assert [r[0] for r in rows] == list(range(1, len(rows) + 1)), "every queued row, in order"
