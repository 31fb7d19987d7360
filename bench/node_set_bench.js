// node_set_bench.js: NodeManager.set calls per second on one node whose driver carries the
// common event rows plus 50 rows of its own (eq, match, gt, lt, var), with the database in a
// temporary directory. Runs: values that change on every call without raising an event (an
// object no row watches; "var" rows kept below their thresholds), and values that raise an
// event on every call (an "eq" row of level 2 alternating 0/1, so the log seam, the
// recent-event feed and the System.Status recomputation run each time). Run by
// bench/node_set_bench.sh inside the script-test executable:
//   build/test/rk2 $PWD/bench/lib/bench.js $PWD/bench/node_set_bench.js <dir> [rounds] [chunks]
// Each round is `chunks` chunks of 1,000 sets; after every chunk the queued status writes are
// flushed (DB.flush, timed apart) and the recent-event list is emptied (memory stays bounded).
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/codecs.js");
include("scripts/managers/node_manager.js");

var SetBench = {
  CHUNK: 1000,
  NM: NodeManager,

  // The driver's own rows: [object, op, val, level, min, max], 50 of them, several objects
  // with more than one row as real drivers have.
  ownRows: function () {
    var rows = [];
    for (var i = 0; i < 12; i++) rows.push(["Bench.Alarm[" + i + "]", "eq", 1, 2 + i % 2]);
    for (var j = 0; j < 4; j++) {
      var state = "Bench.State[" + j + "]";
      rows.push([state, "eq", 0, 1], [state, "eq", 2, 3]);
    }
    for (var k = 0; k < 6; k++) rows.push(["Bench.Mode[" + k + "]", "match", "fault", 3]);
    for (var g = 0; g < 8; g++) rows.push(["Bench.Level[" + g + "]", "gt", 90, 2]);
    for (var l = 0; l < 8; l++) rows.push(["Bench.Level[" + l + "]", "lt", 10, 2]);
    for (var v = 0; v < 8; v++) rows.push(["Bench.Measure[" + v + "]", "var", 5, 0, 0, 1000]);
    if (rows.length != 50) throw new Error("node_set_bench: " + rows.length + " own rows, wanted 50");
    var out = [];
    for (var n = 0; n < rows.length; n++) {
      var r = rows[n], row = {obj: r[0], op: r[1], val: r[2], level: r[3]};
      if (r.length > 4) row.min = r[4];
      if (r.length > 5) row.max = r[5];
      out.push(row);
    }
    return out;
  },

  // A node of the bench driver with about 100 status objects stored, in its normal state: no
  // row raised above level 1, System.Status 1, managed and data valid as a running driver
  // leaves it. The watched objects hold values that trigger nothing ("var" objects 50).
  makeNode: function () {
    var NM = SetBench.NM, common = NM.commonEventList(), own = SetBench.ownRows();
    NM.driverList.bench = {id: "bench", eventList: common.concat(own), adapterList: {}, taskList: [],
                           init: function () {}};
    var node = NM.createNode("bench-1", "bench");
    if (!node) throw new Error("node_set_bench: createNode failed");
    node.state = {reset: false, managed: true, dataValid: true};
    node.data = {pollingRate: 60000, status: 1};
    NM.set(node, "System.Tag", "DEV,UPS,MNG");
    var rows = common.concat(own), i;
    for (i = 0; i < rows.length; i++) {
      var r = rows[i];
      if (r.obj.indexOf("Local.") == 0) continue;  // the shutdown countdown: absent on a quiet node
      var quiet = r.op == "var" ? 50 : r.op == "match" ? "normal" : r.op == "eq" ? (r.val === 1 ? 0 : 1) : r.val;
      NM.set(node, r.obj, quiet);
    }
    for (i = 0; Object.keys(node.status).length < 100; i++)
      NM.set(node, "UPS.PowerSummary.Info[" + i + "].Text", "value " + i);
    NM.setNodeStatus(node);
    if (node.status["System.Status"] !== 1)
      throw new Error("node_set_bench: the node starts at status " + node.status["System.Status"]);
    if (!DB.flush()) throw new Error("node_set_bench: DB.flush failed");
    NM.eventList.length = 0;
    return node;
  },

  // Runs `body(i)` (one set each) for `rounds` rounds of `chunks` x CHUNK calls after two
  // warm-up chunks. Returns the best round's rates (set alone, set with the flushes, flush
  // cost per set) and, over the timed calls, the recent-event entries and log-seam calls per
  // set.
  measure: function (body, rounds, chunks) {
    var NM = SetBench.NM, best = {set: 0, withFlush: 0, flushUs: Infinity}, feed = 0, calls = 0;
    for (var c = 0; c < 2; c++) SetBench.chunk(body, c * SetBench.CHUNK);
    DB.flush();
    NM.eventList.length = 0;
    SetBench.logged = 0;
    for (var r = 0; r < rounds; r++) {
      var setMs = 0, flushMs = 0;
      for (var k = 0; k < chunks; k++) {
        var t0 = Date.now();
        SetBench.chunk(body, (2 + r * chunks + k) * SetBench.CHUNK);
        var t1 = Date.now();
        if (!DB.flush()) throw new Error("node_set_bench: DB.flush failed");
        var t2 = Date.now();
        feed += NM.eventList.length;
        calls += SetBench.CHUNK;
        NM.eventList.splice(0, NM.eventList.length);  // the purge: only this run's entries are there
        setMs += t1 - t0;
        flushMs += t2 - t1;
      }
      var n = chunks * SetBench.CHUNK;
      best.set = Math.max(best.set, n * 1000 / Math.max(setMs, 1));
      best.withFlush = Math.max(best.withFlush, n * 1000 / Math.max(setMs + flushMs, 1));
      best.flushUs = Math.min(best.flushUs, flushMs * 1000 / n);
    }
    best.feedPerSet = feed / calls;
    best.logPerSet = SetBench.logged / calls;
    return best;
  },

  chunk: function (body, base) {
    for (var i = 0; i < SetBench.CHUNK; i++) body(base + i);
  },

  report: function (label, m) {
    System.print(label);
    Bench.show("  set alone", m.set, "sets/s");
    Bench.show("  set + DB.flush of its status rows", m.withFlush, "sets/s");
    System.print("  per set " + (1e6 / m.set).toFixed(1) + " us, flush " + m.flushUs.toFixed(1) + " us; per set: " +
                 m.feedPerSet.toFixed(2) + " recent-event entries, " + m.logPerSet.toFixed(2) + " log-seam calls");
  },

  logged: 0
};

