// shutdown_random_bench.js: the long random run of the shutdown criteria on normal power. A
// power source on mains whose values move with random noise within their normal ranges (AC
// present as a number or as text, runtime, charge, limits, load, the UPS's own limits and
// outlet values, alarms clear, at times a value missing or empty as a device leaves it) is
// checked once per 5 s of the test clock under every rule of the manager, on each load segment
// in turn; the run counts the steps and the launches (goal: none). Fixed seed: the same run
// every time. Run by bench/shutdown_random_bench.sh inside the script-test executable:
//   build/test/rk2 $PWD/bench/lib/bench.js $PWD/bench/shutdown_random_bench.js <dir> [steps] [seed]
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/codecs.js");
include("scripts/managers/node_manager.js");
include("scripts/managers/shutdown_manager.js");

(function () {
  var args = [];
  for (var a = 1; a < argv.length; a++) if (!/\.js$/.test(argv[a])) args.push(argv[a]);
  var NM = NodeManager, SM = ShutdownManager, steps = Number(args[1]) || 200000, seed = Number(args[2]) || 20261214;
  DB.file = args[0] + "/db/rk2.db";
  if (!DB.init()) throw new Error("cannot open " + DB.file);
  NM.driverList.bench = {id: "bench", eventList: [], taskList: [], init: function () {},
                         shutoff: function () { return true; }};

  function random() {  // a linear congruential generator: the same sequence for a seed
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  }
  function between(lo, hi) {
    return lo + Math.floor(random() * (hi - lo + 1));
  }
  // A value as a device may leave it now and then: missing, empty, as text, or as a number.
  function noisy(v) {
    var r = random();
    return r < 0.01 ? undefined : r < 0.02 ? "" : r < 0.1 ? String(v) : v;
  }

  var PS = "UPS.PowerSummary.", OUT = "UPS.OutletSystem.Outlet[";
  // Objects and their normal ranges on mains: [object, value()]. Alarms stay 0; the device's own
  // countdowns stay off (-1, as devices report an idle delay).
  var NORMAL = [
    [PS + "PresentStatus.ACPresent", function () { return 1; }],
    [PS + "RunTimeToEmpty", function () { return between(300, 7200); }],
    [PS + "RemainingCapacity", function () { return between(40, 100); }],
    [PS + "PresentStatus.BelowRemainingCapacityLimit", function () { return 0; }],
    [PS + "PresentStatus.ShutdownImminent", function () { return 0; }],
    [PS + "PresentStatus.Overload", function () { return 0; }],
    [PS + "PresentStatus.InternalFailure", function () { return 0; }],
    [PS + "PresentStatus.NeedReplacement", function () { return 0; }],
    [PS + "PercentLoad", function () { return between(0, 95); }],
    [PS + "DelayBeforeShutdown", function () { return -1; }],
    ["UPS.PowerConverter.Input[2].PresentStatus.Used", function () { return 0; }],
    ["UPS.PowerModule.PresentStatus.RedundancyLost", function () { return 0; }],
    ["System.PresentStatus.CommunicationError", function () { return 0; }],
    ["System.CommunicationLost", function () { return 0; }],
    ["System.RunTimeToEmptyLimit", function () { return between(0, 240); }],
    ["System.RemainingCapacityLimit", function () { return between(0, 30); }],
    ["System.Agent[1].RunTimeToShutdown", function () { return -1; }]
  ];
  [2, 3].forEach(function (n) {
    NORMAL.push([OUT + n + "].DelayBeforeShutdown", function () { return -1; }]);
    NORMAL.push([OUT + n + "].RemainingCapacityLimit", function () { return between(0, 30); }]);
    NORMAL.push([OUT + n + "].ShutdownTimer", function () { return -1; }]);
    NORMAL.push(["System.Agent[" + n + "].RunTimeToShutdown", function () { return -1; }]);
  });

  var node = NM.createNode("ups-random", "bench");
  node.data = {shutdownCapabilities: {shutoffAllowed: true, redundancyCriteria: true}};
  node.state = {dataValid: true, managed: true};
  node.status["System.Tag"] = "DEV,SDN,UPS";
  SM.shutdownEnabled = true;
  SM.powerSource = node;
  SM.config = {shutdownDuration: 120, shutdownTimer: 60, loadSegment: 1, shutoffControl: 1, shutdownType: "shutdown",
               shutdownCriteria: ["#UpsFault", "#UpsOverload", "#OutputOnBypass", "#RedundancyLost", "#ProtectionLost",
                                  "#CommunicationLost", "#ShutdownReached"]};
  var launches = 0, first = -1, firstState = "", launch = SM.launch;
  SM.launch = function (n, s) {  // counted, never run: nothing leaves the bench
    if (first < 0) {
      first = done;
      firstState = uneval(s);
    }
    launches++;
  };
  Clock.useTestTime(1700000000000);
  var t0 = Date.now(), done = 0;
  for (; done < steps; done++) {
    if (done % 1000 == 0) SM.config.loadSegment = 1 + (done / 1000) % 3;
    for (var i = 0; i < NORMAL.length; i++) {
      var v = noisy(NORMAL[i][1]());
      if (v === undefined) delete node.status[NORMAL[i][0]];
      else node.status[NORMAL[i][0]] = v;
    }
    SM.checkShutdownCriteria();
    Clock.advance(5000);
    if (done % 1000 == 999) DB.flush();
  }
  SM.launch = launch;
  var s = (Date.now() - t0) / 1000;
  System.print("result steps " + done + " (" + (done * 5 / 86400).toFixed(1) + " days of checks every 5 s, " +
               s.toFixed(1) + " s); launches " + launches + " (goal 0)" +
               (first >= 0 ? "; first at step " + first + ": " + firstState : ""));
  DB.close();
})();
