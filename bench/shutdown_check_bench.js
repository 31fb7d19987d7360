// shutdown_check_bench.js: the shutdown manager's periodic check ("Check Shutdown Criteria")
// with 1,000 nodes present (900 devices, 100 protected applications naming the power source):
// time per check on mains and on battery with a countdown, time of one power-link computation
// and of one aggregated configuration, and the longest heap-lock hold meanwhile
// (System.heapLockStats). Run by bench/shutdown_check_bench.sh inside the script-test
// executable:
//   build/test/rk2 $PWD/bench/lib/bench.js $PWD/bench/shutdown_check_bench.js <dir> [checks]
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/codecs.js");
include("scripts/managers/node_manager.js");
include("scripts/managers/shutdown_manager.js");
include("scripts/managers/powerlink_manager.js");

(function () {
  var args = [];
  for (var a = 1; a < argv.length; a++) if (!/\.js$/.test(argv[a])) args.push(argv[a]);
  var NM = NodeManager, SM = ShutdownManager, checks = Number(args[1]) || 2000;
  DB.file = args[0] + "/db/rk2.db";
  if (!DB.init()) throw new Error("cannot open " + DB.file);
  NM.driverList.bench = {id: "bench", eventList: NM.commonEventList(), taskList: [], init: function () {}};
  var source;
  for (var i = 0; i < 1000; i++) {
    var node = NM.createNode("node-" + i, "bench");
    node.data = {shutdownCapabilities: {shutoffAllowed: true}};
    node.state = {dataValid: true, managed: true};
    for (var k = 0; k < 40; k++) node.status["UPS.Bench.Value[" + k + "]"] = k;
    if (i < 900) {
      node.status["System.Tag"] = "DEV,SDN,UPS";
    } else {
      node.status["System.Tag"] = "APP";
      node.status["System.PowerSource"] = "node-0";
      node.status["System.OutletGroup"] = 1 + i % 3;
      node.status["System.ShutdownDuration"] = 60 + i % 100;
    }
    if (i == 0) source = node;
  }
  source.status["UPS.PowerSummary.PresentStatus.ACPresent"] = 1;
  source.status["UPS.PowerSummary.RunTimeToEmpty"] = 1800;
  source.status["UPS.PowerSummary.RemainingCapacity"] = 100;
  source.status["System.RunTimeToEmptyLimit"] = 120;
  SM.shutdownEnabled = true;
  SM.powerSource = source;
  SM.config = {shutdownDuration: 120, shutdownTimer: 100000, loadSegment: 1, shutoffControl: 1, shutdownType: "shutdown",
               shutdownCriteria: ["#UpsFault", "#UpsOverload", "#OutputOnBypass", "#ShutdownReached"]};
  Clock.useTestTime(1700000000000);

  // The longest hold above the 50 ms budget since the last call (0 when none), as text.
  function worstHold() {
    var s = System.heapLockStats(true), worst = null;
    for (var i = 0; i < s.recent.length; i++) if (!worst || s.recent[i].ms > worst.ms) worst = s.recent[i];
    return worst ? worst.ms.toFixed(1) + " ms at " + worst.file + ":" + worst.line : "none above 50 ms";
  }

  function run(label, n, fn) {
    System.sleep(0);
    worstHold();
    var t0 = Date.now();
    for (var c = 0; c < n; c++) {
      fn(c);
      System.sleep(0);  // as between two runs of the task: holds are measured per call
      Clock.advance(5000);
      if (c % 100 == 99) DB.flush();
    }
    var ms = (Date.now() - t0) / n;
    System.print("result " + label + " " + ms.toFixed(3) + " ms per call; longest heap-lock hold: " + worstHold() +
                 " (target < 50 ms)");
  }

  System.sleep(0);
  var before = System.heapLockStats(true).over50ms;
  run("check-on-mains", checks, function (c) {
    source.status["UPS.PowerSummary.RunTimeToEmpty"] = 1700 + c % 50;
    SM.checkShutdownCriteria();
  });
  source.status["UPS.PowerSummary.PresentStatus.ACPresent"] = 0;
  SM.shutdownState = undefined;
  run("check-on-battery", checks, function (c) {
    source.status["UPS.PowerSummary.RunTimeToEmpty"] = 1700 - c % 50;
    SM.checkShutdownCriteria();
  });
  if (SM.shutdownState.shutdownLaunched) throw new Error("launched during the benchmark");
  run("computePowerLinks", 50, function () { PowerLinkManager.computePowerLinks(); });
  run("aggregatedConfig", 50, function () { SM.aggregatedConfig(source, SM.config); });
  System.print("result holds-over-50ms " + (System.heapLockStats(false).over50ms - before) + " during the runs");
  DB.close();
})();
