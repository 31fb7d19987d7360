// test_log_manager.js: LogManager (scripts/managers/log_manager.js, with its read side
// scripts/managers/log_queries.js) on real database files:
// entries and measures with unique identifiers from many threads (and entries held until the
// highest stored identifier is known), the stored event text,
// acknowledgement, purges by age and count (older setting form), the daily statistics of a
// scripted day (power-lost time across midnight, energy, alarm counts), a restart in the middle
// of a day, catching up after a stop that overflows one list, the event queries, and the three
// CSV exports byte for byte (cells a spreadsheet would run as formulas neutralised, exports cut
// by their row limit keeping the newest rows).
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/core/thread.js");
include("scripts/libs/settings.js");
include("scripts/libs/db.js");
include("scripts/libs/dictionnary.js");
include("scripts/libs/labels.js");
include("scripts/managers/node_manager.js");
include("scripts/managers/log_manager.js");

var LM = LogManager;
LM.use({nodes: NodeManager});
var dbCount = 0;
var AC = "UPS.PowerSummary.PresentStatus.ACPresent", POWER = "System.ActivePower";
var TL = {};  // shared with the watching thread of the day-closing test

// Stand-in settings: get/set by dotted path, save counted.
function FakeSettings(values) {
  this.values = values || {};
  this.saves = 0;
}
FakeSettings.prototype.get = function (path) {
  var o = this.values, parts = path.split(".");
  for (var i = 0; i < parts.length; i++) {
    if (typeof o != "object" || o === null || !Object.prototype.hasOwnProperty.call(o, parts[i])) return undefined;
    o = o[parts[i]];
  }
  return o;
};
FakeSettings.prototype.set = function (path, value) {
  var o = this.values, parts = path.split(".");
  for (var i = 0; i < parts.length - 1; i++) o = o[parts[i]] || (o[parts[i]] = {});
  o[parts[parts.length - 1]] = value;
};
FakeSettings.prototype.save = function () {
  this.saves++;
};

// A fresh database and a log manager as after a start without the thread.
function fresh(settings) {
  DB.close();
  DB.cache = [];
  DB.file = tempDir() + "/lm" + (++dbCount) + "/db/rk2.db";
  assertTrue(DB.init(), "DB.init");
  assertTrue(Dictionnary.init());
  LM.settings = settings || new FakeSettings();
  restart();
}

// What a restart keeps: the database; the in-memory state is read again.
function restart() {
  DB.flush();
  LM.nodeStats = Object.create(null);
  LM.lastDate = 0;
  LM.lastDateLogID = 0;
  LM.statsLoaded = false;
  LM.taskList = new TaskScheduler();
  Dictionnary.init();
  LM.lastLogID = Number(DB.query("SELECT COALESCE(MAX(logID), 0) AS id FROM logs;")[0].id);
}

function local(y, mo, d, h, mi, s, ms) {
  return new Date(y, mo - 1, d, h || 0, mi || 0, s || 0, ms || 0).getTime();
}

function count(sql) {
  return Number(DB.query(sql)[0].n);
}

// The statistics map of a node's entry of the day of `date` (type 2).
function statsOfDay(nodeID, date) {
  var from = new Date(date);
  from.setHours(0, 0, 0, 0);
  var to = new Date(from.getTime());
  to.setDate(to.getDate() + 1);
  var rows = DB.query("SELECT event FROM logs WHERE type = 2 AND module = '{0}' AND date >= {1} AND date < {2};", nodeID,
                      from.getTime(), to.getTime());
  var out = [];
  for (var i = 0; i < rows.length; i++) out.push(DB.readSource(rows[i].event));
  return out;
}

// The "Stats." keys of a map, in key order (compared by literal form).
function onlyStats(map) {
  var keys = [], out = {};
  for (var k in map) if (k.indexOf("Stats.") == 0) keys.push(k);
  keys.sort();
  for (var i = 0; i < keys.length; i++) out[keys[i]] = map[keys[i]];
  return out;
}

function loadEnglishLabels() {
  var text = File.get("scripts/lang/eng.lbl");
  if (text.substring(0, 3) == "\xEF\xBB\xBF") text = text.substring(3);
  Labels = JSON.parse(text);
  L10N.init({});
}