(function () {
  var args = [];
  for (var a = 1; a < argv.length; a++)
    if (!/\.js$/.test(argv[a])) args.push(argv[a]);
  var dir = args[0], rounds = Number(args[1]) || 5, chunks = Number(args[2]) || 10;
  if (!dir) throw new Error("usage: node_set_bench.js <dir> [rounds] [chunks]");
  DB.file = dir + "/node_set_bench.db";
  File.remove(DB.file);
  if (!DB.init()) throw new Error("DB.init failed for " + DB.file);
  var NM = SetBench.NM, node = SetBench.makeNode();
  // The log seam as the node manager has it (no log manager loaded: a debug line, off here),
  // counted.
  var seam = NM.insertLog;
  NM.insertLog = function (date, nodeID, type, level, event) {
    SetBench.logged++;
    return seam(date, nodeID, type, level, event);
  };
  System.print("node_set_bench: one node, " + node.driver.eventList.length + " driver rows (" +
               NM.commonEventList().length + " common + 50 own), " + Object.keys(node.status).length +
               " status objects; best of " + rounds + " rounds of " + chunks + " x " + SetBench.CHUNK +
               " sets, DB.flush after every " + SetBench.CHUNK);

  // (1) No event, objects no row watches: a new value on every call.
  var NO_ROW = ["Bench.Counter[0]", "Bench.Counter[1]", "Bench.Counter[2]", "Bench.Counter[3]"];
  var m1 = SetBench.measure(function (i) {
    NM.set(node, NO_ROW[i & 3], i);
  }, rounds, chunks);
  SetBench.report("(1) no event: objects without a row, new value every call", m1);

  // (2) No event, "var" rows kept below their thresholds: each object alternates between two
  // values closer to the row's reference (50, from the last event) than its threshold.
  var VAR = [["System.PercentLoad", 51, 52], ["UPS.PowerSummary.RunTimeToEmpty", 80, 20],
             ["UPS.PowerConverter.Output.Voltage", 51, 49], ["Environment.Temperature", 50.5, 49.5],
             ["Bench.Measure[3]", 52, 48]];
  var m2 = SetBench.measure(function (i) {
    var c = VAR[i % 5];
    NM.set(node, c[0], c[1 + ((i / 5 | 0) & 1)]);
  }, rounds, chunks);
  SetBench.report("(2) no event: \"var\" rows below their thresholds", m2);

  // (3) An event on every call: ACPresent (row "eq" 0, level 2) alternating 0/1, so level 2
  // then the return to level 1, System.Status following (2, 1, 2, ...).
  var AC = "UPS.PowerSummary.PresentStatus.ACPresent";
  var m3 = SetBench.measure(function (i) {
    NM.set(node, AC, i & 1);
  }, rounds, chunks);
  SetBench.report("(3) event on every call: \"eq\" row of level 2, values 0/1", m3);
  NM.insertLog = seam;

  // The runs did what they claim, and the values reached the status table.
  if (m1.logPerSet !== 0 || m2.logPerSet !== 0) throw new Error("node_set_bench: a no-event run raised events");
  if (m3.logPerSet !== 1) throw new Error("node_set_bench: the event run logged " + m3.logPerSet + " per set");
  DB.flush();
  var rows = DB.query("SELECT value FROM status WHERE nodeID = 'bench-1' AND object = '{0}';", AC);
  if (!rows || rows.length != 1 || Number(rows[0].value) !== node.status[AC])
    throw new Error("node_set_bench: status row of " + AC + " is " + uneval(rows));
  DB.close();
  File.remove(DB.file);
})();
