// log_manager.js: LogManager, the owner of everything the agent records in its database: power
// events of nodes (logs, types 0 and 1), measures (measures table, through the dictionary),
// daily statistics per node (type 2), pending delayed actions (type 3) and system events
// (type 4). It numbers and queues entries, acknowledges events, purges by age and count, and
// computes the daily statistics on its own thread. The read side (statistics query, event
// queries, graph data, CSV exports) is scripts/managers/log_queries.js, installed on LogManager
// under its public names. Needs DB and Dictionnary (scripts/libs/db.js, dictionnary.js), the
// labels (scripts/libs/labels.js), TaskScheduler and the type and level tables of NodeManager
// (node_manager.js). NodeManager reaches it through its "log" and "start" hooks
// (scripts/run.js, RUN_PARTS); the nodes themselves (names, the recent-event feed) it reaches
// only through the service "nodes" given to use().
//
// Terms: an *item* is one thing the statistics count: a power event or a measure, read from the
// database after `lastDate`. A day is *open* while its statistics entry is rewritten, *closed*
// once it was saved at 23:59:59.999.
// Invariants:
//  1. insertLog never blocks: it takes the next identifier and queues the row in one stretch of
//     script code, and script code runs one thread at a time, so every identifier handed out
//     is unique (lastLogID only grows) even with insertLog called from many threads at once.
//  1a. No identifier is handed out before the highest logID of the table has been read
//     (loadLastLogID; lastLogID is null until then): an identifier given earlier could be one
//     already stored, and writing it would replace that row ("INSERT OR REPLACE"). Entries that
//     come earlier (a driver that cannot be loaded while the node list is restored, a manager
//     starting before this one) are held in memory, in order, and numbered and queued, before
//     any later entry, as soon as the highest identifier is known; insertLog returns 0 for them.
//     A read that fails is not an empty table: the entries stay held and the read is tried
//     again ("Read Log Identifiers").
//  2. Every statistics save is queued together with the "GlobalStats" entry that carries the
//     `lastDate` it was computed up to, with no blocking call between, so both reach the
//     database in the same flush (a failed flush keeps both queued, in order, for the next):
//     after a restart counting resumes exactly after what the saved statistics hold.
//  3. A statistics pass counts only items up to its cut-off date and every item of that date:
//     the lists read after `lastDate` are bounded; when one was cut, nothing later than its
//     last date is counted and the items sharing that date are read completely, so no item
//     is skipped and none is counted twice.
//  4. The "GlobalStats" entry and pending delayed actions (type 3) are never purged
//     automatically.
// The invariants of the queries and exports are in log_queries.js.
include("scripts/libs/utils.js");
include("scripts/libs/json.js");
include("scripts/libs/core/thread.js");
include("scripts/libs/task_scheduler.js");
include("scripts/libs/db.js");
include("scripts/libs/dictionnary.js");
include("scripts/libs/labels.js");
include("scripts/managers/node_manager.js");
include("scripts/managers/log_queries.js");