test("insertLog: a measure goes to measures with dictionary numbers (-1), an event gets the next identifier", function () {
  fresh();
  var d = local(2026, 3, 1, 12);
  var cases = [
    // type, level, event, result
    [1, 0, {object: "UPS.PowerSummary.PercentLoad", value: 42}, -1],
    [0, 2, {object: AC, value: 0}, 1],
    [0, 1, {object: AC, value: 1}, 2],
    [4, 1, {log: "/Log/Start", msg: "started"}, 3],
    [3, 0, {action: "mail"}, 4]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(LM.insertLog(d + i, "ups/1", cases[i][0], cases[i][1], cases[i][2]), cases[i][3], uneval(cases[i]));
  DB.flush();
  assertEqual(DB.query("SELECT date, nodeNumID, objectID, value FROM measures;"),
              [{date: String(d), nodeNumID: String(Dictionnary.mapID["ups/1"]),
                objectID: String(Dictionnary.mapID["UPS.PowerSummary.PercentLoad"]), value: "42"}]);
  assertEqual(count("SELECT COUNT(*) n FROM logs;"), 4);
  var text = DB.query("SELECT event FROM logs WHERE logID = 1;")[0].event;
  assertTrue(text.indexOf("object:\"" + AC + "\"") >= 0, text);
  assertEqual(DB.readSource(text), {object: AC, value: 0});
  assertTrue(LM.isMeasure(1, 0) && !LM.isMeasure(0, 0) && !LM.isMeasure(1, 2));
});

test("entries before the highest identifier was read are held, then numbered above every stored row, in order", function () {
  fresh();
  var d = local(2026, 3, 1, 12), stored = [
    {logID: "1", date: String(d), module: "GlobalStats", type: "2", level: "0", event: "({})"},
    {logID: "2", date: String(d), module: "ups/1", type: "0", level: "2", event: "({object:\"" + AC + "\", value:0})"}
  ];
  for (var i = 0; i < stored.length; i++) {
    var r = stored[i];
    DB.insert("INSERT INTO logs VALUES ({0}, {1}, '{2}', {3}, {4}, '{5}');", r.logID, r.date, r.module, r.type, r.level, r.event);
  }
  DB.flush();
  LM.lastLogID = null;  // as at a start: the table not read yet
  try {
    assertEqual(LM.insertLog(d + 1, "NodeManager", 4, 2, {log: "/Log/Driver", msg: "early 1"}), 0, "held");
    assertEqual(LM.insertLog(d + 2, "ups/1", 1, 0, {object: POWER, value: 5}), -1, "a measure needs no identifier");
    assertThrows(function () { LM.loadStats(); }, "not known yet");
    // A read that fails is no empty table: the entries stay held.
    DB.close();
    assertFalse(LM.loadLastLogID(), "no database");
    assertEqual(LM.insertLog(d + 3, "ShutdownManager", 4, 1, {log: "/Log/Start", msg: "early 2"}), 0);
    assertTrue(DB.init());
    assertEqual(DB.query("SELECT * FROM logs ORDER BY logID;"), stored, "nothing written yet");
    assertTrue(LM.loadLastLogID());
    assertEqual(LM.insertLog(d + 4, "ups/1", 0, 1, {object: AC, value: 1}), 5);
    assertEqual(DB.query("SELECT logID, module, event FROM logs WHERE logID > 2 ORDER BY logID;"),
                [{logID: "3", module: "NodeManager", event: "({log:\"/Log/Driver\", msg:\"early 1\"})"},
                 {logID: "4", module: "ShutdownManager", event: "({log:\"/Log/Start\", msg:\"early 2\"})"},
                 {logID: "5", module: "ups/1", event: "({object:\"" + AC + "\", value:1})"}]);
    assertEqual(DB.query("SELECT * FROM logs WHERE logID <= 2 ORDER BY logID;"), stored, "stored rows unchanged");
  } finally {
    if (LM.lastLogID === null) LM.lastLogID = 0;
    LM.held = [];
  }
});

test("insertLog from 8 threads at once hands out unique identifiers and loses nothing", function () {
  fresh();
  var THREADS = 8, EACH = 250, done = 0, ids = [], m = new Mutex();
  for (var t = 0; t < THREADS; t++) {
    assertTrue(ThreadPool.run(function (n) {
      var mine = [];
      for (var i = 0; i < EACH; i++) {
        mine.push(LM.insertLog(Date.now(), "ups/" + n, 0, 2, {object: AC, value: i % 2}));
        LM.insertLog(Date.now() + i, "ups/" + n, 1, 0, {object: POWER, value: i});
        if (i % 20 == 0) System.sleep(0);
      }
      m.lock();
      ids = ids.concat(mine);
      done++;
      m.unlock();
    }, t));
  }
  var deadline = Date.now() + 60000;
  while (done < THREADS) {
    assertTrue(Date.now() < deadline, "writers finished");
    System.sleep(5);
  }
  DB.flush();
  var seen = {};
  for (var i = 0; i < ids.length; i++) {
    assertFalse(seen[ids[i]], "identifier " + ids[i] + " handed out twice");
    seen[ids[i]] = true;
  }
  assertEqual(count("SELECT COUNT(DISTINCT logID) n FROM logs;"), THREADS * EACH);
  assertEqual(count("SELECT COUNT(DISTINCT nodeNumID) n FROM measures;"), THREADS);
});

test("acknowledging: by identifiers, by nodes and all; statistics and system entries keep their type", function () {
  fresh();
  var d = local(2026, 3, 2, 8);
  var a = LM.insertLog(d, "n/a", 0, 2, {object: AC, value: 0});
  var b = LM.insertLog(d + 1, "n/b", 0, 3, {object: AC, value: 0});
  var c = LM.insertLog(d + 2, "n/b", 0, 1, {object: AC, value: 1});
  var s = LM.insertLog(d + 3, "n/b", 2, 0, {"Stats.AlarmCount.2": 1});
  var y = LM.insertLog(d + 4, "System", 4, 1, {log: "/Log/Start"});
  function types() {
    var rows = DB.query("SELECT logID, type FROM logs ORDER BY logID;"), out = {};
    for (var i = 0; i < rows.length; i++) out[rows[i].logID] = Number(rows[i].type);
    return out;
  }
  LM.ackLogs({logIDList: JSON.stringify([a, s, y, "1 OR 1=1"])});
  var t = types();
  assertEqual([t[a], t[b], t[c], t[s], t[y]], [1, 0, 0, 2, 4]);
  LM.ackLogs({nodeIDList: JSON.stringify(["n/b"])});
  t = types();
  assertEqual([t[b], t[c], t[s]], [1, 1, 2], "node list");
  var e = LM.insertLog(d + 5, "n/c", 0, 2, {object: AC, value: 0});
  LM.ackAllLogs();
  assertEqual(types()[e], 1);
});

test("automatic purge: age then count per class, older setting form converted, GlobalStats and actions kept", function () {
  var settings = new FakeSettings({logManager: {purge: {
    alarms: {maxTime: 10 * 86400000, maxCount: 100},
    measures: 7 * 86400000,       // the older form: the time itself
    stats: {maxTime: 28 * 86400000, maxCount: 5},
    system: {maxTime: 28 * 86400000, maxCount: 50000}
  }}});
  fresh(settings);
  var now = local(2026, 4, 1, 12);
  Clock.useTestTime(now);
  try {
    var i;
    for (i = 0; i < 110; i++) LM.insertLog(now - 1000000 + i, "n/a", i % 2, 2, {object: AC, value: 0});
    for (i = 0; i < 5; i++) LM.insertLog(now - 11 * 86400000, "n/a", 0, 2, {object: AC, value: 0});  // too old
    for (i = 0; i < 8; i++) LM.insertLog(now - (8 - i) * 60000, "n/a", 2, 0, {});
    LM.insertLog(now - 40 * 86400000, "GlobalStats", 2, 0, {});
    LM.insertLog(now - 40 * 86400000, "EventManager", 3, 0, {action: "later"});
    LM.insertLog(now - 30 * 86400000, "System", 4, 1, {log: "/Log/Start"});
    // Measures of the earlier storage form (logs of type 1, level 0).
    for (i = 0; i < 3; i++) DB.insert("logs", {logID: 1000 + i, date: now - 8 * 86400000, module: "n/a", type: 1, level: 0,
                                               event: {object: POWER, value: i}});
    for (i = 0; i < 3; i++) LM.insertLog(now - 8 * 86400000 + i, "n/a", 1, 0, {object: POWER, value: i});
    LM.insertLog(now - 1000, "n/a", 1, 0, {object: POWER, value: 9});
    DB.flush();
    assertTrue(LM.purgeLogs());
    var oldest = Number(DB.query("SELECT MIN(date) AS d FROM logs WHERE type IN (0, 1) AND level <> 0;")[0].d);
    assertEqual(count("SELECT COUNT(*) n FROM logs WHERE type IN (0, 1) AND level <> 0;"), 100);
    assertEqual(oldest, now - 1000000 + 10, "the 10 oldest power events went");
    assertEqual(count("SELECT COUNT(*) n FROM logs WHERE type = 2 AND module <> 'GlobalStats';"), 5);
    assertEqual(count("SELECT COUNT(*) n FROM logs WHERE type = 2 AND module = 'GlobalStats';"), 1);
    assertEqual(count("SELECT COUNT(*) n FROM logs WHERE type = 3;"), 1);
    assertEqual(count("SELECT COUNT(*) n FROM logs WHERE type = 4;"), 0);
    assertEqual(count("SELECT COUNT(*) n FROM logs WHERE type = 1 AND level = 0;"), 0);
    assertEqual(count("SELECT COUNT(*) n FROM measures;"), 1);
    assertEqual(settings.get("logManager.purge.measures"), {maxTime: 7 * 86400000, maxCount: 100000});
    assertEqual(settings.get("logManager.purge.default"), undefined, "the default class is read, not written");
    assertEqual(settings.saves, 1);
  } finally {
    Clock.useRealTime();
  }
});

test("manual purges: older than a date with the file compacted, and every system event", function () {
  fresh();
  var d = local(2026, 4, 2, 12);
  for (var i = 0; i < 10; i++) {
    LM.insertLog(d + i, "n/a", 0, 2, {object: AC, value: 0, pad: new Array(200).join("x")});
    LM.insertLog(d + i, "n/a", 1, 0, {object: POWER, value: i});
    LM.insertLog(d + i, "System", 4, 2, {log: "/Log/Error"});
  }
  assertTrue(LM.purgeLogsManual(d + 5));
  assertEqual(count("SELECT COUNT(*) n FROM logs WHERE date < " + (d + 5) + ";"), 0);
  assertEqual(count("SELECT COUNT(*) n FROM measures;"), 5);
  assertTrue(LM.purgeSystemLogs());
  assertEqual(count("SELECT COUNT(*) n FROM logs WHERE type = 4;"), 0);
  assertEqual(count("SELECT COUNT(*) n FROM logs;"), 5);
});

// A scripted day of one node: [hour, minute, type, level, object, value].
var DAY = [
  [8, 0, 1, 0, POWER, 1000],
  [9, 0, 1, 0, POWER, 1500],
  [9, 30, 0, 2, AC, 0],
  [9, 40, 0, 1, AC, 1],
  [10, 0, 1, 0, POWER, 0],
  [12, 0, 0, 4, "System.CommunicationLost", 1],
  [12, 5, 0, 1, "System.CommunicationLost", 0],
  [23, 50, 0, 2, AC, 0]
];

// Expected: one hour at 1000 W and one at 1500 W = 9,000,000 W.s over 2 h 00 (8:00 to 10:00)
// then 0 W up to midnight; AC lost 600 s at 9:30 and 600 s from 23:50 to midnight.
var DAY_STATS = {
  "Stats.ActiveConsumption": 9000000,
  "Stats.AlarmCount.1": 2,
  "Stats.AlarmCount.2": 2,
  "Stats.AlarmCount.4": 1,
  "Stats.AverageActivePower": 156,
  "Stats.PowerLostTime": 1200,
  "Stats.System.CommunicationLost/1": 1,
  "Stats.UPS.PowerSummary.PresentStatus.ACPresent/0": 2
};

function playDay(day, restartAt) {
  for (var i = 0; i < DAY.length; i++) {
    var r = DAY[i], date = local(2026, 5, day, r[0], r[1]);
    LM.insertLog(date, "ups/1", r[2], r[3], {object: r[4], value: r[5]});
    if (restartAt !== undefined && i == restartAt) {
      Clock.useTestTime(date + 30000);
      LM.treatNodesStats();
      restart();
      LM.loadStats();
    }
  }
  var next = local(2026, 5, day + 1, 0, 10);
  LM.insertLog(next, "ups/1", 0, 1, {object: AC, value: 1});
  Clock.useTestTime(next + 60000);
  LM.treatNodesStats();
  DB.flush();
}

test("daily statistics of a scripted day: counts, power lost across midnight, energy and average power", function () {
  fresh();
  try {
    LM.loadStats();
    playDay(10);
    var days = statsOfDay("ups/1", local(2026, 5, 10, 12));
    assertEqual(days.length, 1, "one entry for the closed day");
    assertEqual(onlyStats(days[0]), DAY_STATS);
    var closed = DB.query("SELECT date FROM logs WHERE type = 2 AND module = 'ups/1' ORDER BY date;");
    assertEqual(Number(closed[0].date), local(2026, 5, 11) - 1, "closed at 23:59:59.999");
    var next = onlyStats(statsOfDay("ups/1", local(2026, 5, 11, 12))[0]);
    assertEqual([next["Stats.PowerLostTime"], next["Stats.AlarmCount.1"]], [600, 1], "the next day's share");
    var sum = LM.getNodesStats(["ups/1"], local(2026, 5, 10), local(2026, 5, 10, 23, 59, 59, 999), "sum");
    assertEqual(sum.length, 1);
    assertEqual(onlyStats(sum[0].stats), DAY_STATS);
    var cal = LM.getNodesStats(["ups/1"], local(2026, 5, 10), local(2026, 5, 12), "calendar");
    assertEqual(cal.length, 2);
    assertEqual(cal[0].fdate, "2026/05/10-23:59:59.999");
    assertEqual(LM.getNodesStats(["ups/1"], 1, 2, "sum"), [{}]);
    assertEqual(LM.getNodesStats(["ups/1"], 1, 2, "other"), []);
  } finally {
    Clock.useRealTime();
  }
});

test("a restart in the middle of the day gives the same statistics, nothing counted twice", function () {
  for (var at = 1; at < DAY.length; at += 3) {
    fresh();
    try {
      LM.loadStats();
      playDay(10, at);
      assertEqual(onlyStats(statsOfDay("ups/1", local(2026, 5, 10, 12))[0]), DAY_STATS, "restart after item " + at);
    } finally {
      Clock.useRealTime();
    }
  }
});

test("an item written after a pass counted the energy up to now counts no stretch twice", function () {
  fresh();
  try {
    var t0 = local(2026, 5, 10, 12);
    LM.loadStats();
    LM.insertLog(t0 - 5000, "ups/1", 1, 0, {object: POWER, value: 100});
    Clock.useTestTime(t0);
    LM.treatNodesStats();  // counted up to t0
    LM.insertLog(t0 - 2000, "ups/1", 0, 2, {object: AC, value: 0});  // reached the database late
    Clock.useTestTime(t0 + 1000);
    LM.treatNodesStats();
    DB.flush();
    var s = statsOfDay("ups/1", t0)[0];
    assertEqual([s["Data.ActiveConsumptionTime"], s["Stats.ActiveConsumption"], s["Stats.AverageActivePower"]],
                [6000, 600, 100], "6 s at 100 W once");
  } finally {
    Clock.useRealTime();
  }
});

test("catching up after a long stop: a list cut earlier than the other loses nothing and counts nothing twice", function () {
  // Reference: everything counted in one pass; then the same data read 40 items at a time, with
  // a burst of measures sharing one date at a cut-off.
  function fill() {
    var base = local(2026, 6, 1, 6), i;
    for (i = 0; i < 150; i++) LM.insertLog(base + i * 60000, "ups/1", 1, 0, {object: POWER, value: 1000 + (i % 7)});
    for (i = 0; i < 60; i++) LM.insertLog(base + 35 * 60000 + 1, "ups/" + (i + 2), 1, 0, {object: POWER, value: 10});
    for (i = 0; i < 30; i++) LM.insertLog(base + i * 7 * 60000 + 30000, "ups/1", 0, 2 + (i % 3), {object: AC, value: i % 2});
    for (i = 0; i < 10; i++) LM.insertLog(base + 86400000 + i * 3600000, "ups/1", 0, 2, {object: "Overload", value: 1});
  }
  function run(limit) {
    fresh();
    fill();
    LM.statsReadLimit = limit;
    Clock.useTestTime(local(2026, 6, 3, 0, 30));
    try {
      LM.loadStats();
      var passes = 0;
      while (LM.treatNodesStats() > 0) assertTrue(++passes < 100, "passes");
      DB.flush();
      var rows = DB.query("SELECT module, date, event FROM logs WHERE type = 2 ORDER BY module, date;"), out = [];
      for (var i = 0; i < rows.length; i++)
        out.push([rows[i].module, rows[i].date, onlyStats(DB.readSource(rows[i].event))]);
      return out;
    } finally {
      LM.statsReadLimit = 30000;
      Clock.useRealTime();
    }
  }
  var reference = run(30000), cut = run(40);
  assertEqual(cut.length, reference.length);
  for (var i = 0; i < reference.length; i++) assertEqual(cut[i], reference[i], "entry " + i);
});

test("closing many days gives the engine away between days; a stop ends it and the next start goes on", function () {
  // An event logged 400 days back (a clock that was wrong) leaves 400 days to close in one pass.
  // A second thread watches the closing from outside; in the stopped run it requests the stop
  // as soon as it sees a day half-way, and a restart's pass closes the rest.
  var from = local(2025, 4, 29, 12), now = local(2026, 6, 3, 12);
  TL.from = from;
  TL.to = local(2026, 6, 3) - 1;
  function run(stopHalfWay) {
    fresh();
    LM.insertLog(from, "ups/1", 0, 2, {object: AC, value: 0});
    LM.yieldEveryMs = 0;
    TL.seen = 0;
    TL.stop = stopHalfWay;
    TL.end = false;
    TL.ended = false;
    Clock.useTestTime(now);
    try {
      assertTrue(System.createThread("(function () { while (!TL.end) { var d = LM.lastDate;" +
                                     " if (d > TL.from && d < TL.to) { TL.seen++; if (TL.stop) LM.stopRequested = true; }" +
                                     " System.sleep(0); } TL.ended = true; })();") != -1);
      LM.loadStats();
      LM.treatNodesStats();
      TL.end = true;
      var deadline = Date.now() + 60000;
      while (!TL.ended) {
        if (Date.now() > deadline) Assert.fail("timed out waiting for the watching thread");
        System.sleep(5);
      }
      assertTrue(TL.seen > 0, "another thread had the engine while the days were closed");
      if (stopHalfWay) {
        assertTrue(LM.lastDate > from && LM.lastDate < TL.to, "the stop ended the closing half-way");
        LM.stopRequested = false;
        restart();
        LM.loadStats();
        TL.seen = 0;
        LM.treatNodesStats();
      }
      assertEqual(LM.lastDate, TL.to + 1, "every day closed");
      DB.flush();
      var rows = DB.query("SELECT module, date, event FROM logs WHERE type = 2 ORDER BY module, date;"), out = [];
      for (var i = 0; i < rows.length; i++) out.push([rows[i].module, rows[i].date, onlyStats(DB.readSource(rows[i].event))]);
      return out;
    } finally {
      TL.end = true;
      LM.stopRequested = false;
      LM.yieldEveryMs = 20;
      Clock.useRealTime();
    }
  }
  var reference = run(false), stopped = run(true);
  assertTrue(reference.length > 400, "a statistics entry per day: " + reference.length);
  assertEqual(stopped.length, reference.length);
  for (var i = 0; i < reference.length; i++) assertEqual(stopped[i], reference[i], "entry " + i);
});

test("event queries: acknowledged or not, level filter, nodes, sort, paging; values never read as SQL", function () {
  fresh();
  var d = local(2026, 7, 1, 12), i;
  for (i = 0; i < 20; i++) LM.insertLog(d + i, "n/" + (i % 2), i < 5 ? 1 : 0, 1 + (i % 4), {object: AC, value: i});
  LM.insertLog(d + 50, "System", 4, 1, {log: "/Log/Start"});
  var cases = [
    // query, expected count, expected logIDs of the page
    [{filterList: [], showAck: "false", limit: 3}, 15, [20, 19, 18]],
    [{filterList: [{object: "Log.Status", op: ">=", value: 3}], showAck: "true", sort: "logID", dir: "ASC"}, 10,
     [3, 4, 7, 8, 11, 12, 15, 16, 19, 20]],
    [{filterList: [{object: "ack", op: "=", value: "1"}], start: 1, limit: 2, sort: "date", dir: "ASC"}, 5, [2, 3]],
    [{filterList: [], nodeList: ["n/1"], showAck: "true", sort: "level; DROP TABLE logs", dir: "up", start: 8}, 10, [4, 2]],
    [{filterList: [{object: "Log.Status", op: "==", value: "1' OR '1'='1"}]}, 0, []],
    [{filterList: [{object: "Other", op: "=", value: 1}], where: [{column: "module", op: "=", value: "System"}]}, 1, [21]]
  ];
  var saved = LM.pageSize;
  LM.pageSize = 3;
  try {
    for (i = 0; i < cases.length; i++) {
      var r = LM.queryEventList(cases[i][0]), ids = [];
      for (var j = 0; j < r[1].length; j++) ids.push(Number(r[1][j].logID));
      assertEqual([Number(r[0][0].number), ids], [cases[i][1], cases[i][2]], "case " + i);
    }
  } finally {
    LM.pageSize = saved;
  }
  var bad = capturedErrors(function () {
    assertEqual(LM.queryEventList({filterList: [{object: "Log.Status", op: "; DELETE", value: 1}]}), [[{number: 0}], []]);
    assertEqual(LM.queryEventList({filterList: [], where: ["1=1) OR (1=1"]}), [[{number: 0}], []]);
  });
  assertEqual(bad.length, 2, bad.join("\n"));
  assertEqual(count("SELECT COUNT(*) n FROM logs;"), 21);
  var list = LM.getEventList({filterList: [], showAck: "true", limit: 1});
  assertEqual(list[1], [{logID: 20, nodeID: "n/1", name: "n/1", date: d + 19, type: 0, level: 4, object: AC, value: 19,
                         ack: 0}]);
  var sys = LM.getSystemEventList({filterList: []});
  assertEqual(sys[1], [{logID: 21, module: "System", date: d + 50, type: 4, level: 1, event: {log: "/Log/Start"}}]);
  assertEqual(LM.getEvent(21).module, "System");
  assertEqual(LM.getEvent(99), false);
});

test("node data for graphs: measures and logs per object with the last value before the range", function () {
  fresh();
  var d = local(2026, 7, 2, 12);
  for (var i = 0; i < 6; i++) {
    LM.insertLog(d + i * 1000, "n/a", 1, 0, {object: POWER, value: 100 + i});
    LM.insertLog(d + i * 1000, "n/a", 0, 2, {object: "UPS.PowerSummary.PercentLoad", value: 10 * i});
  }
  LM.insertLog(d + 2500, "n/a", 0, 2, {object: "UPS.PowerSummary.PercentLoad2", value: 999});
  var m = LM.getNodeMeasures("n/a", [POWER, "Unknown.Object"], d + 2000, d + 4000);
  assertEqual(m, {"System.ActivePower": {values: [[d + 1000, 101], [d + 2000, 102], [d + 3000, 103], [d + 4000, 104]]},
                  "Unknown.Object": {values: []}});
  var l = LM.getNodeLogs("n/a", ["UPS.PowerSummary.PercentLoad"], d + 2000, d + 3000);
  assertEqual(l, {"UPS.PowerSummary.PercentLoad": {values: [[d + 1000, 10], [d + 2000, 20], [d + 3000, 30]]}});
});

test("exports: events, system log and statistics byte for byte", function () {
  fresh(new FakeSettings({logExportLimit: 10}));
  loadEnglishLabels();
  var d = local(2026, 1, 15, 10, 20, 30, 45);
  LM.insertLog(d, "ups/1", 0, 2, {object: AC, value: 0});
  LM.insertLog(d + 1, "ups/1", 1, 1, {object: AC, value: 1});
  LM.insertLog(d + 2, "ups/\"2\"", 0, 3, {object: "UPS.PowerSummary.PresentStatus.Overload", value: 1});
  LM.insertLog(d + 3, "ups/3", 0, 2, {object: "X", value: "too many"});
  LM.insertLog(d + 4, "Web", 4, 1, {log: "/Log/Event/Export", msg: "'admin' exported logs"});
  LM.insertLog(d + 5, "DB", 4, 2, {log: "/No/Such/Label", exception: "{\"message\":\"disk full\"}"});
  LM.insertLog(d + 6, "Web", 4, 0, {log: "/Log/Event/Export"});
  var logs = LM.exportLogs({filterList: [], sort: "date", dir: "ASC"});
  assertEqual(logs, "\xEF\xBB\xBF\"Date\",\"Node\",\"Type\",\"Level\",\"Object\",\"Value\",\"Message\"\r\n" +
              "\"2026/01/15-10:20:30.045\",\"ups/1\",\"Event\",\"2\",\"" + AC + "\",\"0\",\"" + getEventLabel(AC, 0) + "\"\r\n" +
              "\"2026/01/15-10:20:30.046\",\"ups/1\",\"Event\",\"1\",\"" + AC + "\",\"1\",\"" + getEventLabel(AC, 1) + "\"\r\n" +
              "\"2026/01/15-10:20:30.047\",\"ups/\"\"2\"\"\",\"Event\",\"3\",\"UPS.PowerSummary.PresentStatus.Overload\",\"1\",\"" +
              getEventLabel("UPS.PowerSummary.PresentStatus.Overload", 1) + "\"\r\n" +
              "\"2026/01/15-10:20:30.048\",\"ups/3\",\"Event\",\"2\",\"X\",\"too many\",\"" + getEventLabel("X", "too many") +
              "\"\r\n");
  assertTrue(getEventLabel(AC, 0).indexOf("/Event/") != 0, "a real label: " + getEventLabel(AC, 0));
  var sys = LM.exportSystemLogs({filterList: [], sort: "date", dir: "ASC"});
  assertEqual(sys, "\xEF\xBB\xBF\"" + L("/Log/NodeID") + "\",\"" + L("/Log/Driver") + "\",\"" + L("/Log/CommMode") + "\",\"" +
              L("/View/IPAddress") + "\",\"" + L("/Log/LastError") + "\"\r\n\r\n" +
              "\"Date\",\"" + L("/Log/Details/Module") + "\",\"Type\",\"Level\",\"Message\",\"" + L("/Log/Details") + "\"\r\n" +
              "\"2026/01/15-10:20:30.049\",\"Web\",\"4\",\"1\",\"" + LM.engLabels["/Log/Event/Export"] +
              "\",\"'admin' exported logs\"\r\n" +
              "\"2026/01/15-10:20:30.050\",\"DB\",\"4\",\"2\",\"\",\"{\"\"message\"\":\"\"disk full\"\"}\"\r\n");
  // Statistics: 1 h at 1500 W (1.5 kW.h shown 1.5, average 1.500 kW), two AC losses, 1 h 05 min lost.
  var day = local(2026, 1, 15);
  LM.insertLog(day + 1, "ups/1", 2, 0, {"Stats.ActiveConsumption": 5400000, "Stats.AverageActivePower": 1500,
                                        "Stats.UPS.PowerSummary.PresentStatus.ACPresent/0": 2, "Stats.PowerLostTime": 3900,
                                        "Stats.System.CommunicationLost/1": 0, "Data.PowerLostDate": 5});
  var from = local(2026, 1, 15), to = local(2026, 1, 15, 23, 59, 59, 999);
  var st = LM.exportStatistics({nodeIDList: ["ups/1", "ups/2"], from: from, to: to});
  assertEqual(st, "\"" + L("/StatSettings/From") + "\",\"1/15/2026 - 12:00:00 AM\"\r\n" +
              "\"" + L("/StatSettings/To") + "\",\"1/15/2026 - 11:59:59 PM\"\r\n\"\",\"\"\r\n" +
              "\"" + L("/NodeView/NodeList") + "\",\"ups/1\"\", \"\"ups/2\"\r\n\"\",\"\"\r\n" +
              "\"" + L("/Stats/ActiveConsumption") + "\",\"1.5 kW.h\"\r\n" +
              "\"" + L("/Stats/AverageActivePower") + "\",\"1.500 kW\"\r\n" +
              "\"" + L("/Stats/ACLost") + "\",\"2\"\r\n" +
              "\"" + L("/Stats/PowerLostTime") + "\",\"1 h 05 min 00 s\"\r\n");
  // The same exports through a sink, in pieces, to a file.
  var path = tempDir() + "/events.csv";
  assertTrue(LM.exportToFile("logs", path, {filterList: [], sort: "date", dir: "ASC"}));
  assertEqual(File.get(path), logs);
  assertFalse(LM.exporting);
});

// The value column of the event export of one event per value, and the system export's
// message column of one entry per value.
function exportedCells(values) {
  var d = local(2026, 2, 1, 9), i, out = {events: [], system: []};
  for (i = 0; i < values.length; i++) {
    LM.insertLog(d + i, "ups/1", 0, 2, {object: "UPS.PowerSummary.SerialNumber", value: values[i]});
    LM.insertLog(d + i, "Web", 4, 1, {log: "/Log/Event/Export", msg: values[i]});
  }
  var logs = LM.exportLogs({filterList: [], sort: "logID", dir: "ASC"}), sys = LM.exportSystemLogs({filterList: [], sort: "logID", dir: "ASC"});
  var rows = CSVParse(logs.substring(3)).slice(1), sysRows = CSVParse(sys.substring(3)).slice(2);
  var lines = logs.split("\r\n").slice(1, -1);
  for (i = 0; i < rows.length; i++) out.events.push(rows[i][5]);
  for (i = 0; i < sysRows.length; i++) out.system.push(sysRows[i][5]);
  out.lines = lines;
  return out;
}

test("exports: a text cell a spreadsheet would run as a formula gets a quote in front; numbers stay data", function () {
  fresh();
  loadEnglishLabels();
  var cases = [
    // cell, as written
    ["=HYPERLINK(\"http://evil.example/\",\"Click\")", "'=HYPERLINK(\"http://evil.example/\",\"Click\")"],
    ["+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"],
    ["-2+3+cmd|' /C calc'!A0", "'-2+3+cmd|' /C calc'!A0"],
    ["@SUM(1+9)*cmd|' /C calc'!A0", "'@SUM(1+9)*cmd|' /C calc'!A0"],
    ["\t=1+1", "'\t=1+1"],
    ["\r=1+1", "'\r=1+1"],
    ["-", "'-"],
    ["-Infinity", "'-Infinity"],
    ["- 1", "'- 1"],
    ["-1", "-1"],
    ["-12.5", "-12.5"],
    ["+3", "+3"],
    ["-2e-3", "-2e-3"],
    ["-.5", "-.5"],
    [-7, "-7"],
    ["a=b", "a=b"],
    [" =1", " =1"],
    ["SN-123", "SN-123"],
    ["", ""]
  ];
  var values = [], want = [];
  for (var i = 0; i < cases.length; i++) {
    values.push(cases[i][0]);
    want.push(cases[i][1]);
  }
  var got = exportedCells(values);
  assertEqual(got.events, want, "event export");
  assertEqual(got.system, want, "system export");
  // Inside the quoted field, with inner quotes doubled.
  assertTrue(got.lines[0].indexOf(",\"'=HYPERLINK(\"\"http://evil.example/\"\",\"\"Click\"\")\",") > 0, got.lines[0]);
  // Node names, objects and the statistics' node list too.
  LM.insertLog(local(2026, 2, 2), "=cmd()", 0, 2, {object: "@x", value: 1});
  LM.insertLog(local(2026, 2, 2, 1), "-n", 2, 0, {"Stats.UPS.PowerSummary.PresentStatus.ACPresent/0": 2});
  var last = CSVParse(LM.exportLogs({filterList: [], sort: "date", dir: "DESC"}).substring(3))[1];
  assertEqual([last[1], last[4]], ["'=cmd()", "'@x"]);
  var st = CSVParse(LM.exportStatistics({nodeIDList: ["-n"], from: local(2026, 2, 1), to: local(2026, 2, 3)}));
  assertEqual(st[3][1], "'-n");
});

test("exports: rows whose stored level and event text run together keep their own cells", function () {
  fresh();
  loadEnglishLabels();
  var d = local(2026, 2, 3, 9), event = "({object:\"A\", value:1})";
  // Level 1 with the text "2(...)" (not a literal: no object), then level 12 with "(...)".
  DB.insert("INSERT INTO logs VALUES (1, {0}, 'ups/1', 0, 1, '{1}');", d, "2" + event);
  DB.insert("INSERT INTO logs VALUES (2, {0}, 'ups/1', 0, 12, '{1}');", d + 1, event);
  var rows = CSVParse(LM.exportLogs({filterList: [], sort: "date", dir: "ASC"}).substring(3)).slice(1);
  assertEqual([rows[0][3], rows[0][4], rows[1][3], rows[1][4], rows[1][5]], ["1", "", "12", "A", "1"]);
});

test("exports cut by the row limit keep the newest rows, in the query's order, and say so", function () {
  var settings = new FakeSettings({logExportLimit: 3});
  fresh(settings);
  loadEnglishLabels();
  var d = local(2026, 2, 5, 9), dates = [d, d + 1, d + 1, d + 1, d + 2], i;
  for (i = 0; i < dates.length; i++) {
    LM.insertLog(dates[i], "ups/1", 0, 2, {object: AC, value: i});
    LM.insertLog(dates[i], "Web", 4, 1, {log: "/Log/Event/Export", msg: "m" + i});
  }
  function exported(kind, dir) {
    var info = {}, text = LM[kind]({filterList: [], sort: "date", dir: dir}, undefined, info);
    var rows = CSVParse(text.substring(3)), out = [];
    rows = kind == "exportLogs" ? rows.slice(1) : rows.slice(2);
    for (var j = 0; j < rows.length; j++) out.push(rows[j][5]);
    return {cells: out, info: info};
  }
  var cases = [
    // limit, kind, dir, cells, info
    [3, "exportLogs", "ASC", ["2", "3", "4"], {limit: 3, cut: true, total: 5, rows: 3}],
    [3, "exportLogs", "DESC", ["4", "3", "2"], {limit: 3, cut: true, total: 5, rows: 3}],
    [2, "exportLogs", "ASC", ["3", "4"], {limit: 2, cut: true, total: 5, rows: 2}],
    [5, "exportLogs", "ASC", ["0", "1", "2", "3", "4"], {limit: 5, cut: false, rows: 5}],
    [0, "exportLogs", "ASC", [], {limit: 0, cut: true, total: 5, rows: 0}],
    [3, "exportSystemLogs", "ASC", ["m2", "m3", "m4"], {limit: 3, cut: true, total: 5, rows: 3}],
    [-1, "exportSystemLogs", "ASC", ["m0", "m1", "m2", "m3", "m4"], {limit: -1, cut: false, rows: 5}]
  ];
  for (i = 0; i < cases.length; i++) {
    settings.values.logExportLimit = cases[i][0];
    var r = exported(cases[i][1], cases[i][2]);
    assertEqual(r.cells, cases[i][3], uneval(cases[i]));
    assertEqual(r.info, cases[i][4], uneval(cases[i]));
  }
  // To a file, through a sink.
  settings.values.logExportLimit = 3;
  var path = tempDir() + "/cut.csv", info = {};
  assertTrue(LM.exportToFile("logs", path, {filterList: [], sort: "date", dir: "ASC"}, info));
  assertEqual(CSVParse(File.get(path).substring(3)).slice(1).map(function (row) { return row[5]; }), ["2", "3", "4"]);
  assertEqual([info.cut, info.rows, info.total], [true, 3, 5]);
  // A page that cannot be read makes the export fail instead of ending it short.
  settings.values.logExportLimit = -1;
  var query = DB.query, pageSize = LM.pageSize, pages = 0;
  LM.pageSize = 2;
  DB.query = function (sql) {
    if (String(sql).indexOf("SELECT logID, date, module, level, event") == 0 && ++pages == 2) return false;
    return query.apply(DB, arguments);
  };
  try {
    assertThrows(function () { LM.exportToFile("logs", path, {filterList: [], sort: "date", dir: "ASC"}); },
                 "Unable to read the rows of the export");
    assertEqual(pages, 2, "the second page failed");
  } finally {
    DB.query = query;
    LM.pageSize = pageSize;
  }
});

test("export dates: local time written like the engine's own local fields, across years, leap days and clock changes", function () {
  function slow(t) {
    var d = new Date(t);
    function p(n, w) {
      var s = String(n);
      while (s.length < w) s = "0" + s;
      return s;
    }
    return d.getFullYear() + "/" + p(d.getMonth() + 1, 2) + "/" + p(d.getDate(), 2) + "-" + p(d.getHours(), 2) + ":" +
           p(d.getMinutes(), 2) + ":" + p(d.getSeconds(), 2) + "." + p(d.getMilliseconds(), 3);
  }
  var dates = [0, 951782400000, 951868799999, 1709164800123, 1767225599999, 1767225600000, 4102444800000,
               local(2024, 2, 29, 23, 59, 59, 999), local(2026, 3, 29, 1, 30), local(2026, 10, 25, 2, 30), -86400001];
  for (var h = 0; h < 24 * 400; h += 7) dates.push(local(2026, 1, 1) + h * 3600000 + 1234);
  fresh();
  for (var i = 0; i < dates.length; i++) {
    assertEqual(LM.formatDate(dates[i]), slow(dates[i]), "date " + dates[i]);
    DB.insert("logs", {logID: i + 1, date: dates[i], module: "m", type: 4, level: 1, event: {msg: "d"}});
  }
  // The exports' dates, formatted by the database.
  var rows = LM.queryEventList({filterList: [], sort: "logID", dir: "ASC"})[1];
  var csv = LM.exportSystemLogs({filterList: [], sort: "logID", dir: "ASC"}).split("\r\n").slice(3);
  assertEqual(csv.length, rows.length + 1);
  for (var j = 0; j < rows.length; j++) assertEqual(csv[j].split(",")[0], "\"" + slow(Number(rows[j].date)) + "\"", "row " + j);
});

test("start: measures of the earlier storage form become measures, oldest first, and leave logs", function () {
  fresh();
  var d = local(2026, 8, 1, 12);
  for (var i = 0; i < 2500; i++)
    DB.insert("logs", {logID: i + 1, date: d + i, module: "ups/" + (i % 3), type: 1, level: 0, event: {object: POWER, value: i}});
  restart();
  LM.insertLog(d, "ups/0", 0, 2, {object: AC, value: 0});
  assertEqual(LM.convertMeasures(0), 2500);
  assertEqual(count("SELECT COUNT(*) n FROM logs WHERE type = 1 AND level = 0;"), 0);
  assertEqual(count("SELECT COUNT(*) n FROM logs;"), 1, "the power event stays");
  assertEqual(count("SELECT COUNT(*) n FROM measures;"), 2500);
  var m = LM.getNodeMeasures("ups/1", [POWER], d, d + 10);
  assertEqual(m[POWER].values, [[d + 1, 1], [d + 4, 4], [d + 7, 7], [d + 10, 10]]);
});

test("start: a measure of the earlier form that cannot be written stays in logs, and so does every later one", function () {
  fresh();
  var d = local(2026, 8, 1, 12), i;
  for (i = 0; i < 5; i++)
    DB.insert("logs", {logID: i + 1, date: d + i, module: "ups/" + i, type: 1, level: 0, event: {object: POWER, value: i}});
  restart();
  Dictionnary.getID("ups/0");
  Dictionnary.getID(POWER);
  DB.flush();
  Dictionnary.loaded = false;  // no number for a new name: only ups/0 can be converted
  try {
    assertEqual(LM.convertMeasures(0), 1);
  } finally {
    Dictionnary.init();
  }
  assertEqual(DB.query("SELECT logID FROM logs ORDER BY logID;"), [{logID: "2"}, {logID: "3"}, {logID: "4"}, {logID: "5"}]);
  assertEqual(count("SELECT COUNT(*) n FROM measures;"), 1);
  assertEqual(LM.convertMeasures(0), 4, "taken up again");
  assertEqual(count("SELECT COUNT(*) n FROM logs;") + count("SELECT COUNT(*) n FROM measures;"), 5);
});

test("the system log: log() through the node manager's sink lands as a type-4 entry with its label and message", function () {
  fresh();
  var saved = NodeManager.hooks;
  NodeManager.hooks = {};
  NodeManager.on("log", LM.insertLog);
  try {
    log({module: "Web", level: 2, log: "/Log/Event/Export", msg: "it's \"quoted\"", exception: new Error("boom")});
  } finally {
    NodeManager.hooks = saved;
  }
  var rows = LM.getSystemEventList({filterList: []})[1];
  assertEqual(rows.length, 1);
  assertEqual([rows[0].module, rows[0].type, rows[0].level, rows[0].event.log, rows[0].event.msg],
              ["Web", 4, 2, "/Log/Event/Export", "it's \"quoted\""]);
  assertTrue(String(rows[0].event.exception).indexOf("boom") >= 0, uneval(rows[0].event));
});

test("node events: the 100 newest power events of a node, and of the nodes a virtual power source groups", function () {
  fresh();
  var saved = NodeManager.nodeList;
  NodeManager.nodeList = Object.create(null);
  NodeManager.nodeList["vps"] = {nodeID: "vps", status: {"System.Tag": "DEV,VPS", "System.Name": "Virtual"}};
  NodeManager.nodeList["u1"] = {nodeID: "u1", status: {"System.VPSNodes": "vps,other"}};
  NodeManager.nodeList["u2"] = {nodeID: "u2", status: {"System.VPSNodes": "other"}};
  try {
    var d = local(2026, 8, 2, 12);
    for (var i = 0; i < 120; i++) LM.insertLog(d + i, i % 2 ? "u1" : "vps", 0, 2, {object: AC, value: i % 2});
    LM.insertLog(d + 500, "u2", 0, 2, {object: AC, value: 0});
    LM.insertLog(d + 501, "u1", 1, 2, {object: AC, value: 0});
    var list = LM.getNodeEvents("vps");
    assertEqual(list.length, 100);
    assertEqual(list[0], {id: 120, nodeID: "u1", name: "Virtual", date: d + 119, status: 2, message: AC + "/1", ack: 0});
    assertEqual(LM.getNodeEvents("u1").length, 60);
    assertEqual(LM.getNodeEvents("nobody"), []);
  } finally {
    NodeManager.nodeList = saved;
  }
});

test("the node manager given to use(): one recent event per node whose statistics changed in a pass, names, node table", function () {
  fresh();
  loadEnglishLabels();
  var added = [], t0 = local(2026, 8, 3, 12), i;
  var standIn = {nodeList: Object.create(null), nodeOrder: ["ups/1"], addRecentEvent: function (e) { added.push(e); }};
  standIn.nodeList["ups/1"] = {nodeID: "ups/1", nodeClass: "test", status: {"System.Name": "Rack A"}, data: {fileMode: "serial"}};
  LM.use({nodes: standIn});
  Clock.useTestTime(t0);
  try {
    LM.loadStats();
    for (i = 0; i < 6; i++) LM.insertLog(t0 - 5000 + i, "ups/1", 0, 2, {object: AC, value: i % 2});
    LM.insertLog(t0 - 1000, "ups/2", 0, 3, {object: "UPS.PowerSummary.PresentStatus.Overload", value: 1});
    LM.treatNodesStats();
    assertEqual(added, [{date: t0, type: 2, level: 0, nodeID: "ups/1"}, {date: t0, type: 2, level: 0, nodeID: "ups/2"}]);
    LM.treatNodesStats();
    assertEqual(added.length, 2, "nothing changed, no recent event");
    assertEqual(LM.getEventList({filterList: [], nodeList: ["ups/1"], limit: 1})[1][0].name, "Rack A");
    assertEqual(LM.exportSystemLogs({filterList: []}).split("\r\n")[1], "\"ups/1\",\"test\",\"serial\",\"\",\"\"");
    // The agent's pair: the entry lands at the end of the node manager's feed.
    LM.use({nodes: NodeManager});
    LM.insertLog(t0 + 500, "ups/3", 0, 2, {object: AC, value: 0});
    Clock.useTestTime(t0 + 1000);
    LM.treatNodesStats();
    assertEqual(NodeManager.eventList[NodeManager.eventList.length - 1], {date: t0 + 1000, type: 2, level: 0, nodeID: "ups/3"});
  } finally {
    LM.use({nodes: NodeManager});
    Clock.useRealTime();
  }
});

test("purge by count of measures: the oldest rows of the measures table and of the earlier form go", function () {
  fresh(new FakeSettings({logManager: {purge: {measures: {maxTime: 365 * 86400000, maxCount: 3}}}}));
  var now = local(2026, 9, 1, 12);
  Clock.useTestTime(now);
  try {
    for (var i = 0; i < 5; i++) LM.insertLog(now - 1000 * (5 - i), "n/" + i, 1, 0, {object: POWER, value: i});
    for (i = 0; i < 4; i++)
      DB.insert("logs", {logID: 100 + i, date: now - i, module: "n/a", type: 1, level: 0, event: {object: POWER, value: i}});
    DB.flush();
    assertTrue(LM.purgeLogs());
    assertEqual(DB.query("SELECT value FROM measures ORDER BY date;"), [{value: "2"}, {value: "3"}, {value: "4"}]);
    assertEqual(DB.query("SELECT logID FROM logs ORDER BY logID;"), [{logID: "100"}, {logID: "101"}, {logID: "102"}]);
  } finally {
    Clock.useRealTime();
  }
});

test("stop: a task running is waited for before the database can close, and no task starts afterwards", function () {
  fresh();
  var started = new Queue(1), finished = false, ranAfterStop = false;
  LM.init();
  try {
    // A slow task, counted as the log manager counts its own.
    ThreadPool.run(LM.whileRunning(function () {
      started.push(true);
      System.sleep(300);
      finished = true;
    }), null);
    assertEqual(started.pop(5000), true, "the task started");
    LM.stop();
    assertTrue(finished, "stop returned only after the running task ended");
    LM.whileRunning(function () { ranAfterStop = true; })();
    assertTrue(!ranAfterStop, "nothing runs once the stop was requested");
    assertEqual(LM.tasksBusy, 0);
  } finally {
    LM.stop();
  }
});
