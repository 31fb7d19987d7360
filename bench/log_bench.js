// log_bench.js: one part of bench/log_bench.sh, run by the script-test executable on a database
// the shell script filled beforehand:
//   build/test/rk2 $PWD/bench/log_bench.js <part> <db file> [args...]
// Steps: insert <threads> <events each>; stats; export <out file>; purge <maxCount>. Each prints
// "result <name> <value>..." lines, among them the heap-lock holds above 50 ms during the part
// and the longest hold of the process (System.heapLockStats).
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/core/thread.js");
include("scripts/libs/db.js");
include("scripts/libs/dictionnary.js");
include("scripts/libs/labels.js");
include("scripts/managers/log_manager.js");

(function () {
  var part = argv[2], LM = LogManager;
  function status(field) {
    var r = System.exec("/bin/cat /proc/" + System.getPID() + "/status", null, true, true, true);
    var m = new RegExp("^" + field + ":\\s*(\\d+)", "m").exec(r.stdout);
    return m ? Number(m[1]) : -1;
  }
  function holds(before) {
    var s = System.heapLockStats(true), worst = s.recent.length ? s.recent[s.recent.length - 1] : null;
    for (var i = 0; i < s.recent.length; i++) if (s.recent[i].ms > worst.ms) worst = s.recent[i];
    System.print("result holds-over-50ms " + (s.over50ms - before) + " " +
                 (worst ? worst.ms.toFixed(1) + "ms@" + worst.file + ":" + worst.line : "-"));
    var l = s.longest[0];
    System.print("result longest-hold " + (l ? l.ms.toFixed(1) + " " + l.file + ":" + l.line : "0 -"));
  }
  function settings(values) {
    return {get: function (path) { return values[path]; }, set: function () {}, save: function () {}};
  }
  DB.file = argv[3];
  if (!DB.init() || !Dictionnary.init()) throw new Error("cannot open " + DB.file);
  LM.lastLogID = Number(DB.query("SELECT COALESCE(MAX(logID), 0) AS id FROM logs;")[0].id);
  var start = System.heapLockStats(true).over50ms, t0 = Date.now();

  if (part == "insert") {
    var threads = Number(argv[4]), each = Number(argv[5]), done = 0, m = new Mutex(), ids = [];
    for (var t = 0; t < threads; t++) {
      ThreadPool.run(function (n) {
        var mine = [];
        for (var i = 0; i < each; i++) {
          mine.push(LM.insertLog(Date.now(), "ups/" + n, 0, 2, {object: "UPS.PowerSummary.PresentStatus.ACPresent", value: i % 2}));
          if (i % 200 == 199) System.sleep(0);
        }
        m.lock();
        ids = ids.concat(mine);
        done++;
        m.unlock();
      }, t);
    }
    // The agent flushes queued writes periodically (the node manager's "Flush DB" task); so
    // does this loop, every 100 ms.
    while (done < threads) {
      System.sleep(100);
      DB.flush();
    }
    var ms = Math.max(Date.now() - t0, 1);
    DB.flush();
    holds(start);  // the checks below are the benchmark's own work
    start = System.heapLockStats(true).over50ms;
    var seen = {}, dup = 0;
    for (var k = 0; k < ids.length; k++) {
      if (seen[ids[k]]) dup++;
      seen[ids[k]] = true;
    }
    var rows = Number(DB.query("SELECT COUNT(DISTINCT logID) AS n FROM logs;")[0].n);
    System.print("result events-per-s " + Math.round(ids.length * 1000 / ms) + " " + ids.length + " duplicates " + dup +
                 " distinct-rows " + rows);
  } else if (part == "stats") {
    LM.settings = settings({});
    Clock.useTestTime(Number(argv[4]));
    LM.loadStatsTask();
    LM.taskList = new TaskScheduler();  // the passes run here, back to back
    var passes = 0, items = 0, n;
    while ((n = LM.treatNodesStats()) > 0) {
      items += n;
      passes++;
      DB.flush();
      System.sleep(0);
    }
    DB.flush();
    System.print("result stats-catch-up-ms " + (Date.now() - t0) + " items " + items + " passes " + passes +
                 " entries " + DB.query("SELECT COUNT(*) AS n FROM logs WHERE type = 2;")[0].n);
  } else if (part == "export") {
    LM.settings = settings({logExportLimit: 100000000});
    var ok = LM.exportToFile(argv[5] || "logs", argv[4], {filterList: [], sort: "date", dir: "ASC"});
    System.print("result export-ms " + (Date.now() - t0) + " ok " + ok + " bytes " + File.status(argv[4]).size +
                 " VmHWM-kB " + status("VmHWM"));
  } else if (part == "purge") {
    var max = Number(argv[4]);
    LM.settings = settings({"logManager.purge.alarms": {maxTime: 1e15, maxCount: max},
                            "logManager.purge.stats": {maxTime: 1e15, maxCount: 1e9},
                            "logManager.purge.system": {maxTime: 1e15, maxCount: 1e9},
                            "logManager.purge.measures": {maxTime: 1e15, maxCount: 1e9}});
    var okp = LM.purgeLogs();
    System.print("result purge-ms " + (Date.now() - t0) + " ok " + okp + " left " +
                 DB.query("SELECT COUNT(*) AS n FROM logs WHERE type IN (0, 1) AND level <> 0;")[0].n);
  }
  if (part != "insert") holds(start);
  DB.close();
})();