var LogManager = (function () {
  var has = Object.prototype.hasOwnProperty;

  // Types of log entries (NodeManager's table) and the level of a measure (an ACKNOWLEDGED
  // entry of level NONE, isMeasure).
  var TYPE = NodeManager.TYPE, MEASURE_LEVEL = NodeManager.STATUS.NONE;

  var DAY_MS = 86400000;
  var GLOBAL_STATS = "GlobalStats";
  var AC_PRESENT = "UPS.PowerSummary.PresentStatus.ACPresent";
  var ACTIVE_POWER = "System.ActivePower";

  // Purge classes in their order: setting name, table, the entries of the class, and the
  // default maxTime and maxCount when the class has no value in the settings.
  var PURGE_CLASSES = [
    {name: "alarms", table: "logs", where: "type IN (0, 1) AND level <> 0"},
    {name: "stats", table: "logs", where: "type = 2 AND module <> 'GlobalStats'"},
    {name: "system", table: "logs", where: "type = 4"},
    {name: "measures", table: "logs", where: "type = 1 AND level = 0"},
    {name: "measures", table: "measures", where: "1 = 1"}
  ];
  var PURGE_DEFAULT = {maxTime: 28 * DAY_MS, maxCount: 100000};

  var LM = {
    TYPE: TYPE,
    // The highest identifier handed out; null until the table's highest has been read
    // (invariant 1a). A test may set it to a number: that counts as read.
    lastLogID: null,
    // Entries waiting for their identifier (invariant 1a): {date, module, type, level, event}.
    held: [],
    // Most entries held; beyond, the oldest are dropped (logged), so that a database that stays
    // unreadable cannot exhaust the heap.
    maxHeld: 10000,
    heldDropped: 0,
    // Ms between two reads of the highest identifier while it is unknown.
    idRetryMs: 10000,
    nodeStats: Object.create(null),
    lastDate: 0,
    lastDateLogID: 0,
    taskList: new TaskScheduler(),
    statsLoaded: false,
    running: false,
    stopRequested: false,
    // Task actions and the measure conversion running now: stop() waits for them (at most
    // stopWaitMs), so that none of them reads a database that the stop has closed.
    tasksBusy: 0,
    stopWaitMs: 10000,
    settings: undefined,
    // Items read per statistics pass from each of logs and measures.
    statsReadLimit: 30000,
    // Rows per page of queries and exports (log_queries.js) and of the statistics' reads
    // (bench/log_export_bench.sh: a page is formatted well inside the 50 ms budget of a heap-lock
    // hold).
    pageSize: 500,
    // Rows per purge statement (bench/log_purge_bench.sh).
    purgeChunk: 20000,
    // Milliseconds of script work between two yields of the heap lock in long loops.
    yieldEveryMs: 20,
    loopMs: 500
  };

  // ---- services ------------------------------------------------------------------------------

  // The node manager given by use() (service "nodes"), null without: then node names are their
  // identifiers, the system-log export has no node table and statistics changes add no recent
  // event (the export command runs so).
  var nodeService = null;

  // Takes the services this manager works with: {nodes: the node manager (nodeList, nodeOrder,
  // addRecentEvent)}; a test may give a stand-in.
  function use(services) {
    nodeService = services && services.nodes ? services.nodes : null;
  }

  function nodeManager() {
    return nodeService || undefined;
  }

  // ---- helpers ------------------------------------------------------------------------------

  // The settings read and written: LM.settings when given (tests, the export tool's limit), else
  // the main settings (Config).
  function settings() {
    return LM.settings || Config.settings() || undefined;
  }

  function setting(path, fallback) {
    var s = settings();
    if (!s) return fallback;
    var v = s.get(path);
    return v === undefined ? fallback : v;
  }

  // A yielder: call it in a long loop; it gives the heap lock away once yieldEveryMs passed.
  function yielder() {
    var last = Date.now();
    return function () {
      var now = Date.now();
      if (now - last >= LM.yieldEveryMs) {
        System.sleep(0);
        last = Date.now();
      }
    };
  }

  function localMidnight(date) {
    var d = new Date(date);
    d.setHours(0, 0, 0, 0);
    return d.getTime();
  }

  function nextMidnight(date) {
    var d = new Date(localMidnight(date));
    d.setDate(d.getDate() + 1);
    d.setHours(0, 0, 0, 0);
    return d.getTime();
  }

  // The event object of a stored row (its text read as data), or {}.
  function eventOf(row) {
    var e = typeof row.event == "object" && row.event !== null ? row.event : DB.readSource(row.event);
    return typeof e == "object" && e !== null ? e : {};
  }

  function num(v) {
    var n = Number(v);
    return isFinite(n) ? n : 0;
  }

  function integerList(text) {
    var list;
    try {
      list = typeof text == "string" ? JSON.parse(text) : text;
    } catch (e) {
      error("LogManager", "Invalid identifier list: {0}", String(text).substring(0, 80));
      return [];
    }
    var out = [];
    if (!isArray(list)) return out;
    for (var i = 0; i < list.length; i++) {
      var n = Number(list[i]);
      if (isFinite(n) && Math.floor(n) == n) out.push(n);
    }
    return out;
  }

  function textList(text) {
    var list;
    try {
      list = typeof text == "string" ? JSON.parse(text) : text;
    } catch (e) {
      error("LogManager", "Invalid node list: {0}", String(text).substring(0, 80));
      return [];
    }
    var out = [];
    if (!isArray(list)) return out;
    for (var i = 0; i < list.length; i++) if (list[i] !== null && list[i] !== undefined) out.push(String(list[i]));
    return out;
  }

  // The recent event of every node whose statistics changed in the pass, one per node (a pass
  // counting thousands of entries must not flood the recent-event feed).
  function notifyChangedStats() {
    for (var nodeID in LM.nodeStats) {
      if (!LM.nodeStats[nodeID].notify) continue;
      LM.nodeStats[nodeID].notify = false;
      pushRecentEvent(nodeID);
    }
  }

  function pushRecentEvent(nodeID) {
    var nm = nodeManager();
    if (nm) nm.addRecentEvent({date: Clock.now(), type: TYPE.STATISTICS, level: 0, nodeID: nodeID});
  }

  // ---- start ---------------------------------------------------------------------------------

  var READ_IDS_TASK = "Read Log Identifiers";

  // Start: lastLogID (tried again by READ_IDS_TASK while the table cannot be read), the measure
  // conversion on a pool thread, the tasks and the log manager thread.
  function init() {
    LM.stopRequested = false;
    if (!LM.loadLastLogID()) {
      addTask({name: READ_IDS_TASK, delay: LM.idRetryMs, interval: LM.idRetryMs, action: function () {
        if (LM.loadLastLogID()) LM.taskList.removeTask(READ_IDS_TASK);
      }});
    }
    if (countOldMeasures() > 0 && !ThreadPool.run(whileRunning(function () { LM.convertMeasures(); }), null))
      error("LogManager", "Unable to start the measure conversion");
    addTask({name: "Load Stats", delay: 0, action: LM.loadStatsTask});
    addTask({name: "Purge Log", delay: 120000, interval: 1200000, action: LM.purgeLogs});
    if (!ThreadPool.run(function () { LM.loop(); }, null)) error("LogManager", "Unable to start the log manager thread");
  }

  function idsKnown() {
    return typeof LM.lastLogID == "number" && isFinite(LM.lastLogID);
  }

  // Reads the highest logID of the table (invariant 1a); lastLogID never goes down. Then the
  // held entries are numbered and queued. True once the highest identifier is known; false
  // (logged) while the table cannot be read.
  function loadLastLogID() {
    var rows = DB.query("SELECT MAX(logID) AS id FROM logs;");
    if (rows === false || !rows.length) {
      error("LogManager", "Unable to read the highest log identifier ({0} entries held until it can be read)",
            LM.held.length);
      return idsKnown();
    }
    var id = rows[0].id === null || rows[0].id === undefined ? 0 : Number(rows[0].id);
    if (!isFinite(id)) {
      error("LogManager", "The highest log identifier is not a number: {0}", uneval(String(rows[0].id)).substring(0, 40));
      return idsKnown();
    }
    // Nothing blocks from here on (invariant 1); another thread may have read it meanwhile.
    LM.lastLogID = idsKnown() ? Math.max(LM.lastLogID, id) : id;
    numberHeld();
    return true;
  }

  // Gives the held entries their identifiers and queues them, oldest first (identifiers known).
  function numberHeld() {
    if (LM.heldDropped) {
      error("LogManager", "{0} log entries written before the log identifiers were known were dropped", LM.heldDropped);
      LM.heldDropped = 0;
    }
    var list = LM.held;
    if (!list.length) return;
    LM.held = [];
    for (var i = 0; i < list.length; i++) {
      var h = list[i];
      writeLog(++LM.lastLogID, h.date, h.module, h.type, h.level, h.event);
    }
  }

  // Keeps an entry until the identifiers are known, at most maxHeld of them.
  function hold(date, module, type, level, event) {
    LM.held.push({date: date, module: module, type: type, level: level, event: event});
    if (LM.held.length > LM.maxHeld) {
      LM.held.shift();
      LM.heldDropped++;
    }
  }

  function countOldMeasures() {
    var rows = DB.query("SELECT COUNT(*) AS n FROM logs WHERE type = 1 AND level = 0;");
    return rows && rows.length ? Number(rows[0].n) : 0;
  }

  // The log manager thread: the due tasks every loopMs until stop().
  function loop() {
    LM.running = true;
    try {
      while (!LM.stopRequested) {
        try {
          LM.taskList.runTaskList(Clock.now());
        } catch (e) {
          error("LogManager", "Task list pass failed: {0}", describeError(e));
        }
        System.sleep(LM.loopMs);
      }
    } finally {
      LM.running = false;
    }
  }

  // `fn` counted in tasksBusy while it runs, and not run at all once a stop was requested.
  function whileRunning(fn) {
    return function () {
      if (LM.stopRequested) return undefined;
      LM.tasksBusy++;
      try {
        return fn.apply(this, arguments);
      } finally {
        LM.tasksBusy--;
      }
    };
  }

  function addTask(record) {
    record.action = whileRunning(record.action);
    return LM.taskList.addTask(record);
  }

  // No task starts after this; the ones running are waited for (bounded), since the agent's
  // stop closes the database right after.
  function stop() {
    LM.stopRequested = true;
    LM.taskList.clear();
    var deadline = Date.now() + LM.stopWaitMs;  // real time: a bound on a real wait
    while (LM.tasksBusy > 0 && Date.now() < deadline) System.sleep(10);
    if (LM.tasksBusy > 0) error("LogManager", "Stopping while {0} task(s) still run", LM.tasksBusy);
    // Held entries get a last chance before the database closes (invariant 1a).
    if (LM.held.length && !LM.loadLastLogID())
      error("LogManager", "{0} log entries are lost: the highest log identifier could not be read", LM.held.length);
  }

  // Measures of the earlier storage format (logs of type 1, level 0) moved into measures, 1000
  // at a time, oldest first, with a pause between batches. An entry is deleted only once its
  // measure is queued: a measure that cannot be written (no dictionary number) or a batch that
  // cannot be committed stops the conversion, which the next start takes up again. The number
  // of entries converted.
  function convertMeasures(pauseMs) {
    var total = 0;
    for (;;) {
      var rows = DB.query("SELECT logID, date, module, event FROM logs WHERE type = 1 AND level = 0 ORDER BY logID LIMIT 1000;");
      if (!rows || rows.length == 0) break;
      var taken = 0;
      for (; taken < rows.length; taken++) {
        var e = eventOf(rows[taken]);
        if (e.object === undefined) continue;  // no measure in it: nothing to keep
        if (!writeMeasure(Number(rows[taken].date), rows[taken].module, e.object, e.value)) break;
      }
      var stopped = taken < rows.length;
      if (taken > 0 && !DB.insert("DELETE FROM logs WHERE type = 1 AND level = 0 AND logID <= {0};", rows[taken - 1].logID))
        stopped = true;
      if (!DB.flush()) stopped = true;
      else total += taken;
      if (stopped) {
        error("LogManager", "Measure conversion stopped at entry {0}, taken up again at the next start",
              taken < rows.length ? rows[taken].logID : rows[rows.length - 1].logID);
        break;
      }
      System.sleep(pauseMs === undefined ? 1000 : pauseMs);
    }
    return total;
  }

  // ---- inserting -----------------------------------------------------------------------------

  function isMeasure(type, level) {
    return type == TYPE.ACKNOWLEDGED && level == MEASURE_LEVEL;
  }

  function writeMeasure(date, module, object, value) {
    var node = Dictionnary.getID(module), obj = Dictionnary.getID(object);
    if (node === undefined || obj === undefined) return false;
    return DB.insert("measures", {date: date, nodeNumID: node, objectID: obj, value: value});
  }

  // Queues an entry (invariant 1: nothing here blocks). The new identifier, -1 for a measure,
  // or 0 when the entry has no identifier yet (held, invariant 1a) or was refused (logged).
  function insertLog(date, module, type, level, event) {
    if (isMeasure(type, level)) {
      var e = event || {};
      writeMeasure(date, module, e.object, e.value);
      return -1;
    }
    if (!idsKnown()) {
      hold(date, module, type, level, event);
      return 0;
    }
    if (LM.held.length) numberHeld();
    var id = ++LM.lastLogID;
    if (!DB.insert("logs", {logID: id, date: date, module: module, type: type, level: level, event: event})) return 0;
    return id;
  }

  // Writes an entry with a given identifier (statistics rewritten in place).
  function writeLog(logID, date, module, type, level, event) {
    return DB.insert("logs", {logID: logID, date: date, module: module, type: type, level: level, event: event});
  }

  // The next identifier; throws while the highest one is unknown (invariant 1a).
  function newLogID() {
    if (!idsKnown()) throw new Error("Log identifiers are not known yet: the highest one could not be read");
    if (LM.held.length) numberHeld();
    return ++LM.lastLogID;
  }

  // ---- acknowledging -------------------------------------------------------------------------

  function ackLogs(params) {
    params = params || {};
    if (params.logIDList !== undefined) {
      var ids = integerList(params.logIDList);
      if (ids.length) DB.query("UPDATE logs SET type = 1 WHERE type = 0 AND logID IN ({0});", ids);
    } else if (params.nodeIDList !== undefined) {
      var nodes = textList(params.nodeIDList);
      if (nodes.length) DB.query("UPDATE logs SET type = 1 WHERE type = 0 AND module IN ({0});", nodes);
    }
  }

  function ackAllLogs() {
    DB.query("UPDATE logs SET type = 1 WHERE type = 0 AND level > 0;");
  }

  // ---- purges --------------------------------------------------------------------------------

  // The {maxTime, maxCount} of a class, converting the older form (the class holding the time
  // itself) and writing defaults into the settings; sets state.changed when it wrote.
  function purgeSettings(name, state) {
    var s = settings(), base = "logManager.purge.";
    var dflt = s ? s.get(base + "default") : undefined;
    if (typeof dflt != "object" || dflt === null) dflt = PURGE_DEFAULT;
    var fallback = {maxTime: num(dflt.maxTime) || PURGE_DEFAULT.maxTime, maxCount: num(dflt.maxCount) || PURGE_DEFAULT.maxCount};
    if (!s) return fallback;
    var v = s.get(base + name);
    if (typeof v == "number" || (typeof v == "string" && v !== "" && isFinite(Number(v)))) {
      v = {maxTime: Number(v), maxCount: fallback.maxCount};
      s.set(base + name, v);
      state.changed = true;
    } else if (typeof v != "object" || v === null) {
      v = {maxTime: fallback.maxTime, maxCount: fallback.maxCount};
      s.set(base + name, v);
      state.changed = true;
    }
    var out = {maxTime: Number(v.maxTime), maxCount: Number(v.maxCount)};
    if (!isFinite(out.maxTime) || out.maxTime <= 0) out.maxTime = fallback.maxTime;
    if (!isFinite(out.maxCount) || out.maxCount < 0) out.maxCount = fallback.maxCount;
    return out;
  }

  // Deletes the `surplus` oldest entries of a class in chunks; false when a statement failed.
  function deleteOldest(cls, surplus) {
    var key = cls.table == "logs" ? "logID" : "rowid";
    while (surplus > 0) {
      var n = Math.min(surplus, LM.purgeChunk);
      var r = DB.query("DELETE FROM " + cls.table + " WHERE " + key + " IN (SELECT " + key + " FROM " + cls.table +
                       " WHERE " + cls.where + " ORDER BY date LIMIT {0});", n);
      if (r === false) return false;
      surplus -= n;
      System.sleep(0);
    }
    return true;
  }

  // Automatic purge: age, then count, per class; a failed statement is logged (by DB) and the
  // others still run; the next pass retries.
  function purgeLogs() {
    var state = {changed: false}, now = Clock.now(), limits = [], failed = 0, i;
    for (i = 0; i < PURGE_CLASSES.length; i++) limits.push(purgeSettings(PURGE_CLASSES[i].name, state));
    for (i = 0; i < PURGE_CLASSES.length; i++) {
      var cls = PURGE_CLASSES[i];
      if (DB.query("DELETE FROM " + cls.table + " WHERE " + cls.where + " AND date < {0};", now - limits[i].maxTime) === false)
        failed++;
    }
    DB.flush();
    for (i = 0; i < PURGE_CLASSES.length; i++) {
      var c = PURGE_CLASSES[i];
      var rows = DB.query("SELECT COUNT(*) AS n FROM " + c.table + " WHERE " + c.where + ";");
      if (rows === false) {
        failed++;
        continue;
      }
      var surplus = Number(rows[0].n) - limits[i].maxCount;
      if (surplus > 0 && !deleteOldest(c, surplus)) failed++;
    }
    if (state.changed && settings()) settings().save();
    if (failed) error("LogManager", "Purge: {0} statements failed; retried at the next purge", failed);
    return failed == 0;
  }

  // Deletes every log entry and measure older than `date`, then compacts the file.
  function purgeLogsManual(date) {
    var d = DB.formatNumber(date);
    // The "GlobalStats" entry stays: without it the statistics would count everything again.
    var ok = DB.query("DELETE FROM logs WHERE date < {0} AND module <> 'GlobalStats';", Number(d)) !== false;
    ok = DB.query("DELETE FROM measures WHERE date < {0};", Number(d)) !== false && ok;
    DB.flush();
    ok = DB.query("VACUUM;") !== false && ok;
    return ok;
  }

  function purgeSystemLogs() {
    return DB.query("DELETE FROM logs WHERE type = 4;") !== false;
  }

  // ---- statistics ----------------------------------------------------------------------------

  // "Load Stats": the index on dates that the queries of this file page by (made once, on an
  // existing database possibly a long step, hence here on the log manager's own thread), then
  // loadStats; a failure is logged and the task tried again a minute later.
  function loadStatsTask() {
    DB.query("CREATE INDEX IF NOT EXISTS logs_date ON logs (date);");
    try {
      loadStats();
    } catch (e) {
      error("LogManager", "Unable to load the statistics, tried again in a minute: {0}", describeError(e));
      addTask({name: "Load Stats", delay: 60000, action: LM.loadStatsTask});
    }
  }

  // "Treat Nodes Stats": a pass; a failure half-way (a read refused by a locked or broken
  // database) is logged, what was counted stays counted in memory and is saved by the next
  // pass, which goes on from lastDate (invariant 2: the database only ever holds statistics
  // with the lastDate they were counted to).
  function treatNodesStatsTask() {
    try {
      return treatNodesStats();
    } catch (e) {
      error("LogManager", "Statistics pass failed, taken up again at the next pass: {0}", describeError(e));
      return 0;
    }
  }

  function loadStats() {
    if (!idsKnown()) throw new Error("Log identifiers are not known yet: the highest one could not be read");
    var rows = DB.query("SELECT logID, date FROM logs WHERE type = 2 AND module = 'GlobalStats' ORDER BY date DESC LIMIT 1;");
    if (rows === false) throw new Error("Unable to read the statistics state");
    if (rows.length) {
      LM.lastDate = Number(rows[0].date);
      LM.lastDateLogID = Number(rows[0].logID);
    } else {
      LM.lastDate = 0;
      LM.lastDateLogID = newLogID();
    }
    LM.nodeStats = Object.create(null);
    var latest = DB.query("SELECT l.logID AS logID, l.date AS date, l.module AS module, l.event AS event FROM logs l " +
                          "JOIN (SELECT module, MAX(date) AS d FROM logs WHERE type = 2 AND module <> 'GlobalStats' " +
                          "GROUP BY module) m ON l.module = m.module AND l.date = m.d WHERE l.type = 2 ORDER BY l.logID;");
    if (latest === false) throw new Error("Unable to read the node statistics");
    for (var i = 0; i < latest.length; i++) {
      putOwn(LM.nodeStats, latest[i].module, {logID: Number(latest[i].logID), date: Number(latest[i].date),
                                              stats: eventOf(latest[i]), change: false});
    }
    LM.statsLoaded = true;
    // The period of the passes: the setting logManager.stats.interval (ms), a minute without it.
    var every = Number(setting("logManager.stats.interval", 60000));
    if (!isFinite(every) || every < 100) every = 60000;
    addTask({name: "Treat Nodes Stats", delay: 0, interval: every, action: LM.treatNodesStatsTask});
  }

  function statsOf(nodeID) {
    if (!has.call(LM.nodeStats, nodeID)) putOwn(LM.nodeStats, nodeID, {logID: 0, date: 0, stats: {}, change: false});
    return LM.nodeStats[nodeID];
  }

  function add(map, key, n) {
    map[key] = num(map[key]) + n;
  }

  // Counts one item on a node's statistics map.
  function computeStats(date, nodeID, object, value, level) {
    var ns = statsOf(nodeID), s = ns.stats, changed = false;
    level = Number(level);
    if (level >= 1) {
      add(s, "Stats.AlarmCount." + level, 1);
      changed = true;
    }
    if (level > 1) {
      add(s, S("Stats.{0}/{1}", object, value), 1);
      changed = true;
    }
    if (object == AC_PRESENT) {
      if (Number(value) == 0) {
        s["Data.PowerLostDate"] = date;
        changed = true;
      } else if (s["Data.PowerLostDate"] !== undefined) {
        add(s, "Stats.PowerLostTime", Math.round((date - num(s["Data.PowerLostDate"])) / 1000));
        delete s["Data.PowerLostDate"];
        changed = true;
      }
    }
    if (s["Data.ActivePowerMeasureDate"] !== undefined && date > s["Data.ActivePowerMeasureDate"]) {
      var elapsed = date - s["Data.ActivePowerMeasureDate"];
      add(s, "Data.ActiveConsumptionTime", elapsed);
      add(s, "Stats.ActiveConsumption", elapsed / 1000 * num(s["Data.ActivePowerMeasure"]));
      s["Stats.AverageActivePower"] = s["Data.ActiveConsumptionTime"] > 0 ?
          Math.round(1000 * s["Stats.ActiveConsumption"] / s["Data.ActiveConsumptionTime"]) : 0;
      changed = true;
    }
    // Energy is counted up to the later date only: an item written after a pass already counted
    // up to "now" must not count that stretch again.
    if (!(s["Data.ActivePowerMeasureDate"] > date)) s["Data.ActivePowerMeasureDate"] = date;
    if (object == ACTIVE_POWER) s["Data.ActivePowerMeasure"] = num(value);
    if (changed) {
      ns.change = true;
      ns.notify = true;
    }
  }

  // Saves every changed node's statistics with `date` and, in the same stretch (invariant 2),
  // the "GlobalStats" entry with lastDate.
  function saveNodesStats(date) {
    for (var nodeID in LM.nodeStats) {
      var ns = LM.nodeStats[nodeID];
      if (!ns.change) continue;
      if (!ns.logID || localMidnight(date) > localMidnight(ns.date)) ns.logID = newLogID();
      ns.date = date;
      writeLog(ns.logID, date, nodeID, TYPE.STATISTICS, 0, ns.stats);
      ns.change = false;
    }
    writeLog(LM.lastDateLogID, LM.lastDate, GLOBAL_STATS, TYPE.STATISTICS, 0, {});
  }

  // Closes the days from the day of `fromDate` up to the day before that of `toDate`, calling
  // `yieldNow` after each: an item dated long ago (logged while the clock read 1970) leaves thousands
  // of days to close. False when a stop came first: each day closed was saved with its
  // lastDate (invariant 2), so the next pass goes on from there.
  function closeDays(fromDate, toDate, yieldNow) {
    var day = localMidnight(fromDate), target = localMidnight(toDate);
    while (day < target) {
      if (LM.stopRequested) return false;
      var midnight = nextMidnight(day), nodeID;
      for (nodeID in LM.nodeStats) {
        computeStats(midnight, nodeID, "", "", 0);
        var s = LM.nodeStats[nodeID].stats;
        // An AC loss going on counts up to midnight in the day closed, and on from midnight.
        if (s["Data.PowerLostDate"] !== undefined) {
          add(s, "Stats.PowerLostTime", Math.round((midnight - num(s["Data.PowerLostDate"])) / 1000));
          s["Data.PowerLostDate"] = midnight;
        }
      }
      if (LM.lastDate < midnight - 1) LM.lastDate = midnight - 1;
      saveNodesStats(midnight - 1);
      for (nodeID in LM.nodeStats) {
        var old = LM.nodeStats[nodeID].stats, fresh = {}, any = false;
        for (var k in old) {
          any = true;
          if (k.indexOf("Data.") == 0) fresh[k] = old[k];
        }
        if (any) {
          fresh["Data.ActivePowerMeasureDate"] = midnight;
          fresh["Data.ActiveConsumptionTime"] = 0;
        }
        LM.nodeStats[nodeID] = {logID: 0, date: midnight, stats: fresh, change: true};
      }
      day = midnight;
      yieldNow();
    }
    return true;
  }

  // A date read from the database (decimal text) as a number: the engine converts texts of more
  // than ten digits slowly, so a long one is converted in two parts.
  function dateNumber(v) {
    if (typeof v == "number") return v;
    var text = "" + v, n = text.length;
    if (n > 9 && n < 16 && text.charCodeAt(0) !== 45 && text.indexOf(".") < 0 && text.indexOf("e") < 0)
      return Number(text.substring(0, n - 6)) * 1000000 + Number(text.substring(n - 6));
    return Number(text);
  }

  // A cursor over the entries to count of one table, oldest first, at most `limit` of them
  // read page by page; once the limit is reached at date C (cutDate) it reads on only the
  // entries dated C (invariant 3). reads: {page(last, size), complete(cutDate, last, size)}, each
  // returning rows (with `date`) or false. peek() gives {row, date (a number)} or null.
  function countCursor(reads, limit) {
    var rows = [], pos = 0, read = 0, last = null, exhausted = false, c = {cutDate: Infinity};
    c.peek = function () {
      while (pos >= rows.length) {
        if (exhausted) return null;
        var size = LM.pageSize, completing = c.cutDate < Infinity;
        if (!completing) size = Math.min(size, limit - read);
        if (size <= 0) {
          exhausted = true;  // no bound left (a limit of 0): nothing more is read
          continue;
        }
        var got = completing ? reads.complete(c.cutDate, last, size) : reads.page(last, size);
        if (got === false) throw new Error("Unable to read the entries to count");
        rows = [];
        pos = 0;
        read += got.length;
        for (var i = 0; i < got.length; i++) rows.push({row: got[i], date: dateNumber(got[i].date)});
        if (got.length) last = rows[rows.length - 1];
        got = null;
        if (rows.length < size) exhausted = true;
        if (!completing && read >= limit) {
          c.cutDate = last ? last.date : Infinity;
          exhausted = false;
        }
        if (rows.length) System.sleep(0);
      }
      return rows[pos];
    };
    c.next = function () {
      pos++;
    };
    return c;
  }

  function logCursor() {
    return countCursor({
      page: function (last, size) {
        return DB.query("SELECT logID, date, module, level, event FROM logs WHERE type IN (0, 1) AND date > {0} AND " +
                        "date >= {1} AND (date > {1} OR logID > {2}) ORDER BY date, logID LIMIT {3};", LM.lastDate,
                        last ? last.date : LM.lastDate, last ? Number(last.row.logID) : -1, size);
      },
      complete: function (cutDate, last, size) {
        return DB.query("SELECT logID, date, module, level, event FROM logs WHERE type IN (0, 1) AND date = {0} AND " +
                        "logID > {1} ORDER BY logID LIMIT {2};", cutDate, last && last.date == cutDate ? Number(last.row.logID) : -1, size);
      }
    }, LM.statsReadLimit);
  }

  function measureCursor() {
    return countCursor({
      page: function (last, size) {
        return DB.query("SELECT date, nodeNumID, objectID, value FROM measures WHERE date > {0} AND date >= {1} AND " +
                        "(date, nodeNumID, objectID) > ({1}, {2}, {3}) ORDER BY date, nodeNumID, objectID LIMIT {4};",
                        LM.lastDate, last ? last.date : LM.lastDate, last ? Number(last.row.nodeNumID) : -1,
                        last ? Number(last.row.objectID) : -1, size);
      },
      complete: function (cutDate, last, size) {
        var at = last && last.date == cutDate;
        return DB.query("SELECT date, nodeNumID, objectID, value FROM measures WHERE date = {0} AND " +
                        "(nodeNumID, objectID) > ({1}, {2}) ORDER BY nodeNumID, objectID LIMIT {3};", cutDate,
                        at ? Number(last.row.nodeNumID) : -1, at ? Number(last.row.objectID) : -1, size);
      }
    }, LM.statsReadLimit);
  }

  // One statistics pass: the entries after lastDate, merged in date order from the two cursors
  // (a measure goes first only when strictly older), counted up to the cut-off date
  // (invariant 3). The number of entries counted.
  function treatNodesStats() {
    var now = Clock.now(), logs = logCursor(), measures = measureCursor(), yieldNow = yielder(), count = 0;
    var dayEnd = LM.lastDate ? nextMidnight(LM.lastDate) : Infinity, cutoff = Infinity;
    for (;;) {
      var l = logs.peek(), m = measures.peek();
      cutoff = Math.min(logs.cutDate, measures.cutDate);
      var takeMeasure = m && (!l || m.date < l.date), item = takeMeasure ? m : l;
      if (!item || item.date > cutoff) break;
      var row = item.row, date = item.date;
      (takeMeasure ? measures : logs).next();
      count++;
      var node, object, value, level;
      if (takeMeasure) {
        node = Dictionnary.getName(row.nodeNumID);
        object = Dictionnary.getName(row.objectID);
        value = row.value;
        level = 0;
      } else {
        var e = eventOf(row);
        node = row.module;
        object = e.object;
        value = e.value;
        level = Number(row.level);
      }
      if (node === undefined || node === null) continue;
      statsOf(node);
      if (LM.lastDate != 0 && date >= dayEnd) {
        if (!closeDays(LM.lastDate, date, yieldNow)) return count;
        dayEnd = nextMidnight(date);
      }
      computeStats(date, node, object, value, level);
      if (date > LM.lastDate) {
        if (LM.lastDate == 0) dayEnd = nextMidnight(date);
        LM.lastDate = date;
      }
      yieldNow();
    }
    if (cutoff == Infinity) {
      // Caught up: the days up to today are closed (everything dated before today was read,
      // so counting goes on from today's midnight), and energy is brought up to now.
      if (LM.lastDate != 0 && localMidnight(now) > localMidnight(LM.lastDate)) {
        if (!closeDays(LM.lastDate, now, yieldNow)) return count;
        LM.lastDate = localMidnight(now);
      }
      for (var nodeID in LM.nodeStats) computeStats(now, nodeID, "", "", 0);
    }
    saveNodesStats(LM.lastDate);
    notifyChangedStats();
    return count;
  }

  LM.use = use;
  LM.init = init;
  LM.loop = loop;
  LM.stop = stop;
  LM.whileRunning = whileRunning;
  LM.convertMeasures = convertMeasures;
  LM.insertLog = insertLog;
  LM.loadLastLogID = loadLastLogID;
  LM.isMeasure = isMeasure;
  LM.ackLogs = ackLogs;
  LM.ackAllLogs = ackAllLogs;
  LM.purgeLogs = purgeLogs;
  LM.purgeLogsManual = purgeLogsManual;
  LM.purgeSystemLogs = purgeSystemLogs;
  LM.loadStats = loadStats;
  LM.loadStatsTask = loadStatsTask;
  LM.treatNodesStatsTask = treatNodesStatsTask;
  LM.treatNodesStats = treatNodesStats;
  LM.computeStats = computeStats;
  LM.saveNodesStats = saveNodesStats;
  LM.PURGE_CLASSES = PURGE_CLASSES;

  // The read side (log_queries.js), with the helpers both sides use.
  LogQueries.install(LM, {setting: setting, yielder: yielder, nextMidnight: nextMidnight, eventOf: eventOf, num: num,
                          add: add, textList: textList, nodeManager: nodeManager});
  return LM;
})();
