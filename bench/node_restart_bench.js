// node_restart_bench.js: the script side of bench/node_restart_bench.sh, run by a copy of the
// script-test executable in the benchmark's temporary installation directory (its working
// directory, where scripts/drivers/test.js is the scripted test driver):
//   rk2 node_restart_bench.js encode <text>   prints "stored <PWD.encode(text)>", the stored
//                                             form of a password object, for the seeding
//   rk2 node_restart_bench.js load <db file>  NodeManager.loadNodeList() on the seeded
//                                             database, timed as a whole and by step
// The load prints "load <ms>" and one "step <name> <ms> <calls>" line per step (the node and
// status queries, the status rows, node initialisation, the managed marks), then the longest
// heap-lock holds of the run ("hold <ms> <file>:<line>", where the hold ended), and the node,
// object, event-record and task counts.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/codecs.js");
include("scripts/libs/core/thread.js");
include("scripts/managers/node_manager.js");

var RestartBench = {
  steps: {},

  // Replaces NodeManager[name] by a wrapper adding its time to steps[label] (the outer call
  // only: a step called from inside itself is not counted twice).
  time: function (name, label) {
    var NM = NodeManager, inner = NM[name], step = RestartBench.steps[label] = {ms: 0, calls: 0, depth: 0};
    NM[name] = function () {
      if (step.depth++ > 0) {
        try {
          return inner.apply(NM, arguments);
        } finally {
          step.depth--;
        }
      }
      var t0 = Date.now();
      try {
        return inner.apply(NM, arguments);
      } finally {
        step.ms += Date.now() - t0;
        step.calls++;
        step.depth--;
      }
    };
  },

  load: function (file) {
    var NM = NodeManager;
    DB.file = file;
    if (!DB.init()) throw new Error("DB.init failed for " + file);
    // The queries apart from the script work around them.
    var query = DB.query, q = RestartBench.steps.query = {ms: 0, calls: 0};
    DB.query = function () {
      var t0 = Date.now();
      try {
        return query.apply(DB, arguments);
      } finally {
        q.ms += Date.now() - t0;
        q.calls++;
      }
    };
    RestartBench.time("loadStatusRows", "status rows (queries included)");
    RestartBench.time("initNode", "initNode");
    RestartBench.time("getDriver", "getDriver (driver file)");
    RestartBench.time("markDevicesManaged", "markDevicesManaged");
    System.sleep(0);  // ends the start-up's hold of the heap lock
    var t0 = Date.now();
    NM.loadNodeList();
    var ms = Date.now() - t0;
    System.sleep(0);  // ends the load's last hold, so that it is counted
    var holds = System.heapLockStats(false);
    DB.query = query;
    System.print("load " + ms);
    for (var label in RestartBench.steps) {
      var s = RestartBench.steps[label];
      System.print("step " + label.replace(/ /g, "_") + " " + s.ms + " " + s.calls);
    }
    for (var i = 0; i < Math.min(holds.longest.length, 3); i++) {
      var h = holds.longest[i];
      System.print("hold " + h.ms.toFixed(1) + " " + h.file + ":" + h.line);
    }
    var objects = 0, events = 0, tasks = 0;
    NM.forEachNode(function (node) {
      objects += Object.keys(node.status).length;
      events += Object.keys(node.event).length;
      tasks += node.taskList ? node.taskList.taskList.length : 0;
    });
    System.print("nodes " + NM.nodeOrder.length + " objects " + objects + " eventRecords " + events +
                 " tasks " + tasks);
    NM.taskList.taskList = [];  // the driver's control task never runs here
    DB.close();
  }
};

(function () {
  var args = [];
  for (var a = 1; a < argv.length; a++)
    if (!/\.js$/.test(argv[a])) args.push(argv[a]);
  if (args[0] == "encode") System.print("stored " + PWD.encode(String(args[1])));
  else if (args[0] == "load" && args[1]) RestartBench.load(args[1]);
  else throw new Error("usage: node_restart_bench.js encode <text> | load <db file>");
})();
