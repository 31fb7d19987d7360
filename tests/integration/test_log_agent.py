"""test_log_agent.py: the log manager through the real agent. Nodes of the scripted test
driver raise power events and measures; the tests read what reached the database (events in
logs with unique identifiers and the stored text form, measures in measures with dictionary
numbers), check that identifiers keep growing across a restart (also for entries logged while
the node list is restored, before the log manager started), that the log manager stops
without errors, that the command line writes the event export to a file (an export cut by its
row limit keeps the newest rows and exits with 2), that statistics changes reach the recent
events, and that statistics writes and purges failing half-way lose nothing and count nothing
twice."""
import csv
import json
import os
import re
import shutil
import sqlite3
import time

from conftest import run
from test_node_agent import AC, SETTINGS, UPS, Agent, node, status

PART = 'object:"%s"'


def _wait_rows(agent, sql, args, ready, what, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        rows = agent.rows(sql, args)
        if ready(rows):
            return rows
        assert time.monotonic() < deadline, "timed out waiting for %s; rows: %r" % (what, rows[-20:])
        time.sleep(0.1)


def _power_cycle(agent, script, load):
    """AC lost then back on ups-1, with the load changed meanwhile."""
    script["nodes"]["ups-1"]["data"]["values"].update({AC: 0, "System.PercentLoad": load})
    agent.script(script)
    agent.wait(lambda s: status(s, "ups-1", "System.Status") == 2, "the power failure")
    script["nodes"]["ups-1"]["data"]["values"][AC] = 1
    agent.script(script)
    agent.wait(lambda s: status(s, "ups-1", "System.Status") == 1, "the end of the power failure")


def _ac_events(agent, count):
    return _wait_rows(agent, "SELECT logID, type, level, event FROM logs WHERE module = 'ups-1' AND instr(event, ?) > 0 "
                      "ORDER BY logID", (PART % AC,), lambda r: len(r) >= count, "%d AC events" % count)


def _unique_ids(agent):
    total, distinct = agent.rows("SELECT COUNT(*), COUNT(DISTINCT logID) FROM logs")[0]
    assert total == distinct, "%d entries for %d identifiers" % (total, distinct)


def test_events_and_measures_reach_the_database_and_identifiers_stay_unique_across_a_restart(installation):
    script = {"defaults": UPS, "nodes": {"ups-1": {"product": UPS["product"], "data": {"values": dict(UPS["data"]["values"])}}}}
    agent = Agent(installation, [("ups-1", "test", {"System.Name": "Rack \"A\""}), ("ups-2", "test")], script).start()
    try:
        agent.wait(lambda s: node(s, "ups-1")["state"]["dataValid"] and node(s, "ups-2")["state"]["dataValid"],
                   "both UPSs to deliver data")
        _power_cycle(agent, script, 50)
        events = _ac_events(agent, 2)
        assert [(t, lvl) for _, t, lvl, _ in events[-2:]] == [(0, 2), (0, 1)]
        assert events[-2][3] == '({object:"%s", value:0})' % AC and events[-1][3] == '({object:"%s", value:1})' % AC
        measures = _wait_rows(agent, "SELECT n.name, o.name, m.value FROM measures m JOIN dictionnary n ON n.ID = m.nodeNumID "
                              "JOIN dictionnary o ON o.ID = m.objectID ORDER BY m.date", (),
                              lambda r: ("ups-1", "System.PercentLoad", "50") in r, "the load measure")
        assert ("ups-1", "System.PercentLoad", "10") in measures and ("ups-2", "System.PercentLoad", "10") in measures
        ids = [r[0] for r in agent.rows("SELECT ID FROM dictionnary ORDER BY ID")]
        assert ids[0] == 2 and len(ids) == len(set(ids))
        assert agent.rows("SELECT COUNT(*) FROM logs WHERE type = 1 AND level = 0") == [(0,)], "no measure in logs"
    finally:
        out = installation.stop()
    assert "LogManager" not in "".join(line for line in out.splitlines(True) if "ERROR" in line), out[-4000:]
    _unique_ids(agent)
    highest = agent.rows("SELECT MAX(logID) FROM logs")[0][0]

    agent.start()
    try:
        agent.wait(lambda s: node(s, "ups-1")["state"]["dataValid"], "ups-1 to deliver data again")
        _power_cycle(agent, script, 70)
        events = _ac_events(agent, 4)
        assert all(r[0] > highest for r in events[-2:]), (highest, events)
        assert len(agent.rows("SELECT logID FROM logs WHERE module = 'GlobalStats' AND type = 2")) <= 1
    finally:
        installation.stop()
    _unique_ids(agent)

    # The event export from the command line, oldest first, names from the status table.
    r = installation.run("-export", "logs", "-file", "events.csv", "-nodes", "ups-1")
    assert r.returncode == 0, r.stdout
    data = open(installation.path("events.csv"), "rb").read()
    assert data.startswith(b'\xef\xbb\xbf"Date","Node","Type","Level","Object","Value","Message"\r\n'), data[:200]
    lines = data.split(b"\r\n")
    ac_rows = [l for l in lines if AC.encode() in l]
    assert len(ac_rows) == 4 and all(b'"Event"' in l for l in ac_rows), lines
    assert data.endswith(b"\r\n")
    bad = installation.run("-export", "everything", "-file", "x.csv")
    assert bad.returncode == 1 and b"Unknown export" in bad.stdout


# The statistics of a catch-up run in steps: "fill" writes two nodes' measures and events over
# two days; "passes:N" runs N statistics passes and ends without a last flush (a stop that loses
# the queue); "finish" runs passes until none is left and prints every statistics entry.
STATS_PROBE = r"""
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/core/thread.js");
include("scripts/libs/db.js");
include("scripts/libs/dictionnary.js");
include("scripts/libs/labels.js");
include("scripts/managers/log_manager.js");
var mode = "@MODE@", kept = 0, LM = LogManager;
global.error = function (module, msg) {
  if (String(msg).indexOf("kept for the next flush") >= 0) kept++;
};
DB.file = "db/rk2.db";
DB.init();
Dictionnary.init();
LM.settings = {get: function () {}, set: function () {}, save: function () {}};
LM.lastLogID = Number(DB.query("SELECT COALESCE(MAX(logID), 0) AS id FROM logs;")[0].id);
LM.statsReadLimit = 25;
var base = new Date(2026, 5, 1, 20, 0).getTime(), i;
Clock.useTestTime(new Date(2026, 5, 3, 0, 30).getTime());
if (mode == "fill") {
  for (i = 0; i < 400; i++) LM.insertLog(base + i * 300000, "ups/" + (i % 2), 1, 0, {object: "System.ActivePower", value: 100 * (i % 5)});
  for (i = 0; i < 60; i++)
    LM.insertLog(base + i * 1800000 + 7, "ups/" + (i % 2), 0, i % 4 < 2 ? 2 : 1,
                 {object: "UPS.PowerSummary.PresentStatus.ACPresent", value: i % 4 < 2 ? 0 : 1});
  DB.flush();
} else {
  LM.loadStatsTask();
  var n = mode == "finish" ? 1e9 : Number(mode.split(":")[1]), p = 0;
  while (p < n && LM.treatNodesStatsTask() > 0) p++;
  if (mode == "finish") {
    while (!DB.flush()) System.sleep(10);
    var rows = DB.query("SELECT module, date, event FROM logs WHERE type = 2 AND module <> 'GlobalStats' ORDER BY module, date;");
    for (i = 0; i < rows.length; i++) {
      var e = DB.readSource(rows[i].event), keys = [], out = [];
      for (var k in e) if (k.indexOf("Stats.") == 0) keys.push(k);
      keys.sort();
      for (var j = 0; j < keys.length; j++) out.push(keys[j] + "=" + e[keys[j]]);
      System.print("entry " + rows[i].module + " " + rows[i].date + " " + out.join(","));
    }
  }
}
System.print("kept " + kept);
"""


def _run_probe(host, probe, mode, faults=None):
    """The output of `probe` run by the script-test executable in `host` with @MODE@ set to
    `mode`, and RK2_FAULTS set to `faults` only."""
    (host / "probe.js").write_text(probe.replace("@MODE@", mode))
    env = dict(os.environ)
    env.pop("RK2_FAULTS", None)
    if faults:
        env["RK2_FAULTS"] = faults
    r = run(["./rk2", "probe.js"], cwd=host, env=env, timeout=120)
    out = r.stdout.decode("latin-1")
    assert r.returncode == 0, out + r.stderr.decode("latin-1")
    return out


def _stats_step(host, mode, faults=None):
    out = _run_probe(host, STATS_PROBE, mode, faults)
    return [l for l in out.splitlines() if l.startswith("entry ")], int(out.split("kept ")[-1].split()[0])


def test_statistics_writes_failing_half_way_then_a_stop_count_nothing_twice_and_lose_nothing(script_host, tmp_path):
    _stats_step(script_host, "fill")
    fresh = tmp_path / "fresh.db"
    shutil.copy2(script_host / "db/rk2.db", fresh)
    reference, _ = _stats_step(script_host, "finish")
    assert len(reference) >= 4 and any("Stats.PowerLostTime" in e for e in reference), reference
    # Writes refused from the 2nd on (the whole run), then for a stretch only; each run stops
    # without flushing what it still holds, and the next start finishes the catch-up.
    for faults in ("db.full:2-", "db.full:3-6"):
        shutil.copy2(fresh, script_host / "db/rk2.db")
        for ext in ("-journal", "-wal"):
            if (script_host / ("db/rk2.db" + ext)).exists():
                (script_host / ("db/rk2.db" + ext)).unlink()
        _, kept = _stats_step(script_host, "passes:3", faults)
        assert kept > 0, "the fault point refused no write (%s)" % faults
        again, _ = _stats_step(script_host, "finish")
        assert again == reference, (faults, again, reference)


# A purge in steps: "fill" writes 120 alarms and 120 measures, one a minute, the newest an
# hour ago; "purge" runs one automatic purge (alarms kept: the 40 newest; measures kept: those
# of the last 90 minutes) in statements of 7 rows and prints its result and the errors logged.
PURGE_PROBE = r"""
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/core/thread.js");
include("scripts/libs/db.js");
include("scripts/libs/dictionnary.js");
include("scripts/libs/labels.js");
include("scripts/managers/log_manager.js");
var mode = "@MODE@", LM = LogManager, errors = [], i;
global.error = function (module, msg) {
  errors.push(module + ": " + S.apply(null, Array.prototype.slice.call(arguments, 1)));
};
DB.file = "db/rk2.db";
DB.init();
Dictionnary.init();
var limits = {alarms: {maxTime: 1e12, maxCount: 40}, measures: {maxTime: 5400000, maxCount: 1e6}};
LM.settings = {get: function (k) { return limits[k.split(".")[2]] || {maxTime: 1e12, maxCount: 1e6}; },
               set: function () {}, save: function () {}};
LM.lastLogID = Number(DB.query("SELECT COALESCE(MAX(logID), 0) AS id FROM logs;")[0].id);
LM.purgeChunk = 7;
var now = new Date(2026, 5, 3, 12, 0).getTime();
Clock.useTestTime(now);
if (mode == "fill") {
  for (i = 0; i < 120; i++) {
    var date = now - 3600000 - (119 - i) * 60000;
    LM.insertLog(date, "ups/" + (i % 2), 0, 2, {object: "UPS.PowerSummary.PresentStatus.ACPresent", value: 0});
    LM.insertLog(date, "ups/" + (i % 2), 1, 0, {object: "System.ActivePower", value: i});
  }
  while (!DB.flush()) System.sleep(10);
} else {
  System.print("purge " + LM.purgeLogs());
}
System.print("errors " + JSON.stringify(errors));
"""


def _purge_step(host, mode, faults=None):
    out = _run_probe(host, PURGE_PROBE, mode, faults)
    result = [l.split(" ", 1)[1] for l in out.splitlines() if l.startswith("purge ")]
    return (result[0] if result else None), json.loads(out.split("errors ")[-1].splitlines()[0])


def _purge_state(host):
    db = sqlite3.connect(str(host / "db/rk2.db"))
    try:
        alarms = [r[0] for r in db.execute("SELECT logID FROM logs WHERE type = 0 AND level = 2 ORDER BY date")]
        measures = [int(r[0]) for r in db.execute("SELECT value FROM measures ORDER BY date")]
        return alarms, measures
    finally:
        db.close()


def test_a_purge_failing_half_way_is_logged_loses_nothing_and_is_finished_by_the_next_pass(script_host, tmp_path):
    _purge_step(script_host, "fill")
    fresh = tmp_path / "fresh.db"
    shutil.copy2(script_host / "db/rk2.db", fresh)
    all_alarms, all_measures = _purge_state(script_host)
    assert len(all_alarms) == 120 and all_measures == list(range(120))
    # Kept: the 40 newest alarms; the measures of the last 90 minutes (the newest is an hour old).
    want = (all_alarms[-40:], list(range(89, 120)))
    partial = 0
    # Writes refused from the first (nothing goes) or later: the age purge done, the count purge
    # stopped after some of its statements.
    for faults in ("db.full:1-", "db.full:40-", "db.full:160-"):
        shutil.copy2(fresh, script_host / "db/rk2.db")
        for ext in ("-journal", "-wal"):
            if (script_host / ("db/rk2.db" + ext)).exists():
                (script_host / ("db/rk2.db" + ext)).unlink()
        result, errors = _purge_step(script_host, "purge", faults)
        alarms, measures = _purge_state(script_host)
        assert result == "false", (faults, result, errors)
        assert any("Purge: " in e and "retried at the next purge" in e for e in errors), (faults, errors)
        # Whatever went: only entries beyond the limits, oldest first, each at most once.
        assert alarms == all_alarms[len(all_alarms) - len(alarms):] and len(alarms) >= 40, (faults, alarms)
        assert measures == all_measures[len(all_measures) - len(measures):] and len(measures) >= 31, faults
        if (alarms, measures) != (all_alarms, all_measures):
            partial += 1
        result, errors = _purge_step(script_host, "purge")
        assert (result, errors) == ("true", []), (faults, errors)
        assert _purge_state(script_host) == want, faults
    assert partial == 2, "the faults did not stop the purge half-way (%d)" % partial


def test_daily_statistics_across_a_restart_in_the_middle_of_the_day_count_everything_once(installation):
    """A scripted stretch of a day at 250 W, statistics passes every 200 ms: a long and a short
    AC loss, a stop, a start, again a long and a short one. The day's one statistics entry holds
    exactly the figures derived from the recorded items (power-lost time, alarm counts, energy
    and counted time from the first item up to the date energy was counted to)."""
    settings = json.loads(json.dumps(SETTINGS))
    settings["logManager"] = {"stats": {"interval": 200}}
    values = dict(UPS["data"]["values"], **{"System.ActivePower": 250})
    script = {"defaults": UPS, "nodes": {"ups-1": {"product": UPS["product"], "data": {"values": values}}}}
    agent = Agent(installation, [("ups-1", "test")], script, settings)

    def counted_to(date):
        return _wait_rows(agent, "SELECT date FROM logs WHERE module = 'GlobalStats' AND type = 2", (),
                          lambda r: r and r[0][0] >= date, "statistics counted up to %d" % date)

    for run in range(2):
        agent.start()
        try:
            agent.wait(lambda s: node(s, "ups-1")["state"]["dataValid"], "ups-1 to deliver data")
            script["nodes"]["ups-1"]["data"]["values"][AC] = 0
            agent.script(script)
            agent.wait(lambda s: status(s, "ups-1", "System.Status") == 2, "the power failure")
            time.sleep(1.5 + run)
            script["nodes"]["ups-1"]["data"]["values"][AC] = 1
            agent.script(script)
            agent.wait(lambda s: status(s, "ups-1", "System.Status") == 1, "the end of the power failure")
            _power_cycle(agent, script, 50 + run)
            time.sleep(0.6)
            _ac_events(agent, 4 * run + 4)
            counted_to(agent.rows("SELECT MAX(date) FROM logs WHERE module = 'ups-1'")[0][0])
        finally:
            out = installation.stop()
        assert "LogManager" not in "".join(l for l in out.splitlines(True) if "ERROR" in l), out[-4000:]

    items = sorted(agent.rows("SELECT date, level, event FROM logs WHERE module = 'ups-1' AND type IN (0, 1)") +
                   agent.rows("SELECT m.date, 0, o.name FROM measures m JOIN dictionnary n ON n.ID = m.nodeNumID "
                              "JOIN dictionnary o ON o.ID = m.objectID WHERE n.name = 'ups-1'"))
    entries = agent.rows("SELECT date, event FROM logs WHERE module = 'ups-1' AND type = 2")
    assert len(entries) == 1, entries  # one entry for the day, kept across the restart
    stats = dict(re.findall(r"'([^']+)':([-\d.e+]+)", entries[0][1]))
    ac = [(d, e.endswith("value:0})")) for d, _, e in items if AC in e]
    lost = [d for d, down in ac if down]
    back = [d for d, down in ac if not down]
    assert len(lost) == 4 and len(back) == 4, ac
    power_from = min(d for d, _, e in items if "System.ActivePower" in e)
    measured_to = float(stats["Data.ActivePowerMeasureDate"])
    expected = {
        "Stats.PowerLostTime": sum(int((b - a) / 1000.0 + 0.5) for a, b in zip(lost, back)),
        "Stats.AlarmCount.1": sum(1 for _, lvl, _ in items if lvl == 1),
        "Stats.AlarmCount.2": sum(1 for _, lvl, _ in items if lvl == 2),
        "Stats.%s/0" % AC: 4,
        "Data.ActiveConsumptionTime": measured_to - items[0][0],
        "Stats.ActiveConsumption": (measured_to - power_from) / 1000.0 * 250,
    }
    got = {k: float(stats.get(k, "nan")) for k in expected}
    # Numbers are stored rounded to units.
    assert all(abs(got[k] - v) <= 0.5 + 1e-6 for k, v in expected.items()), (got, expected, entries)
    assert got["Stats.PowerLostTime"] >= 4, got
    assert measured_to >= back[-1], (measured_to, back)


def test_statistics_changes_of_a_node_reach_the_recent_events(installation):
    """The log manager's statistics passes (every 200 ms) add one recent event {type 2, level 0,
    nodeID} per node whose statistics changed, in the node manager's feed the browser polls."""
    settings = json.loads(json.dumps(SETTINGS))
    settings["logManager"] = {"stats": {"interval": 200}}
    script = {"defaults": UPS, "nodes": {"ups-1": {"product": UPS["product"], "data": {"values": dict(UPS["data"]["values"])}}}}
    agent = Agent(installation, [("ups-1", "test")], script, settings).start()
    try:
        agent.wait(lambda s: node(s, "ups-1")["state"]["dataValid"], "ups-1 to deliver data")
        _power_cycle(agent, script, 50)
        agent.wait(lambda s: any(e.get("type") == 2 and e.get("level") == 0 and e.get("nodeID") == "ups-1"
                                 for e in s["eventList"]), "a statistics change of ups-1 in the recent events")
    finally:
        installation.stop()


def _stats_of(event):
    return {k: float(v) for k, v in re.findall(r"'([^']+)':([-\d.e+]+)", event)}


def test_entries_logged_while_the_nodes_are_restored_replace_no_stored_row_and_count_no_statistics_twice(installation):
    """A node whose driver is missing makes the restore log "Unable to load driver" before the
    log manager has started. The stored rows (the "GlobalStats" row first of all) stay as they
    were, the new entry gets an identifier above them, and the statistics pass goes on from the
    stored state: the power event counted before the restart is not counted again."""
    installation.config({"scan": {"firstScan": False, "autoScan": False},
                         "acquisition": {"flushInterval": 300},
                         "logManager": {"stats": {"interval": 200}}})
    installation.seed([("ghost-1", "nosuchdriver")])
    d1 = int(time.time() * 1000) - 60000
    stats = ("({'Stats.AlarmCount.2':1, 'Stats.%s/0':1, 'Data.PowerLostDate':%d, 'Data.ActivePowerMeasureDate':%d, "
             "'Data.ActiveConsumptionTime':0})" % (AC, d1, d1))
    seeded = [
        (1, d1, "GlobalStats", 2, 0, "({})"),
        (2, d1, "ups-1", 2, 0, stats),
        (3, d1, "ups-1", 0, 2, '({object:"%s", value:0})' % AC),
        (4, d1 - 5000, "NodeManager", 4, 1, '({log:"/Log/Start", msg:"an earlier run"})'),
        (5, d1 - 9000, "ups-1", 1, 1, '({object:"%s", value:1})' % AC),
    ]
    con = sqlite3.connect(str(installation.path("db/rk2.db")))
    try:
        con.executemany("INSERT INTO logs VALUES (?, ?, ?, ?, ?, ?)", seeded)
        con.commit()
    finally:
        con.close()

    installation.start()
    try:
        failure = _wait_rows(installation, "SELECT logID, event FROM logs WHERE type = 4 AND instr(event, ?) > 0",
                             ("Unable to load driver",), lambda r: r, "the driver failure in the system log")
        # A statistics pass after the start brings the energy of ups-1 up to date.
        _wait_rows(installation, "SELECT event FROM logs WHERE module = 'ups-1' AND type = 2", (),
                   lambda r: any(_stats_of(e).get("Data.ActivePowerMeasureDate", 0) > d1 for (e,) in r),
                   "a statistics pass", timeout=30)
    finally:
        installation.stop()

    rows = {r[0]: r for r in installation.rows("SELECT * FROM logs")}
    assert all(logID > 5 for logID, _ in failure), failure
    for row in seeded:
        if row[2] == "GlobalStats":
            assert rows[1][:5] == (1, rows[1][1], "GlobalStats", 2, 0) and rows[1][1] >= d1, rows[1]
        elif row[3] == 2:
            assert rows[row[0]][2:5] == row[2:5], rows[row[0]]  # the day's entry, rewritten in place
        else:
            assert rows[row[0]] == row, (row, rows.get(row[0]))
    assert len([r for r in rows.values() if r[2] == "GlobalStats"]) == 1, rows
    counted = [_stats_of(r[5]) for r in rows.values() if r[2] == "ups-1" and r[3] == 2]
    assert sum(s.get("Stats.AlarmCount.2", 0) for s in counted) == 1, counted
    assert sum(s.get("Stats.%s/0" % AC, 0) for s in counted) == 1, counted


def test_the_command_line_export_cut_by_its_limit_keeps_the_newest_rows_says_so_and_exits_2(installation):
    installation.config({"logExportLimit": 4})
    installation.seed([])
    d = int(time.mktime((2026, 3, 2, 10, 0, 0, 0, 0, -1))) * 1000
    serial = '=HYPERLINK("http://evil.example/","Click")'
    rows = [(i + 1, d + i * 1000, "ups-1", 0, 2, '({object:"UPS.PowerSummary.SerialNumber", value:"%s"})' %
             (serial.replace('"', '\\"') if i == 9 else "SN-%d" % i)) for i in range(10)]
    rows += [(100 + i, d + i * 1000, "Web", 4, 1, '({log:"/Log/Event/Export", msg:"m%d"})' % i) for i in range(6)]
    con = sqlite3.connect(str(installation.path("db/rk2.db")))
    try:
        con.executemany("INSERT INTO logs VALUES (?, ?, ?, ?, ?, ?)", rows)
        con.commit()
    finally:
        con.close()

    def export(*args):
        r = installation.run("-export", *args)
        return r.returncode, r.stdout.decode("latin-1")

    def values(name, column, skip):
        with open(installation.path(name), encoding="utf-8-sig", newline="") as f:
            return [row[column] for row in list(csv.reader(f))[skip:] if row]

    quoted = "'" + serial

    cases = [
        # arguments, exit status, what the console says, (file, column, header lines, value cells:
        # the file's newest rows, oldest first)
        (("logs", "-file", "a.csv"), 2, "cut to the row limit 4: it holds the newest 4 of 10 rows",
         ("a.csv", 5, 1, ["SN-6", "SN-7", "SN-8", quoted])),
        (("logs", "-file", "b.csv", "-limit", "2"), 2, "the newest 2 of 10 rows", ("b.csv", 5, 1, ["SN-8", quoted])),
        (("logs", "-file", "c.csv", "-limit", "10"), 0, "Export written to c.csv",
         ("c.csv", 5, 1, ["SN-%d" % i for i in range(9)] + [quoted])),
        (("system", "-file", "d.csv"), 2, "the newest 4 of 6 rows", ("d.csv", 5, 3, ["m2", "m3", "m4", "m5"])),
    ]
    for args, status, says, (name, column, skip, want) in cases:
        rc, out = export(*args)
        assert rc == status, (args, rc, out)
        assert says in out, (args, out)
        assert values(name, column, skip) == want, (args, values(name, column, skip))
    assert b',"\'=HYPERLINK(""http://evil.example/"",""Click"")",' in open(installation.path("a.csv"), "rb").read()
