// log_manager.js: LogManager, the owner of everything the agent records in its database: power
// events of nodes (logs, types 0 and 1), measures (measures table, through the dictionary),
// daily statistics per node (type 2), pending delayed actions (type 3) and system events
// (type 4). It numbers and queues entries, acknowledges events, purges by age and count,
// computes the daily statistics on its own thread, and answers the queries and CSV exports of
// the web interface. Needs DB and Dictionnary (scripts/libs/db.js, dictionnary.js), the labels
// (scripts/libs/labels.js) and TaskScheduler; NodeManager reaches it through its "log" and
// "start" hooks (scripts/run.js, RUN_PARTS).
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
//  4. Queries and exports read in pages of at most pageSize rows and give the heap lock away
//     between pages, so no export holds it for long whatever the table size; an export with a
//     sink never holds more than one page of text.
//  5. The "GlobalStats" entry and pending delayed actions (type 3) are never purged
//     automatically.
//  6. No cell of an export can be read as a formula by a spreadsheet: a text cell beginning
//     with =, +, -, @, a tab or a carriage return is written with a single quote in front
//     (inside its quoted field); a cell that is a plain decimal number ("-1", "-12.5", "+3",
//     "-2e-3") is data and is written as it is.
//  7. An event or system-log export cut by its row limit keeps the newest rows (by date, then
//     logID), written in the query's order, and tells its caller so (info.cut).
include("scripts/libs/utils.js");
include("scripts/libs/json.js");
include("scripts/libs/core/thread.js");
include("scripts/libs/task_scheduler.js");
include("scripts/libs/db.js");
include("scripts/libs/dictionnary.js");
include("scripts/libs/labels.js");

