// shutdown_random_bench.js: the long random run of the shutdown criteria on normal power. A
// power source on mains whose values move with random noise within their normal ranges (AC
// present as a number or as text, runtime, charge, limits, load, the UPS's own limits and
// outlet values, alarms clear, at times a value missing or empty as a device leaves it, the
// device's idle countdowns as -1 or as a scaled "no countdown" sentinel: -10, -60, -0.1, and
// at times a negative run time) is read `READS` times between two checks through
// NodeManager.set, as a driver reads it, with the confirmation rows of an XCP link; now and then
// one read is a corrupted frame that passed its checksum: a shutdown-imminent flag, a fault or a
// device countdown that is not there, never two reads of one object in a row. The manager checks
// once per 5 s of the test clock under every rule, on each load segment in turn; the run counts
// the steps and the launches (goal: none). A control run without the confirmation rows counts
// the launches the same corrupted reads would make, so a launch would show. Fixed seed: the same
// run every time. Run by bench/shutdown_random_bench.sh inside the script-test executable:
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
  var READS = 5;              // device reads between two checks (an alarm poll every second)
  var CORRUPT = 0.002;        // share of the reads of a launch object that bring a corrupted value
  DB.file = args[0] + "/db/rk2.db";
  if (!DB.init()) throw new Error("cannot open " + DB.file);

  function random() {  // a linear congruential generator: the same sequence for a seed
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  }
  function between(lo, hi) {
    return lo + Math.floor(random() * (hi - lo + 1));
  }
  function pick(list) {
    return list[Math.floor(random() * list.length)];
  }
  // A value as a device may leave it now and then: missing, empty, as text, or as a number.
  function noisy(v) {
    var r = random();
    return r < 0.01 ? undefined : r < 0.02 ? "" : r < 0.1 ? String(v) : v;
  }
  // An idle countdown: -1, or the -1 of a field with a unit exponent or physical bounds.
  function idle() {
    return pick([-1, -1, -1, -10, -60, -0.1, -600]);
  }
  function one() { return 1; }
  function countdown() { return between(0, 600); }

  var PS = "UPS.PowerSummary.", OUT = "UPS.OutletSystem.Outlet[";
  // Objects and their normal ranges on mains: [object, value(), corrupted value() or null].
  // Alarms stay 0; the device's own countdowns stay off.
  var NORMAL = [
    [PS + "PresentStatus.ACPresent", function () { return 1; }, null],
    [PS + "RunTimeToEmpty", function () { return random() < 0.01 ? -60 : between(300, 7200); }, null],
    [PS + "RemainingCapacity", function () { return between(40, 100); }, null],
    [PS + "PresentStatus.BelowRemainingCapacityLimit", function () { return 0; }, null],
    [PS + "PresentStatus.ShutdownImminent", function () { return 0; }, one],
    [PS + "PresentStatus.Overload", function () { return 0; }, one],
    [PS + "PresentStatus.InternalFailure", function () { return 0; }, one],
    [PS + "PresentStatus.NeedReplacement", function () { return 0; }, one],
    [PS + "PercentLoad", function () { return between(0, 95); }, null],
    [PS + "DelayBeforeShutdown", idle, countdown],
    ["UPS.PowerConverter.Input[2].PresentStatus.Used", function () { return 0; }, one],
    ["System.PresentStatus.RedundancyLost", function () { return 0; }, one],
    ["System.PresentStatus.ProtectionLost", function () { return 0; }, one],
    ["System.PresentStatus.CommunicationError", function () { return 0; }, null],
    ["System.CommunicationLost", function () { return 0; }, null],
    ["System.RunTimeToEmptyLimit", function () { return between(0, 240); }, null],
    ["System.RemainingCapacityLimit", function () { return between(0, 30); }, null],
    ["System.Agent[1].RunTimeToShutdown", function () { return -1; }, null]
  ];
  [2, 3].forEach(function (n) {
    NORMAL.push([OUT + n + "].DelayBeforeShutdown", idle, countdown]);
    NORMAL.push([OUT + n + "].RemainingCapacityLimit", function () { return between(0, 30); }, null]);
    NORMAL.push([OUT + n + "].ShutdownTimer", function () { return pick([-1, -60]); }, null]);
    NORMAL.push(["System.Agent[" + n + "].RunTimeToShutdown", function () { return -1; }, null]);
  });

  // One run of `count` checks; `confirm`: the driver lists the confirmation rows. The launches
  // and the first one's step and state.
  function run(count, confirm) {
    var cls = confirm ? "bench_confirm" : "bench_plain";
    NM.driverList[cls] = {id: cls, eventList: [], taskList: [], init: function () {},
                          confirmList: confirm ? NM.confirmList() : undefined, shutoff: function () { return true; }};
    var node = NM.createNode("ups-" + cls, cls);
    node.data = {shutdownCapabilities: {shutoffAllowed: true, redundancyCriteria: true}};
    node.state = {dataValid: true, managed: true};
    node.status["System.Tag"] = "DEV,SDN,UPS";
    SM.shutdownEnabled = true;
    SM.powerSource = node;
    SM.shutdownState = undefined;
    SM.config = {shutdownDuration: 120, shutdownTimer: 60, loadSegment: 1, shutoffControl: 1, shutdownType: "shutdown",
                 shutdownCriteria: ["#UpsFault", "#UpsOverload", "#OutputOnBypass", "#RedundancyLost", "#ProtectionLost",
                                    "#CommunicationLost", "#ShutdownReached"]};
    var out = {launches: 0, first: -1, firstState: "", corrupted: 0}, launch = SM.launch, done = 0;
    var lastCorrupt = {};  // object -> the read that brought its last corrupted value
    SM.launch = function (n, s) {  // counted, never run: nothing leaves the bench
      if (out.first < 0) {
        out.first = done;
        out.firstState = uneval(s);
      }
      out.launches++;
    };
    var read = 0;
    for (; done < count; done++) {
      if (done % 1000 == 0) SM.config.loadSegment = 1 + (done / 1000) % 3;
      for (var r = 0; r < READS; r++, read++) {
        for (var i = 0; i < NORMAL.length; i++) {
          var row = NORMAL[i], v;
          if (row[2] && lastCorrupt[row[0]] !== read - 1 && random() < CORRUPT) {
            v = row[2]();  // one corrupted frame, never followed by another for this object
            lastCorrupt[row[0]] = read;
            out.corrupted++;
          } else {
            v = noisy(row[1]());
          }
          if (v === undefined) delete node.status[row[0]];
          else if (row[2]) NM.set(node, row[0], v);  // a launch object: as a driver reads it
          else node.status[row[0]] = v;
        }
      }
      SM.checkShutdownCriteria();
      Clock.advance(5000);
      if (done % 100 == 99) NM.purgeEventList();
    }
    SM.launch = launch;
    return out;
  }

  NM.saveStatus = function () {};  // the decisions are measured, not the status table
  Clock.useTestTime(1700000000000);
  var t0 = Date.now(), result = run(steps, true), s = (Date.now() - t0) / 1000;
  System.print("result steps " + steps + " (" + (steps * 5 / 86400).toFixed(1) + " days of checks every 5 s, " + READS +
               " reads per check, " + result.corrupted + " corrupted reads, " + s.toFixed(1) + " s); launches " +
               result.launches + " (goal 0)" + (result.first >= 0 ? "; first at step " + result.first + ": " + result.firstState : ""));
  var controlSteps = Math.min(steps, 20000), control = run(controlSteps, false);
  System.print("control without the confirmation rows: steps " + controlSteps + ", " + control.corrupted +
               " corrupted reads, launches " + control.launches + " (a launch shows when it happens)");
  DB.close();
})();