var LogManager = (function () {
  var has = Object.prototype.hasOwnProperty;

  // Types of log entries, and what their levels mean.
  var TYPE = {EVENT: 0, ACKNOWLEDGED: 1, STATISTICS: 2, DELAYED_ACTION: 3, SYSTEM: 4};
  var MEASURE_LEVEL = 0;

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

  // Columns of logs a query may sort or filter by.
  var LOG_COLUMNS = ["logID", "date", "module", "type", "level", "event"];
  var OPERATORS = ["=", "<", ">", "<=", ">=", "!=", "<>"];

  // Export rows of the statistics: key, label key, how the value is written.
  var STAT_EXPORT_ROWS = [
    ["Stats.ActiveConsumption", "/Stats/ActiveConsumption", "energy", "kW.h"],
    ["Stats.AverageActivePower", "/Stats/AverageActivePower", "power", "W"],
    ["Stats.ApparentConsumption", "/Stats/ApparentConsumption", "energy", "kVA.h"],
    ["Stats.AverageApparentPower", "/Stats/AverageApparentPower", "power", "VA"],
    ["Stats.UPS.PowerSummary.PresentStatus.ACPresent/0", "/Stats/ACLost", "count"],
    ["Stats.PowerLostTime", "/Stats/PowerLostTime", "duration"],
    ["Stats.UPS.PowerSummary.PresentStatus.NeedReplacement/1", "/Event/UPS.PowerSummary.PresentStatus.NeedReplacement/1", "count"],
    ["Stats.UPS.PowerSummary.PresentStatus.InternalFailure/1", "/Event/UPS.PowerSummary.PresentStatus.InternalFailure/1", "count"],
    ["Stats.UPS.PowerSummary.PresentStatus.Overload/1", "/Event/UPS.PowerSummary.PresentStatus.Overload/1", "count"],
    ["Stats.UPS.PowerSummary.PresentStatus.Good/0", "/Event/UPS.PowerSummary.PresentStatus.Good/0", "count"],
    ["Stats.System.CommunicationLost/1", "/Stats/CommLost", "count"]
  ];

  var STAT_VALUE_WRITERS = {
    energy: function (v, unit) {
      return S("{0} {1}", Math.round(v / 3600000 * 100) / 100, unit);
    },
    power: function (v, unit) {
      return v > 1000 ? S("{0} {1}", (v / 1000).toFixed(3), "k" + unit) : S("{0} {1}", v, unit);
    },
    count: function (v) {
      return String(v);
    },
    duration: function (v) {
      return typeof v != "number" || !isFinite(v) || v < 0 ? "" : L10N.time(v);
    }
  };

  var BOM = "\xEF\xBB\xBF";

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
    exporting: false,
    engLabels: undefined,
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
    // Rows per page of queries and exports (bench/log_export_bench.sh: a page is formatted well
    // inside the 50 ms budget of a heap-lock hold).
    pageSize: 500,
    // Rows per purge statement (bench/log_purge_bench.sh).
    purgeChunk: 20000,
    // Milliseconds of script work between two yields of the heap lock in long loops.
    yieldEveryMs: 20,
    loopMs: 500
  };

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

  // "000" to "999", and their last two digits: the padded fields of a date without building a
  // string per field.
  var DIGITS3 = [], DIGITS2 = [];
  for (var d3 = 0; d3 < 1000; d3++) DIGITS3.push((d3 < 10 ? "00" : d3 < 100 ? "0" : "") + d3);
  for (var d2 = 0; d2 < 100; d2++) DIGITS2.push(DIGITS3[d2].substring(1));

  // The time-zone offset (ms) of the last quarter hour looked up (clocks change on a quarter hour
  // in every zone): exports run through dates in order, and each time-zone lookup of the engine
  // costs more than the rest of a row.
  var zoneQuarter = NaN, zoneOffset = 0;

  // "YYYY/MM/DD-HH:MM:SS.mmm" in local time.
  function formatDate(date) {
    var t = Number(date);
    if (!isFinite(t)) return "";
    var quarter = Math.floor(t / 900000);
    if (quarter !== zoneQuarter) {
      var d = new Date(t);
      if (isNaN(d.getTime())) return "";
      zoneOffset = d.getTimezoneOffset() * 60000;
      zoneQuarter = quarter;
    }
    var local = t - zoneOffset, days = Math.floor(local / 86400000), inDay = local - days * 86400000;
    if (days !== dayNumber) {
      dayNumber = days;
      dayText = civilDay(days);
    }
    return dayText + DIGITS2[(inDay / 3600000) | 0] + ":" + DIGITS2[((inDay / 60000) | 0) % 60] + ":" +
           DIGITS2[((inDay / 1000) | 0) % 60] + "." + DIGITS3[inDay % 1000];
  }

  // The last local day formatted ("YYYY/MM/DD-"): exports run through dates in order.
  var dayNumber = NaN, dayText = "";

  // "YYYY/MM/DD-" of a day counted from 1970-01-01 (H. Hinnant's days_from_civil inverse, as
  // L10N.format).
  function civilDay(days) {
    var z = days + 719468, era = Math.floor(z / 146097), doe = z - era * 146097;
    var yoe = Math.floor((doe - Math.floor(doe / 1460) + Math.floor(doe / 36524) - Math.floor(doe / 146096)) / 365);
    var doy = doe - (365 * yoe + Math.floor(yoe / 4) - Math.floor(yoe / 100)), mp = Math.floor((5 * doy + 2) / 153);
    var day = doy - Math.floor((153 * mp + 2) / 5) + 1, month = mp < 10 ? mp + 3 : mp - 9;
    var year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return year + "/" + DIGITS2[month] + "/" + DIGITS2[day] + "-";
  }

  // The column `fdate` of an export query: the entry's date formatted by the database in the
  // local time of the process, as formatDate gives it (the export test compares both), for the
  // years 1971 to 2037; outside them the database takes the zone rules of another year, so the
  // column is null there and formatDate is used (dateText).
  var LOCAL_DATE = "CASE WHEN date >= 31536000000 AND date < 2145916800000 THEN " +
                   "strftime('%Y/%m/%d-%H:%M:%f', date / 1000.0, 'unixepoch', 'localtime') END AS fdate";

  function dateText(r) {
    return typeof r.fdate == "string" ? r.fdate : formatDate(r.date);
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

  function nodeName(nodeID) {
    var nm = typeof NodeManager == "object" && NodeManager ? NodeManager : undefined;
    var node = nm && nm.nodeList ? nm.nodeList[nodeID] : undefined;
    var name = node && node.status ? node.status["System.Name"] : undefined;
    return name === undefined || name === null || name === "" ? nodeID : name;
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
    var nm = typeof NodeManager == "object" && NodeManager ? NodeManager : undefined;
    if (nm && isArray(nm.eventList)) nm.eventList.push({date: Clock.now(), type: TYPE.STATISTICS, level: 0, nodeID: nodeID});
  }

  // Reads a query page after page (invariant 4): the template `sql` (or sql(lastRow), for a
  // first page that differs) gets args + keyArgs(lastRow) + [page size], lastRow being the last
  // row of the page before (null for the first page). Templates put the keyset condition after
  // a range on the key's first column, so that each page starts from the index. Each row goes
  // to onRow, which may return false to stop. The heap lock is given away between pages and
  // every yieldEveryMs of row work. The count of rows read, -1 on a failed query.
  function readPages(sql, args, keyArgs, onRow, maxRows) {
    var last = null, read = 0, yieldNow = yielder();
    for (;;) {
      var size = LM.pageSize;
      if (maxRows !== undefined && maxRows >= 0) size = Math.min(size, maxRows - read);
      if (size <= 0) return read;
      var text = typeof sql == "function" ? sql(last) : sql;
      var rows = DB.query.apply(null, [text].concat(args, keyArgs(last), [size]));
      if (rows === false) return -1;
      for (var i = 0; i < rows.length; i++) {
        read++;
        if (onRow(rows[i]) === false) return read;
        yieldNow();
      }
      if (rows.length < size) return read;
      last = rows[rows.length - 1];
      rows = null;
      System.sleep(0);
    }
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
  // entries dated C (invariant 3). spec: {page(last, size), complete(cutDate, last, size)}, each
  // returning rows (with `date`) or false. peek() gives {row, date (a number)} or null.
  function countCursor(spec, limit) {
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
        var got = completing ? spec.complete(c.cutDate, last, size) : spec.page(last, size);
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

  // ---- statistics query ----------------------------------------------------------------------

  function getNodesStats(nodeIDList, from, to, mode) {
    to = Number(to);
    from = Number(from);
    if (!(to > 0)) to = nextMidnight(Clock.now()) - 1;
    if (!(from > 0)) from = to - 365 * DAY_MS + 1;
    var nodes = isArray(nodeIDList) ? nodeIDList : textList(nodeIDList);
    if (mode != "calendar" && mode != "sum") return [];
    var byDate = [], index = Object.create(null), count = 0;
    if (nodes.length) {
      readPages("SELECT logID, date, event FROM logs WHERE type = 2 AND module IN ({0}) AND date >= {1} AND date <= {2} " +
                "AND date >= {3} AND (date > {3} OR logID > {4}) ORDER BY date, logID LIMIT {5};", [nodes, from, to],
                function (r) { return r ? [Number(r.date), Number(r.logID)] : [from - 1, -1]; },
                function (r) {
                  var d = Number(r.date), e = eventOf(r), entry = index[d];
                  if (!entry) {
                    entry = index[d] = {date: d, fdate: formatDate(d), stats: {}};
                    byDate.push(entry);
                  }
                  count++;
                  for (var k in e) if (k.indexOf("Stats.") >= 0) add(entry.stats, k, num(e[k]));
                });
    }
    if (mode == "calendar") return byDate;
    if (!byDate.length) return [{}];
    var sum = {};
    for (var i = 0; i < byDate.length; i++) for (var k in byDate[i].stats) add(sum, k, byDate[i].stats[k]);
    if (sum["Stats.AverageActivePower"] !== undefined) sum["Stats.AverageActivePower"] /= byDate.length;
    return [{stats: sum}];
  }

  // ---- event queries -------------------------------------------------------------------------

  // The WHERE text of a query; every value goes into `args` and the text holds only its
  // placeholder, so no value is ever read as SQL. Throws on an invalid filter.
  function conditions(query, defaults, args) {
    var parts = [];
    var where = query.where !== undefined ? query.where : defaults;
    if (where !== undefined && !isArray(where)) where = [where];
    for (var i = 0; where && i < where.length; i++) parts.push(condition(where[i], args));
    if (query.showAck === "false") parts.push("type = 0");
    else if (query.showAck === "true") parts.push("type IN (0, 1)");
    var nodes = query.nodeList;
    if (typeof nodes == "string") nodes = textList(nodes);
    if (isArray(nodes) && nodes.length) {
      args.push(nodes);
      parts.push("module IN ({" + (args.length - 1) + "})");
    }
    // The newest rows of a cut export (exportRows): from this row on, in date and logID order.
    var from = query.newestFrom;
    if (from) {
      args.push(from.logID === null || from.logID === undefined ? "" : from.logID);
      if (from.date === null || from.date === undefined) {
        parts.push("(date IS NOT NULL OR logID >= '{" + (args.length - 1) + "}')");
      } else {
        args.push(from.date);
        parts.push("(date > '{" + (args.length - 1) + "}' OR (date = '{" + (args.length - 1) + "}' AND logID >= '{" +
                   (args.length - 2) + "}'))");
      }
    }
    var filters = query.filterList;
    if (typeof filters == "string") filters = JSON.parse(filters);
    for (var f = 0; isArray(filters) && f < filters.length; f++) {
      var flt = filters[f] || {};
      if (flt.object == "Log.Status") parts.push(condition({column: "level", op: flt.op, value: flt.value}, args));
      else if (flt.object == "ack")
        parts.push(condition({column: "type", op: "=", value: flt.value === "" || flt.value === undefined ? 0 : flt.value}, args));
    }
    return parts.length ? " WHERE " + parts.join(" AND ") : " WHERE 1 = 1";
  }

  // One condition {column, op, value}: a column of logs, an operator made of = < > ! only, the
  // value as an SQL string literal.
  function condition(c, args) {
    if (typeof c != "object" || c === null || LOG_COLUMNS.indexOf(c.column) < 0)
      throw new Error("Invalid query condition " + dump(c));
    var op = String(c.op === undefined ? "=" : c.op);
    if (op == "==") op = "=";
    op = op.replace(/[^=<>!]/g, "");
    if (OPERATORS.indexOf(op) < 0) throw new Error("Invalid query operator " + dump(c.op));
    args.push(c.value === undefined || c.value === null ? "" : c.value);
    return c.column + " " + op + " '{" + (args.length - 1) + "}'";
  }

  function sortOf(query) {
    var sort = LOG_COLUMNS.indexOf(query.sort) >= 0 ? query.sort : "date";
    var dir = String(query.dir).toUpperCase();
    if (dir != "ASC" && dir != "DESC") {
      sort = "date";
      dir = "DESC";
    }
    return {column: sort, dir: dir};
  }

  // Calls onRow for every row of a query in order (paged by keyset on the sort column and
  // logID; the first page skips `start` rows); stops after `limit` rows (-1: all). The count
  // of rows read, -1 on error.
  function forEachLogRow(query, defaults, columns, onRow, limit) {
    var args = [], where = conditions(query, defaults, args), sort = sortOf(query), n = args.length;
    var cmp = sort.dir == "ASC" ? ">" : "<", col = sort.column;
    var start = Math.max(0, Math.floor(num(query.start)));
    if ((", " + columns + ",").indexOf(", " + col + ",") < 0) columns += ", " + col;
    var head = "SELECT " + columns + " FROM logs" + where;
    var tail = " ORDER BY " + col + " " + sort.dir + ", logID " + sort.dir + " LIMIT {" + (n + 3) + "}";
    var first = head + tail + " OFFSET {" + (n + 2) + "};";
    var next = head + " AND " + col + " " + cmp + "= '{" + n + "}' AND (" + col + " " + cmp + " '{" + n + "}' OR logID " +
               cmp + " {" + (n + 1) + "})" + tail + ";";
    return readPages(function (last) { return last ? next : first; }, args, function (r) {
      return r ? [r[col] === null || r[col] === undefined ? "" : r[col], Number(r.logID), 0] : ["", 0, start];
    }, onRow, limit);
  }

  function countRows(query, defaults) {
    var args = [], where = conditions(query, defaults, args);
    var rows = DB.query.apply(null, ["SELECT COUNT(*) AS number FROM logs" + where + ";"].concat(args));
    return rows === false ? [{number: 0}] : rows;
  }

  function queryEventList(query, defaults) {
    query = query || {};
    var rows = [];
    try {
      var limit = query.limit === undefined ? -1 : Math.floor(num(query.limit));
      var count = countRows(query, defaults);
      forEachLogRow(query, defaults, "logID, date, module, type, level, event", function (r) { rows.push(r); }, limit);
      return [count, rows];
    } catch (e) {
      error("LogManager", "Event query refused: {0}", describeError(e));
      return [[{number: 0}], []];
    }
  }

  function getEventList(query) {
    var r = queryEventList(query, [{column: "level", op: ">", value: 0}]), out = [];
    for (var i = 0; i < r[1].length; i++) {
      var row = r[1][i], e = eventOf(row);
      out.push({logID: Number(row.logID), nodeID: row.module, name: nodeName(row.module), date: Number(row.date),
                type: Number(row.type), level: Number(row.level), object: e.object, value: e.value, ack: Number(row.type)});
    }
    return [r[0], out];
  }

  function getSystemEventList(query) {
    var r = queryEventList(query, [{column: "type", op: "=", value: TYPE.SYSTEM}]), out = [];
    for (var i = 0; i < r[1].length; i++) {
      var row = r[1][i];
      out.push({logID: Number(row.logID), module: row.module, date: Number(row.date), type: Number(row.type),
                level: Number(row.level), event: eventOf(row)});
    }
    return [r[0], out];
  }

  function getEvent(logID) {
    var rows = DB.query("SELECT * FROM logs WHERE logID = {0};", Number(DB.formatNumber(logID)));
    return rows && rows.length ? rows[0] : false;
  }

  // ---- node data for graphs ------------------------------------------------------------------

  function getNodeMeasures(nodeID, objectList, from, to) {
    var out = {}, node = Dictionnary.getID(nodeID);
    objectList = isArray(objectList) ? objectList : textList(objectList);
    for (var i = 0; i < objectList.length; i++) {
      var object = objectList[i], id = Dictionnary.getID(object), values = [];
      putOwn(out, object, {values: values});
      if (node === undefined || id === undefined) continue;
      var before = DB.query("SELECT date, value FROM measures WHERE nodeNumID = {0} AND objectID = {1} AND date < {2} " +
                            "ORDER BY date DESC LIMIT 1;", node, id, Number(from));
      if (before && before.length) values.push([Number(before[0].date), Number(before[0].value)]);
      readPages("SELECT date, value FROM measures WHERE nodeNumID = {0} AND objectID = {1} AND date >= {2} AND date <= {3} " +
                "AND date > {4} ORDER BY date LIMIT {5};", [node, id, Number(from), Number(to)],
                function (r) { return [r ? Number(r.date) : Number(from) - 1]; },
                function (r) { values.push([Number(r.date), Number(r.value)]); });
    }
    return out;
  }

  // The text a stored event holds for an object (see the data model: `object:"name"`).
  function objectPart(object) {
    return "object:" + uneval(String(object));
  }

  function getNodeLogs(nodeID, objectList, from, to) {
    var out = {};
    objectList = isArray(objectList) ? objectList : textList(objectList);
    for (var i = 0; i < objectList.length; i++) {
      var object = objectList[i], values = [], part = objectPart(object);
      putOwn(out, object, {values: values});
      var before = DB.query("SELECT date, event FROM logs WHERE module = '{0}' AND instr(event, '{1}') > 0 AND date < {2} " +
                            "ORDER BY date DESC LIMIT 1;", nodeID, part, Number(from));
      if (before && before.length) values.push([Number(before[0].date), Number(eventOf(before[0]).value)]);
      readPages("SELECT logID, date, event FROM logs WHERE module = '{0}' AND instr(event, '{1}') > 0 AND date >= {2} " +
                "AND date <= {3} AND date >= {4} AND (date > {4} OR logID > {5}) ORDER BY date, logID LIMIT {6};",
                [nodeID, part, Number(from), Number(to)],
                function (r) { return r ? [Number(r.date), Number(r.logID)] : [Number(from) - 1, -1]; },
                function (r) { values.push([Number(r.date), Number(eventOf(r).value)]); });
    }
    return out;
  }

  function getNodeEvents(nodeID) {
    var nm = typeof NodeManager == "object" && NodeManager ? NodeManager : undefined;
    var node = nm && nm.nodeList ? nm.nodeList[nodeID] : undefined;
    if (!node) return [];
    var ids = [nodeID];
    var tags = String(node.status && node.status["System.Tag"] || "").split(",");
    if (tags.indexOf("VPS") >= 0) {
      for (var id in nm.nodeList) {
        var other = nm.nodeList[id], vps = other.status ? other.status["System.VPSNodes"] : undefined;
        if (id != nodeID && vps !== undefined && String(vps).split(",").indexOf(String(nodeID)) >= 0) ids.push(id);
      }
    }
    var rows = DB.query("SELECT logID, date, module, type, level, event FROM logs WHERE type = 0 AND module IN ({0}) " +
                        "ORDER BY date DESC, logID DESC LIMIT 100;", ids) || [];
    var out = [], name = nodeName(nodeID);
    for (var i = 0; i < rows.length; i++) {
      var e = eventOf(rows[i]);
      out.push({id: Number(rows[i].logID), nodeID: rows[i].module, name: name, date: Number(rows[i].date),
                status: Number(rows[i].level), message: e.object + "/" + e.value, ack: Number(rows[i].type)});
    }
    return out;
  }

  // ---- CSV exports ---------------------------------------------------------------------------

  // What a spreadsheet takes for the start of a formula (invariant 6), by character code: = + -
  // @ tab CR; and a plain decimal number, which stays data.
  var FORMULA_START = {61: true, 43: true, 45: true, 64: true, 9: true, 13: true};
  var PLAIN_NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

  // One CSV field: the value as text in double quotes (inner quotes doubled), neutralised
  // (invariant 6).
  function csvCell(v) {
    var text = v === undefined || v === null ? "" : String(v);
    if (typeof v != "number" && FORMULA_START[text.charCodeAt(0)] === true && !PLAIN_NUMBER.test(text)) text = "'" + text;
    return CSVField(text);
  }

  // One CSV row: the fields separated by commas, ended by CR LF.
  function csvRow(values) {
    var out = "";
    for (var i = 0; i < values.length; i++) out += (i ? "," : "") + csvCell(values[i]);
    return out + "\r\n";
  }

  // Runs an export: text goes to sink(chunk) when given (returns true), else is returned whole.
  // The rows of an export are pushed onto one array and joined once per chunk of rows (pageSize)
  // handed to the sink.
  function exportTo(sink, fill) {
    var parts = [], rows = 0;
    function flush() {
      sink(parts.join(""));
      parts = [];
      rows = 0;
    }
    var out = function (text) {
      parts.push(text);
    };
    // One CSV row (csvRow), or its finished text.
    out.row = function (values) {
      out.text(csvRow(values));
    };
    out.text = function (line) {
      parts.push(line);
      if (sink && ++rows >= LM.pageSize) flush();
    };
    LM.exporting = true;
    try {
      fill(out);
    } finally {
      LM.exporting = false;
    }
    if (!sink) return parts.join("");
    if (parts.length) flush();
    return true;
  }

  // The row limit of an event or system-log export: logExportLimit when set, else none.
  function exportLimit() {
    var n = Number(setting("logExportLimit", -1));
    return isFinite(n) && n >= 0 ? n : -1;
  }

  function exportQuery(query) {
    var q = {};
    for (var k in query || {}) if (has.call(query, k)) q[k] = query[k];
    delete q.start;
    delete q.limit;
    delete q.newestFrom;
    return q;
  }

  // The rows of an export (invariant 7): at most the row limit, the newest ones when there are
  // more, each to onRow in the query's order. info (optional) receives {limit, rows (written),
  // cut, total (the matching rows, when cut)}. Throws when the rows cannot all be read.
  function exportRows(query, defaults, columns, onRow, info) {
    var limit = exportLimit(), q = query;
    info = info || {};
    info.limit = limit;
    info.cut = false;
    if (limit >= 0) {
      var args = [], where = conditions(query, defaults, args), n = args.length, wanted = limit ? 2 : 1;
      // The limit-th newest row, and whether one more exists (with a limit of 0: whether any does).
      var edge = DB.query.apply(null, ["SELECT date, logID FROM logs" + where + " ORDER BY date DESC, logID DESC " +
                                       "LIMIT {" + n + "} OFFSET {" + (n + 1) + "};"].concat(args, [wanted, Math.max(0, limit - 1)]));
      if (edge === false) throw new Error("Unable to read the newest rows of the export");
      if (edge.length == wanted) {
        info.cut = true;
        info.total = Number(countRows(query, defaults)[0].number);
        if (limit) {
          q = exportQuery(query);
          q.newestFrom = {date: edge[0].date, logID: edge[0].logID};
        }
      }
    }
    var read = forEachLogRow(q, defaults, columns, onRow, limit);
    // A page that could not be read leaves the export short: that is no export (logged by DB).
    if (read < 0) throw new Error("Unable to read the rows of the export");
    info.rows = read;
    return info;
  }

  // Events: BOM, translated header, one row per event; info as exportRows fills it.
  function exportLogs(query, sink, info) {
    query = exportQuery(query);
    var names = Object.create(null);
    return exportTo(sink, function (out) {
      out(BOM + csvRow([L("/Misc/Date"), L("/Misc/Node"), L("/Misc/Type"), L("/Misc/Level"), L("/Misc/Object"),
                        L("/Misc/Value"), L("/Misc/Message")]));
      var kinds = [csvCell(L("/Misc/Measure")), csvCell(L("/Misc/Event"))];
      // The end of a row (level, object, value, message) by level and event text: events repeat.
      var tails = Object.create(null), tailCount = 0;
      exportRows(query, [{column: "type", op: "<=", value: 1}], "logID, date, module, level, event, " + LOCAL_DATE,
                 function (r) {
        var level = String(r.level), key = level.length + ":" + level + r.event, tail = tails[key];
        if (tail === undefined) {
          var e = eventOf(r);
          level = Number(r.level);
          tail = kinds[level == 0 ? 0 : 1] + "," + csvCell(level) + "," + csvCell(e.object) + "," + csvCell(e.value) + "," +
                 csvCell(level > 0 ? getEventLabel(e.object, e.value) : "") + "\r\n";
          if (++tailCount > 10000) {
            tails = Object.create(null);
            tailCount = 0;
          }
          tails[key] = tail;
        }
        var name = names[r.module] || (names[r.module] = csvCell(nodeName(r.module)));
        out.text(csvCell(dateText(r)) + "," + name + "," + tail);
      }, info);
    });
  }

  function englishLabel(key) {
    if (!LM.engLabels) {
      var text = File.get("scripts/lang/eng.lbl"), table = {};
      if (typeof text == "string" && text.substring(0, 3) == BOM) text = text.substring(3);
      try {
        table = typeof text == "string" && text ? JSON.parse(text) : {};
      } catch (e) {
        error("LogManager", "Unable to read the English labels: {0}", describeError(e));
      }
      LM.engLabels = typeof table == "object" && table !== null ? table : {};
    }
    return key !== undefined && has.call(LM.engLabels, key) && typeof LM.engLabels[key] == "string" ? LM.engLabels[key] : "";
  }

  // System events: BOM, the node table, an empty line, the entries; info as exportRows fills it.
  function exportSystemLogs(query, sink, info) {
    query = exportQuery(query);
    return exportTo(sink, function (out) {
      out(BOM + csvRow([L("/Log/NodeID"), L("/Log/Driver"), L("/Log/CommMode"), L("/View/IPAddress"), L("/Log/LastError")]));
      var nm = typeof NodeManager == "object" && NodeManager ? NodeManager : undefined;
      var order = nm && isArray(nm.nodeOrder) ? nm.nodeOrder : [];
      for (var i = 0; i < order.length; i++) {
        var node = nm.nodeList[order[i]];
        if (!node) continue;
        var data = node.data || {};
        out(csvRow([node.nodeID, node.nodeClass, data.fileMode, data.ipAddress,
                    data.lastError === undefined || data.lastError === null || data.lastError === false ? "" :
                    dump(data.lastError, 3)]));
      }
      out("\r\n");
      out(csvRow([L("/Misc/Date"), L("/Log/Details/Module"), L("/Misc/Type"), L("/Misc/Level"), L("/Misc/Message"),
                  L("/Log/Details")]));
      exportRows(query, [{column: "type", op: "=", value: 4}, {column: "level", op: ">=", value: 1}],
                 "logID, date, module, type, level, event, " + LOCAL_DATE, function (r) {
        var e = eventOf(r);
        var details = e.msg !== undefined && e.msg !== null && e.msg !== "" ? e.msg :
            e.exception !== undefined && e.exception !== null ? e.exception : "";
        out.row([dateText(r), r.module, r.type, r.level, englishLabel(e.log), details]);
      }, info);
    });
  }

  // "{shortDate} - {time}" of a date.
  function exportDate(date) {
    return L10N.format(Number(date), "{shortDate} - {time}");
  }

  function exportStatistics(args, sink) {
    args = args || {};
    var nodes = isArray(args.nodeIDList) ? args.nodeIDList : textList(args.nodeIDList);
    return exportTo(sink, function (out) {
      out(csvRow([L("/StatSettings/From"), exportDate(args.from)]));
      out(csvRow([L("/StatSettings/To"), exportDate(args.to)]));
      out(csvRow(["", ""]));
      out(csvRow([L("/NodeView/NodeList"), nodes.join("\", \"")]));
      out(csvRow(["", ""]));
      var sum = getNodesStats(nodes, args.from, args.to, "sum");
      var stats = sum.length && sum[0].stats ? sum[0].stats : {};
      for (var i = 0; i < STAT_EXPORT_ROWS.length; i++) {
        var row = STAT_EXPORT_ROWS[i], v = stats[row[0]];
        if (v === undefined || v === 0) continue;
        out(csvRow([L(row[1]), STAT_VALUE_WRITERS[row[2]](v, row[3])]));
      }
    });
  }

  // Writes an export to a file: kind "logs", "system" or "statistics"; true when written. info
  // (optional) receives what exportRows tells of the event and system-log exports.
  function exportToFile(kind, path, query, info) {
    var runners = {logs: exportLogs, system: exportSystemLogs, statistics: exportStatistics};
    if (!has.call(runners, kind)) throw new Error("Unknown export '" + kind + "'");
    var f = new File();
    if (!f.open(path, "wb")) return false;
    var ok = true;
    try {
      runners[kind](query || {}, function (chunk) {
        if (f.write(chunk) === false) ok = false;
      }, info);
    } finally {
      f.close();
    }
    return ok;
  }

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
  LM.getNodesStats = getNodesStats;
  LM.queryEventList = function (query) { return queryEventList(query); };
  LM.getEventList = getEventList;
  LM.getSystemEventList = getSystemEventList;
  LM.getEvent = getEvent;
  LM.getNodeMeasures = getNodeMeasures;
  LM.getNodeLogs = getNodeLogs;
  LM.getNodeEvents = getNodeEvents;
  LM.exportLogs = exportLogs;
  LM.exportSystemLogs = exportSystemLogs;
  LM.exportStatistics = exportStatistics;
  LM.exportToFile = exportToFile;
  LM.formatDate = formatDate;
  LM.PURGE_CLASSES = PURGE_CLASSES;
  return LM;
})();
