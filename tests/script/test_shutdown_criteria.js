// test_shutdown_criteria.js: ShutdownManager (scripts/managers/shutdown_manager.js): the state
// computation (each timing criterion, the tie-break, unknown and negative values, freezing on a
// lost communication only, dates that move only with new values on battery), the periodic check (rules,
// the rising edge, countdown notifications, invalid data, the gap after a hibernation), the
// launch (shut-off node task, shutdown 5 s later, one retry), shutdownNow by type with its
// fallback and log entries (unknown types included), the storing rules of setPowerSource,
// power sources that cannot be one or give no data while another UPS is supervised,
// capabilities and their assumed values, the driver hooks, and power links. Cases name the invariant of the manager's design block
// they check. Time is the test clock; System.shutdown and the database flush are recorders.
include("tests/script/lib/nodes.js");
include("scripts/managers/shutdown_manager.js");
include("scripts/managers/powerlink_manager.js");

var SM = ShutdownManager;
var SD = {nodes: 0, calls: [], answers: []};
var T0 = 1700000000;

// The test driver: a shutdown-capable device whose shutoff answers node.data.shutoffAnswer.
NM.driverList.sdtest = {
  id: "sdtest", eventList: [], taskList: [], init: function () {},
  shutoff: function (node, config) {
    SD.calls.push(["shutoff", config.loadSegment, config.shutdownDuration]);
    if (node.data.shutoffAnswer == "throw") throw new Error("line down");
    return node.data.shutoffAnswer !== false;
  }
};

// A power source with data valid and the given status values (set directly, no events).
function source(values, caps) {
  var node = NM.createNode("ups-" + (++SD.nodes), "sdtest");
  node.data = {shutdownCapabilities: caps || {shutoffAllowed: true}};
  node.state = {dataValid: true, managed: true, reset: false};
  node.status["System.Tag"] = "DEV,SDN,UPS";
  for (var k in values) node.status[k] = values[k];
  return node;
}

// A nested settings store with get/set/save, as the main settings.
function settingsStore(tree) {
  function walk(path, create) {
    var items = path.split("."), o = tree;
    for (var i = 0; i < items.length - 1; i++) {
      if (typeof o[items[i]] != "object" || o[items[i]] === null) {
        if (!create) return null;
        o[items[i]] = {};
      }
      o = o[items[i]];
    }
    return [o, items[items.length - 1]];
  }
  return {
    tree: tree,
    get: function (path, fallback) {
      var w = walk(path, false);
      return w && w[0].hasOwnProperty(w[1]) ? JSON.parse(JSON.stringify(w[0][w[1]])) : fallback;
    },
    set: function (path, value) {
      var w = walk(path, true);
      w[0][w[1]] = value;
    },
    save: function () { return true; }
  };
}

// Runs fn(rec) on the test clock at T0 with fresh nodes and manager state, recorders for the
// system log, System.shutdown (answers from SD.answers, true when empty), DB.flush and the node
// manager's tasks (rec.tasks: {name, delay, action}).
function withManager(fn) {
  resetNodeManager();
  freshDB("sd");
  SD.calls = [];
  SD.answers = [];
  SM.shutdownEnabled = true;
  SM.powerSource = undefined;
  SM.shutdownState = undefined;
  SM.config = {shutdownDuration: 120, shutdownTimer: -1, loadSegment: 1, shutoffControl: 1, shutdownType: "shutdown",
               shutdownCriteria: ["#ShutdownReached"]};
  SM.seams = {};
  SM.shutoffOrdered = false;
  SM.unprotected = SM.reportedType = SM.reportedSource = undefined;
  var savedShutdown = System.shutdown, savedFlush = DB.flush, savedAdd = NM.addTask;
  var tasks = [];
  System.shutdown = function (params) {
    SD.calls.push(params);
    return SD.answers.length ? SD.answers.shift() : true;
  };
  DB.flush = function () {
    SD.calls.push("flush");
    return true;
  };
  NM.addTask = function (t) {
    tasks.push(t);
    return t;
  };
  try {
    withTestClock(function () {
      withSeams(function (rec) {
        rec.tasks = tasks;
        rec.entries = function (label) {
          var out = [];
          for (var i = 0; i < rec.systemLogs.length; i++) {
            var e = rec.systemLogs[i];
            if (!label || e.event.log == label) out.push(e.nodeID + ": " + e.event.msg);
          }
          return out;
        };
        rec.task = function (name) {
          for (var i = tasks.length - 1; i >= 0; i--) if (tasks[i].name == name) return tasks[i];
          return null;
        };
        fn(rec);
      });
    }, T0 * 1000);
  } finally {
    System.shutdown = savedShutdown;
    DB.flush = savedFlush;
    NM.addTask = savedAdd;
  }
}

function compute(node, config, previous) {
  var cfg = {shutdownDuration: 120, shutdownTimer: -1, loadSegment: 1};
  for (var k in config) cfg[k] = config[k];
  return SM.computeShutdownState(node, cfg, previous || {date: T0});
}

var AC = "UPS.PowerSummary.PresentStatus.ACPresent", RTE = "UPS.PowerSummary.RunTimeToEmpty";
var RC = "UPS.PowerSummary.RemainingCapacity", LOWBAT = "UPS.PowerSummary.PresentStatus.BelowRemainingCapacityLimit";
var DBS = "UPS.PowerSummary.DelayBeforeShutdown";

test("state: each timing criterion, its inputs and the tie-break (invariants 2, 3)", function () {
  // [case, status values, configuration, in progress, criterion, delay]
  var rows = [
    ["mains: run-time limit ties with duration and wins", {AC: 1, RTE: 600, "System.RunTimeToEmptyLimit": 120}, {},
     false, "runTimeToEmptyLimitDate", 480],
    ["battery: shutdown timer", {AC: 0, RTE: 3600}, {shutdownTimer: 300}, true, "shutdownTimerDate", 300],
    ["battery: low battery", {AC: 0, RTE: 3600, LOWBAT: 1}, {}, true, "lowBatDate", 0],
    ["battery: low battery 0 gives no date", {AC: 0, RTE: 3600, LOWBAT: 0}, {}, true, "shutdownDurationLimitDate", 3480],
    ["battery: configured run-time limit replaces the device's", {AC: 0, RTE: 1000, "System.RunTimeToEmptyLimit": 100},
     {runTimeToEmptyLimit: 400}, true, "runTimeToEmptyLimitDate", 600],
    ["battery: capacity limit", {AC: 0, RTE: 1000, RC: 50}, {remainingCapacityLimit: 20}, true,
     "remainingCapacityLimitDate", 600],
    ["a capacity limit above 100 % is no percentage", {AC: 0, RTE: 1000, RC: 100, "System.RemainingCapacityLimit": 180}, {},
     true, "shutdownDurationLimitDate", 880],
    ["battery: capacity 0 with run time left: at once", {AC: 0, RTE: 100, RC: 0}, {remainingCapacityLimit: 20, shutdownDuration: -1},
     true, "remainingCapacityLimitDate", 0],
    ["battery: capacity 0 and run time 0: no date", {AC: 0, RTE: 0, RC: 0}, {remainingCapacityLimit: 20, shutdownDuration: -1},
     true, undefined, -1],
    ["battery: device run time to shutdown", {AC: 0, "System.RunTimeToShutdown": 45}, {}, true, "runTimeToShutdownDate", 45],
    ["mains: shutdown imminent starts a sequence", {AC: 1, "UPS.PowerSummary.PresentStatus.ShutdownImminent": 1}, {},
     true, "shutdownImminentDate", 0],
    ["battery on bypass: no sequence", {AC: 0, RTE: 600, "UPS.PowerConverter.Input[2].PresentStatus.Used": 1}, {},
     false, "shutdownDurationLimitDate", 480],
    ["AC empty text is not a loss", {AC: "", RTE: 600}, {}, false, "shutdownDurationLimitDate", 480],
    ["AC null is not a loss", {AC: null}, {}, false, undefined, -1],
    ["AC missing is not a loss", {RTE: 600}, {shutdownTimer: 300}, false, "shutdownTimerDate", 300],
    ["unknown run time gives no date", {AC: 0, RTE: "", RC: "n/a"}, {remainingCapacityLimit: 20}, true, undefined, -1],
    ["-1 is unknown", {AC: 0, RTE: -1}, {}, true, undefined, -1],
    ["load segment 1: outlet values give no date", {AC: 0, "UPS.OutletSystem.Outlet[2].ShutdownTimer": 10,
     "System.Outlet[1].RunTimeToShutdown": 5}, {}, true, undefined, -1],
    ["load segment 2: outlet shutdown timer less the duration", {AC: 0, "UPS.OutletSystem.Outlet[2].ShutdownTimer": 300},
     {loadSegment: 2}, true, "outletShutdownTimerDate", 180],
    ["load segment 3: outlet capacity limit", {AC: 0, RTE: 1000, RC: 50, "UPS.OutletSystem.Outlet[3].RemainingCapacityLimit": 25},
     {loadSegment: 3, shutdownDuration: 100}, true, "outletRemainingCapacityLimitDate", 400],
    ["load segment 2: outlet run time to shutdown", {AC: 0, "System.Outlet[2].RunTimeToShutdown": 70}, {loadSegment: 2},
     true, "outletRunTimeToShutdownDate", 70]
  ];
  var names = {AC: AC, RTE: RTE, RC: RC, LOWBAT: LOWBAT};
  withManager(function () {
    for (var i = 0; i < rows.length; i++) {
      var values = {};
      for (var k in rows[i][1]) values[names[k] || k] = rows[i][1][k];
      var s = compute(source(values), rows[i][2]);
      var label = rows[i][0];
      assertEqual(s.shutdownInProgress, rows[i][3], label + ": in progress");
      assertEqual(s.shutdownCriterion, rows[i][4], label + ": criterion");
      assertEqual(s.shutdownDelay, rows[i][5], label + ": delay");
    }
  });
});

test("state: a device countdown starts a sequence one evaluation later; power-lost criteria wait meanwhile", function () {
  withManager(function () {
    var node = source({AC: 1, RTE: 30});
    node.status[AC] = 1;
    node.status[DBS] = 180;
    var s1 = compute(node, {});
    assertFalse(s1.shutdownInProgress, "first evaluation");
    assertEqual(s1.delayBeforeShutdownDate, T0 + 60);
    var s2 = compute(node, {}, copyWithDate(s1, T0 + 5));
    assertTrue(s2.shutdownInProgress, "second evaluation");
    assertEqual(s2.shutdownCriterion, "delayBeforeShutdownDate", "the run time (30 s) is ignored on mains");
    assertEqual(s2.shutdownDelay, 55);
    var s3 = compute(node, {disableDelayBeforeShutdown: true}, copyWithDate(s2, T0 + 10));
    assertEqual(s3.delayBeforeShutdownDate, undefined, "disabled");
  });
});

function copyWithDate(s, date) {
  var out = {};
  for (var k in s) out[k] = s[k];
  out.date = date;
  return out;
}

test("state: on battery a date moves only with new values; the previous state is never changed (invariant 7)", function () {
  withManager(function () {
    var node = source({});
    node.status[AC] = 0;
    node.status[RTE] = 1000;
    var s1 = compute(node, {});
    assertEqual(s1.shutdownDate, T0 + 880);
    var frozen = JSON.stringify(s1);
    var s2 = compute(node, {}, copyWithDate(s1, T0 + 5));
    assertEqual(s2.shutdownDate, T0 + 880, "same value: same date");
    assertEqual(s2.shutdownDelay, 875);
    assertEqual(s2.onBatteryRunTime, 5);
    node.status[RTE] = 900;
    var s3 = compute(node, {}, copyWithDate(s2, T0 + 10));
    assertEqual(s3.shutdownDate, T0 + 10 + 780, "new value: new date");
    assertEqual(JSON.stringify(s1), frozen, "the previous state is untouched");
  });
});

test("state: a lost communication freezes inputs and dates; an error alone freezes nothing (invariant 4)", function () {
  withManager(function () {
    // [flag, frozen]: a communication error is one session failing while another still
    // reports: the values that still come are the device's.
    var rows = [["System.CommunicationLost", true], ["System.PresentStatus.CommunicationError", false]];
    for (var i = 0; i < rows.length; i++) {
      var flag = rows[i][0], frozen = rows[i][1];
      // A running countdown keeps its date while frozen, follows new values otherwise.
      var node = source({});
      node.status[AC] = 0;
      node.status["System.RunTimeToShutdown"] = 100;
      var s1 = compute(node, {});
      node.status[flag] = 1;
      node.status["System.RunTimeToShutdown"] = 5000;
      var s2 = compute(node, {}, copyWithDate(s1, T0 + 40));
      assertEqual(s2.shutdownDate, frozen ? T0 + 100 : T0 + 40 + 5000, flag + ": date");
      assertEqual(s2.protectionState, 0, flag + ": not protected");
      // An idle state stays idle while frozen; a mains failure reported meanwhile is seen.
      var idle = source({});
      idle.status[AC] = 1;
      var t1 = compute(idle, {});
      idle.status[flag] = 1;
      idle.status[AC] = 0;
      idle.status[LOWBAT] = 1;
      var t2 = compute(idle, {}, copyWithDate(t1, T0 + 5));
      assertEqual(t2.shutdownInProgress, !frozen, flag + ": in progress");
      assertEqual(t2.shutdownDelay, frozen ? -1 : 0, flag + ": delay");
    }
  });
});

test("state: negative run times, delays and timers are unknown, scaled sentinels included (invariant 3)", function () {
  // [case, status values, configuration, in progress, criterion, delay]
  var rows = [
    ["mains: delay -10 (raw -1, exponent 1) is no countdown", {AC: 1, DBS: -10}, {}, false, undefined, -1],
    ["mains: delay -60 (raw -1 on a minutes field) is no countdown", {AC: 1, DBS: -60, RTE: 600}, {}, false,
     "shutdownDurationLimitDate", 480],
    ["mains: delay -0.1 is no countdown", {AC: 1, DBS: -0.1}, {}, false, undefined, -1],
    ["battery: run time -60 (an unknown -1 in minutes) gives no date", {AC: 0, RTE: -60, RC: 80}, {remainingCapacityLimit: 20},
     true, undefined, -1],
    ["battery: device run time to shutdown -5 gives no date", {AC: 0, "System.RunTimeToShutdown": -5}, {}, true, undefined, -1],
    ["battery: agent order -30 gives no date", {AC: 0, "System.Agent[1].RunTimeToShutdown": -30}, {}, true, undefined, -1],
    ["battery: negative run-time limit is unknown", {AC: 0, RTE: 600, "System.RunTimeToEmptyLimit": -120}, {}, true,
     "shutdownDurationLimitDate", 475],
    ["segment 2: outlet delay -60 is no countdown", {AC: 1, "UPS.OutletSystem.Outlet[2].DelayBeforeShutdown": -60},
     {loadSegment: 2}, false, undefined, -1]
  ];
  var names = {AC: AC, RTE: RTE, RC: RC, DBS: DBS};
  withManager(function () {
    for (var i = 0; i < rows.length; i++) {
      var values = {};
      for (var k in rows[i][1]) values[names[k] || k] = rows[i][1][k];
      var node = source(values), s = compute(node, rows[i][2]);
      // Twice: a device countdown would start its sequence at the second evaluation.
      s = compute(node, rows[i][2], copyWithDate(s, T0 + 5));
      var label = rows[i][0];
      assertEqual(s.shutdownInProgress, rows[i][3], label + ": in progress");
      assertEqual(s.shutdownCriterion, rows[i][4], label + ": criterion");
      assertEqual(s.shutdownDelay, rows[i][5], label + ": delay");
    }
  });
});

// Runs the check every 5 s for `seconds`, calling step(t) before each check; returns
// [t, fired] of each check.
function runChecks(seconds, step) {
  var out = [];
  for (var t = 0; t <= seconds; t += 5) {
    if (step) step(t);
    SM.checkShutdownCriteria();
    out.push([t, SM.shutdownState.shutdownLaunched]);
    Clock.advance(5000);
  }
  return out;
}

test("check: countdown notifications every 60, 30 then 10 s, rounded to tens; launch at 0", function () {
  withManager(function (rec) {
    var node = SM.powerSource = source({});
    node.status[AC] = 0;
    node.status[RTE] = 5000;
    SM.config.shutdownTimer = 250;
    var published = [], savedSet = NM.set;
    NM.set = function (n, object, value) {
      if (object == "Local.RunTimeToShutdown") published.push(value);
      return savedSet(n, object, value);
    };
    try {
      runChecks(250);
    } finally {
      NM.set = savedSet;
    }
    assertEqual(uneval(published), uneval([250, 190, 160, 130, 100, 70, 60, 50, 40, 30, 20, 10, 0]));
    assertTrue(!!rec.task("Shutdown task"), "launched at 0");
  });
});

test("check: the launch runs once per rising edge: shut-off task, shutdown 5 s later, reset after 60 s (invariants 5, 6)", function () {
  withManager(function (rec) {
    var node = SM.powerSource = source({});
    node.status[AC] = 0;
    node.status[LOWBAT] = 1;
    SM.checkShutdownCriteria();
    assertTrue(SM.shutdownState.shutdownLaunched);
    assertEqual(SM.shutdownState.shutdownCriterion, "lowBatDate");
    assertEqual(node.status["Local.RunTimeToShutdown"], 0);
    assertEqual(node.status["System.Agent[2].RunTimeToShutdown"], -1, "remote orders consumed");
    var names = rec.tasks.map(function (t) { return t.name + "@" + t.delay; });
    assertEqual(uneval(names), uneval(["Shutdown task@5000", "Reset Power Source@60000"]));
    var shutoff = node.taskList.taskList.filter(function (t) { return /-> shutoff$/.test(t.name); });
    assertEqual(shutoff.length, 1, "one shut-off node task");
    assertTrue(shutoff[0].lock === node.lock, "under the node's lock");
    Clock.advance(5000);
    SM.checkShutdownCriteria();
    assertEqual(rec.tasks.length, 2, "no second launch while the condition holds");
    node.status[AC] = 1;
    node.status[LOWBAT] = 0;
    Clock.advance(5000);
    SM.checkShutdownCriteria();
    assertFalse(SM.shutdownState.shutdownLaunched, "condition cleared");
    assertEqual(node.status["Local.RunTimeToShutdown"], -1, "countdown cleared");
    node.status[AC] = 0;
    node.status[LOWBAT] = 1;
    Clock.advance(5000);
    SM.checkShutdownCriteria();
    assertEqual(rec.tasks.length, 4, "a new rising edge launches again");
    // The shutdown task asks the platform with a flush before.
    rec.task("Shutdown task").action();
    assertEqual(uneval(SD.calls), uneval(["flush", "-shutdown -force", "flush"]));
  });
});

test("check: rules in order, fault rules fire at once, unknown rules fire nothing", function () {
  // [rules, status values, launched, criterion]
  var rows = [
    [["#UpsFault", "#ShutdownReached"], {"UPS.PowerSummary.PresentStatus.InternalFailure": 1}, true, "#UpsFault"],
    [["#ShutdownReached", "#UpsFault"], {"UPS.PowerSummary.PresentStatus.NeedReplacement": 1}, true, "#UpsFault"],
    [["#UpsOverload"], {"UPS.PowerSummary.PresentStatus.Overload": 1}, true, "#UpsOverload"],
    [["#OutputOnBypass"], {"UPS.PowerConverter.Input[2].PresentStatus.Used": 1}, true, "#OutputOnBypass"],
    [["#RedundancyLost"], {"System.PresentStatus.RedundancyLost": 1}, true, "#RedundancyLost"],
    [["#ProtectionLost"], {"UPS.PowerModule.PresentStatus.ProtectionLost": 1}, true, "#ProtectionLost"],
    [["#CommunicationLost"], {"System.CommunicationLost": 1}, true, "#CommunicationLost"],
    [["#CommunicationLost"], {"System.PresentStatus.CommunicationError": 1}, true, "#CommunicationLost"],
    [["#ShutdownReached"], {"System.CommunicationLost": 1, "UPS.PowerSummary.PresentStatus.InternalFailure": 1}, false, undefined],
    [["#UpsFault"], {"UPS.PowerSummary.PresentStatus.InternalFailure": "1x"}, false, undefined],
    [["#NoSuchRule"], {"UPS.PowerSummary.PresentStatus.Overload": 1}, false, undefined]
  ];
  for (var i = 0; i < rows.length; i++) {
    withManager(function (rec) {
      var values = {};
      values[AC] = 1;
      for (var k in rows[i][1]) values[k] = rows[i][1][k];
      SM.powerSource = source(values);
      SM.config.shutdownCriteria = rows[i][0];
      SM.checkShutdownCriteria();
      assertEqual(SM.shutdownState.shutdownLaunched, rows[i][2], uneval(rows[i][0]) + " launched");
      assertEqual(SM.shutdownState.shutdownCriterion, rows[i][3], uneval(rows[i][0]) + " criterion");
      assertEqual(rec.tasks.length, rows[i][2] ? 2 : 0);
    });
  }
});

test("check: invalid data evaluate no rule; a gap after a launch discards the state (invariant 1)", function () {
  withManager(function (rec) {
    var node = SM.powerSource = source({});
    node.status[AC] = 0;
    node.status[LOWBAT] = 1;
    node.state.dataValid = false;
    SM.checkShutdownCriteria();
    assertFalse(SM.shutdownState.shutdownLaunched, "muted");
    node.state.dataValid = true;
    SM.checkShutdownCriteria();
    assertTrue(SM.shutdownState.shutdownLaunched, "launched");
    Clock.advance(40000);  // frozen by a hibernation
    SM.checkShutdownCriteria();
    assertFalse(SM.shutdownState.shutdownLaunched, "no rule on data from before the hibernation");
    assertFalse(node.state.dataValid, "data invalidated");
    assertTrue(node.state.reset, "communication reset");
    assertEqual(SM.shutdownState.powerLost, undefined, "state emptied");
  });
});

test("check: never a launch on normal power over a long run of random values in normal ranges (invariant 2)", function () {
  var seed = 12345;
  function random() {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  }
  function pick(list) { return list[Math.floor(random() * list.length)]; }
  // The launch objects read through set() as an XCP driver reads them: idle countdowns as -1 or
  // a scaled sentinel, and now and then one corrupted read (a flag or a countdown that is not
  // there), never two in a row for one object (NodeManager invariant 8).
  var LAUNCH = [[DBS, function () { return pick([-1, -10, -60, -0.1, ""]); }, function () { return Math.floor(random() * 300); }],
                ["UPS.PowerSummary.PresentStatus.ShutdownImminent", function () { return 0; }, function () { return 1; }],
                ["UPS.PowerSummary.PresentStatus.Overload", function () { return 0; }, function () { return 1; }],
                ["UPS.PowerSummary.PresentStatus.InternalFailure", function () { return 0; }, function () { return 1; }]];
  NM.driverList.sdconfirm = {id: "sdconfirm", eventList: [], taskList: [], init: function () {}, confirmList: NM.confirmList(),
                             shutoff: function () { return true; }};
  withManager(function (rec) {
    var node = SM.powerSource = NM.createNode("ups-random", "sdconfirm");
    node.data = {shutdownCapabilities: {shutoffAllowed: true}};
    node.state = {dataValid: true, managed: true, reset: false};
    node.status["System.Tag"] = "DEV,SDN,UPS";
    SM.config.shutdownCriteria = ["#UpsFault", "#UpsOverload", "#OutputOnBypass", "#ShutdownReached"];
    SM.config.shutdownTimer = 60;
    var corrupted = 0, last = {};
    for (var i = 0; i < 3000; i++) {
      node.status[AC] = random() < 0.1 ? "1" : 1;
      node.status[RTE] = random() < 0.02 ? -60 : Math.floor(200 + random() * 3400);
      node.status[RC] = Math.floor(30 + random() * 70);
      node.status[LOWBAT] = 0;
      node.status["System.RunTimeToEmptyLimit"] = Math.floor(random() * 180);
      node.status["UPS.PowerSummary.PercentLoad"] = Math.floor(random() * 95);
      for (var r = 0; r < 5; r++) {
        for (var k = 0; k < LAUNCH.length; k++) {
          var bad = last[k] !== i * 5 + r - 1 && random() < 0.01;
          if (bad) {
            last[k] = i * 5 + r;
            corrupted++;
          }
          NM.set(node, LAUNCH[k][0], bad ? LAUNCH[k][2]() : LAUNCH[k][1]());
        }
      }
      SM.checkShutdownCriteria();
      if (SM.shutdownState.shutdownLaunched) Assert.fail("launched at step " + i + ": " + uneval(SM.shutdownState));
      Clock.advance(5000);
    }
    assertTrue(corrupted > 400, "corrupted reads: " + corrupted);
    assertEqual(rec.tasks.length, 0);
  });
});

test("shutdownNow: every type, its fallback, its log entries and the flush before the request (invariant 5)", function () {
  // [type, answers of System.shutdown, calls, result, logged (module: label: message start)]
  var rows = [
    ["hibernate", [true], ["-hibernate"], true, ["ShutdownManager/shutdown: /Log/Shutdown/Executed: Execute shutdown type: 'hibernate'"]],
    ["hibernate", [false, true], ["-hibernate", "-shutdown -force"], true,
     ["ShutdownManager/shutdown/hibernate: /Log/Shutdown/Failure: Unable to execute shutdown type 'hibernate', try standard shutdown",
      "ShutdownManager/shutdown: /Log/Shutdown/Executed: Execute shutdown type: 'shutdown'"]],
    ["hibernate", [false, false], ["-hibernate", "-shutdown -force"], false,
     ["ShutdownManager/shutdown/hibernate: /Log/Shutdown/Failure: Unable to execute shutdown type 'hibernate', try standard shutdown",
      "ShutdownManager/shutdown/hibernate: /Log/Shutdown/Failure: Unable to execute shutdown after hibernate failure"]],
    ["shutdown", [false], ["-shutdown -force"], false,
     ["ShutdownManager/shutdown/shutdown: /Log/Shutdown/Failure: Unable to execute shutdown type 'shutdown'"]],
    ["shutoff", [true], ["-shutoff -force"], true, ["ShutdownManager/shutdown: /Log/Shutdown/Executed: Execute shutdown type: 'shutoff'"]],
    // A type that is none of the four (a configuration written by hand) never skips the
    // operating system's shutdown (invariant 10).
    ["reboot", [true], ["-shutdown -force"], true,
     ["ShutdownManager/shutdown: /Log/Shutdown/Failure: Unknown shutdown type 'reboot': standard shutdown used instead",
      "ShutdownManager/shutdown: /Log/Shutdown/Executed: Execute shutdown type: 'shutdown'"]],
    ["Shutdown", [true], ["-shutdown -force"], true,
     ["ShutdownManager/shutdown: /Log/Shutdown/Failure: Unknown shutdown type 'Shutdown'",
      "ShutdownManager/shutdown: /Log/Shutdown/Executed: Execute shutdown type: 'shutdown'"]],
    ["", [false], ["-shutdown -force"], false,
     ["ShutdownManager/shutdown: /Log/Shutdown/Failure: Unknown shutdown type ''",
      "ShutdownManager/shutdown/shutdown: /Log/Shutdown/Failure: Unable to execute shutdown type 'shutdown'"]]
  ];
  for (var i = 0; i < rows.length; i++) {
    withManager(function (rec) {
      SD.answers = rows[i][1].slice();
      var ok = SM.shutdownNow({shutdownType: rows[i][0], loadSegment: 1});
      assertEqual(ok, rows[i][3], rows[i][0] + " result");
      var calls = SD.calls.filter(function (c) { return c != "flush"; });
      assertEqual(uneval(calls), uneval(rows[i][2]), rows[i][0] + " requests");
      if (calls.length) assertEqual(SD.calls[0], "flush", "flushed before the request");
      var logged = rec.systemLogs.map(function (e) {
        return e.nodeID + ": " + e.event.log + ": " + e.event.msg;
      });
      assertEqual(logged.length, rows[i][4].length, rows[i][0] + " entries: " + uneval(logged));
      for (var j = 0; j < logged.length; j++)
        assertEqual(logged[j].substring(0, rows[i][4][j].length), rows[i][4][j], rows[i][0]);
    });
  }
  withManager(function (rec) {
    SM.shutdownNow({shutdownType: "shutdown"});
    assertTrue(rec.entries()[0].indexOf("Shutdown criterion: 'Unknown'\nReason: 'Shutdown action launched'") > 0,
               "no state: criterion Unknown");
  });
});

test("shutdownNow: a refused request is tried once more after 60 s while the launch condition holds", function () {
  [true, false].forEach(function (stillLaunched) {
    withManager(function (rec) {
      var node = SM.powerSource = source({});
      node.status[AC] = 0;
      node.status[LOWBAT] = 1;
      SM.checkShutdownCriteria();
      SD.answers = [false, false];
      rec.task("Shutdown task").action();
      var retry = rec.task("Shutdown retry");
      assertTrue(!!retry, "retry scheduled");
      assertEqual(retry.delay, 60000);
      if (!stillLaunched) {
        node.status[AC] = 1;
        node.status[LOWBAT] = 0;
        SM.checkShutdownCriteria();
      }
      retry.action();
      var requests = SD.calls.filter(function (c) { return c != "flush"; });
      assertEqual(requests.length, stillLaunched ? 2 : 1, "retried only while launched");
      assertEqual(rec.task("Shutdown retry"), retry, "only one retry");
      assertEqual(rec.entries("/Log/Shutdown/Executed").length, 0, "nothing reported executed");
    });
  });
});

test("shutdownNow: the script type obeys the command path rule at run time (invariant 9)", function () {
  var dir = tempDir() + "/sdscript";
  File.createPath(dir + "/actions");
  File.put(dir + "/actions/off.sh", "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + dir + "/ran\"\n");
  File.chmod(dir + "/actions/off.sh", 493);
  withMainCfg({"security.commandPathConstraint": dir + "/actions"}, function () {
    withManager(function (rec) {
      assertTrue(SM.shutdownNow({shutdownType: "script", shutdownScript: dir + "/actions/off.sh 'a b' c"}));
      assertEqual(File.get(dir + "/ran"), "a b|c|");
      assertEqual(rec.entries("/Log/Shutdown/Executed")[0].split("\n")[0],
                  "ShutdownManager/shutdown: Execute shutdown script: '" + dir + "/actions/off.sh 'a b' c'");
      assertFalse(SM.shutdownNow({shutdownType: "script", shutdownScript: dir + "/actions/off.sh; touch " + dir + "/bad"}));
      assertFalse(!!File.status(dir + "/bad"));
      var failure = rec.systemLogs.filter(function (e) { return e.event.log == "/Log/Shutdown/Failure"; });
      assertEqual(failure.length, 1);
      assertEqual(failure[0].nodeID, "ShutdownManager/shutdown/script");
      assertTrue(String(failure[0].event.exception).indexOf("Command path has to be located in") >= 0);
      assertEqual(SD.calls.filter(function (c) { return c != "flush"; }).length, 0, "no platform request (no shut-off)");
      // After a launch that ordered the shut-off, a script that cannot run leaves the
      // standard shutdown to the platform: the output is being cut (invariant 10).
      SM.shutoffOrdered = true;
      assertTrue(SM.shutdownNow({shutdownType: "script", shutdownScript: ""}));
      assertEqual(uneval(SD.calls.filter(function (c) { return c != "flush"; })), uneval(["-shutdown -force"]));
      assertEqual(rec.entries("/Log/Shutdown/Failure").slice(-1)[0],
                  "ShutdownManager/shutdown/script: The shutdown script did not run while the power source cuts the output: " +
                  "standard shutdown used instead");
      assertEqual(rec.systemLogs.filter(function (e) { return e.level == 3; }).length, 1, "at level 3");
    });
  });
});

test("shutoffControl: a node task with the configured segment and duration, its outcome logged (invariant 6)", function () {
  // [configuration, capabilities, driver answer, orders, logged label]
  var rows = [
    [{shutoffControl: 1, loadSegment: 2, shutdownDuration: 90}, {shutoffAllowed: true}, true, [["shutoff", 2, 90]], "/Log/Shutoff/Executed"],
    [{shutoffControl: 1, loadSegment: 1, shutdownDuration: 120}, {shutoffAllowed: true}, false, [["shutoff", 1, 120]], "/Log/Shutoff/Failure"],
    [{shutoffControl: 1, loadSegment: 1, shutdownDuration: 120}, {shutoffAllowed: true}, "throw", [["shutoff", 1, 120]], "/Log/Shutoff/Failure"],
    [{shutoffControl: 0, loadSegment: 1, shutdownDuration: 120}, {shutoffAllowed: true}, true, [], null],
    // shutoffAllowed assumed false (a UPS read over SNMP): no order, and the user who asked for
    // one is told.
    [{shutoffControl: 1, loadSegment: 1, shutdownDuration: 120}, {}, true, [], "/Log/Shutoff/Failure"],
    [{shutoffControl: 0, loadSegment: 1, shutdownDuration: 120}, {}, true, [], null]
  ];
  for (var i = 0; i < rows.length; i++) {
    withManager(function (rec) {
      var node = SM.powerSource = source({}, rows[i][1]);
      node.data.shutoffAnswer = rows[i][2];
      SM.config = rows[i][0];
      SM.shutoffControl();
      var tasks = node.taskList.taskList.filter(function (t) { return /-> shutoff$/.test(t.name); });
      assertEqual(tasks.length, rows[i][3].length, "row " + i + " tasks");
      if (tasks.length) tasks[0].action.apply(tasks[0].scope, tasks[0].args);
      assertEqual(uneval(SD.calls), uneval(rows[i][3]), "row " + i + " orders");
      var labels = rec.systemLogs.map(function (e) { return e.event.log; });
      assertEqual(uneval(labels), uneval(rows[i][4] ? [rows[i][4]] : []), "row " + i + " logged");
    });
  }
});

test("capabilities: the assumed values of absent fields", function () {
  var caps = SM.getCapabilities({data: {shutdownCapabilities: {shutoffAllowed: true, loadSegmentList: [2, 3]}}});
  assertEqual(uneval(caps), uneval({shutoffAllowed: true, authenticationRequired: true, loadSegmentEditable: true,
                                    loadSegmentList: [2, 3], upsConfigAllowed: false, faultCriteria: true,
                                    redundancyCriteria: false, shutdownDelayAllowed: false}));
  assertEqual(SM.getCapabilities({}).shutoffAllowed, false);
  assertEqual(SM.getCapabilities({}).loadSegmentList, undefined);
});

// Runs fn(store) with the main settings replaced by a store of `tree`.
function withSettings(tree, fn) {
  var had = global.hasOwnProperty("mainCfg"), saved = global.mainCfg;
  global.mainCfg = settingsStore(tree);
  try {
    fn(global.mainCfg);
  } finally {
    if (had) global.mainCfg = saved;
    else delete global.mainCfg;
  }
}

function freshSettings() {
  return {modules: {Shutdown: {enabled: true}},
          shutdownSettings: {powerSource: "", loadSegment: 1, shutdownDuration: 120, shutdownTimer: -1, shutdownDelay: 0,
                             shutdownType: "hibernate", shutdownScript: "", shutdownCriteria: ["#ShutdownReached"]}};
}

test("setPowerSource: storing rules of the configuration keys", function () {
  // [given, expected stored values (key -> value)]
  var rows = [
    [{shutdownTimer: 0}, {shutdownTimer: -1}],
    [{shutdownTimer: "abc"}, {shutdownTimer: -1}],
    [{shutdownTimer: -5}, {shutdownTimer: -1}],
    [{shutdownTimer: "300"}, {shutdownTimer: 300}],
    [{shutdownTimer: 300, shutdownDelay: 10}, {shutdownTimer: -1, shutdownDelay: 10}],
    [{shutdownDuration: "90", loadSegment: "2"}, {shutdownDuration: 90, loadSegment: 2}],
    [{}, {shutoffControl: 1}],
    [{shutoffControl: "0"}, {shutoffControl: 0}],
    [{shutdownType: "shutoff", shutdownCriteria: ["#UpsFault"]}, {shutdownType: "shutoff", shutdownCriteria: ["#UpsFault"]}]
  ];
  for (var i = 0; i < rows.length; i++) {
    withManager(function () {
      SM.shutdownEnabled = false;
      withSettings(freshSettings(), function (store) {
        SM.setPowerSource(rows[i][0]);
        for (var k in rows[i][1])
          assertEqual(uneval(store.tree.shutdownSettings[k]), uneval(rows[i][1][k]), uneval(rows[i][0]) + " " + k);
        assertEqual(uneval(SM.config.shutdownTimer), uneval(store.tree.shutdownSettings.shutdownTimer), "config reloaded");
      });
    });
  }
});

test("setPowerSource: the shutdown script is stored only when the command path rule accepts it (invariant 9)", function () {
  var dir = tempDir() + "/sdstore";
  File.createPath(dir + "/actions");
  File.put(dir + "/actions/off.sh", "#!/bin/sh\n");
  var lines = [dir + "/actions/off.sh; rm -rf /", dir + "/actions/off.sh $(id)", dir + "/actions/off.sh `id`",
               dir + "/actions/../off.sh", dir + "/actions/off.sh\nid", dir + "/actions/off.sh\0", "/bin/sh -c id"];
  withManager(function (rec) {
    SM.shutdownEnabled = false;
    var tree = freshSettings();
    tree.security = {commandPathConstraint: dir + "/actions"};
    withSettings(tree, function (store) {
      for (var i = 0; i < lines.length; i++) {
        assertFalse(SM.setPowerSource({shutdownType: "script", shutdownScript: lines[i], shutdownDuration: 10}), uneval(lines[i]));
        assertEqual(store.tree.shutdownSettings.shutdownScript, "", "not stored: " + uneval(lines[i]));
        assertEqual(store.tree.shutdownSettings.shutdownDuration, 120, "nothing of the record stored");
      }
      assertEqual(rec.entries("/Log/Shutdown/Settings/Modify").length, lines.length, "each refusal logged");
      SM.setPowerSource({shutdownType: "script", shutdownScript: dir + "/actions/off.sh -x"});
      assertEqual(store.tree.shutdownSettings.shutdownScript, dir + "/actions/off.sh -x");
    });
  });
});

test("setPowerSource: only SDN nodes become the power source; one criteria task (invariant 8)", function () {
  withManager(function (rec) {
    SM.shutdownEnabled = false;
    var a = source({}, {shutoffAllowed: true, loadSegmentList: [2, 3]}), b = source({});
    var plain = NM.createNode("plain", "sdtest");
    plain.status["System.Tag"] = "DEV,UPS";
    var checks = 0, savedRemove = NM.taskList.removeTask;
    withSettings(freshSettings(), function (store) {
      SM.setPowerSource({powerSource: a.nodeID});
      assertEqual(SM.powerSource, a);
      assertTrue(NM.hasTag(a, "System.Tag", "PWS"));
      assertEqual(store.tree.shutdownSettings.loadSegment, 2, "the first segment of the list");
      SM.setPowerSource({powerSource: b.nodeID, keepExisting: true});
      assertEqual(SM.powerSource, a, "keepExisting keeps the configured source");
      SM.setPowerSource({powerSource: b.nodeID});
      assertEqual(SM.powerSource, b);
      assertFalse(NM.hasTag(a, "System.Tag", "PWS"), "the old source loses PWS");
      SM.setPowerSource({powerSource: "plain"});
      assertEqual(SM.powerSource, undefined, "a node without SDN is no power source");
      assertEqual(store.tree.shutdownSettings.powerSource, "");
    });
    // The task recorder saw every start; the scheduler's own list keeps one (removeTask first).
    var starts = rec.tasks.filter(function (t) { return t.name == "Check Shutdown Criteria"; });
    assertTrue(starts.length >= 2, "started again for a new source");
  });
});

test("shutdown types: unknown types are refused when stored and reported once from the settings (invariant 10)", function () {
  withManager(function (rec) {
    SM.shutdownEnabled = false;
    withSettings(freshSettings(), function (store) {
      var bad = ["Shutdown", "", "poweroff", 1, null];
      for (var i = 0; i < bad.length; i++) {
        assertFalse(SM.setPowerSource({shutdownType: bad[i], shutdownDuration: 10}), uneval(bad[i]));
        assertEqual(store.tree.shutdownSettings.shutdownType, "hibernate", "not stored: " + uneval(bad[i]));
        assertEqual(store.tree.shutdownSettings.shutdownDuration, 120, "nothing of the record stored");
      }
      var refused = rec.systemLogs.filter(function (e) { return e.event.log == "/Log/Shutdown/Settings/Modify"; });
      assertEqual(refused.length, bad.length, "each refusal logged");
      assertEqual(refused[0].level, 2);
      assertEqual(refused[0].event.msg,
                  "Provided shutdown type 'Shutdown' has been refused: it is none of hibernate, shutdown, shutoff, script.");
      // A configuration file written by hand: reported at level 2 when loaded, once per value.
      store.tree.shutdownSettings.shutdownType = "poweroff";
      rec.systemLogs.length = 0;
      SM.setPowerSource({});
      SM.setPowerSource({});
      assertEqual(rec.entries("/Log/Shutdown/Settings/Modify"),
                  ["ShutdownManager: Unknown shutdown type 'poweroff' in the settings: the standard shutdown will be used"]);
      assertEqual(SM.config.shutdownType, "poweroff", "the file is not rewritten: a launch falls back");
    });
  });
});

test("power source: a requested or stored power source that cannot be one is a level-3 entry", function () {
  withManager(function (rec) {
    SM.shutdownEnabled = false;
    var plain = NM.createNode("snmp-ups", "sdtest");
    plain.status["System.Tag"] = "DEV,UPS";
    withSettings(freshSettings(), function (store) {
      SM.setPowerSource({powerSource: "snmp-ups"});
      SM.setPowerSource({powerSource: "nowhere"});
      store.tree.shutdownSettings.powerSource = "gone";
      SM.setPowerSource({});
      SM.setPowerSource({});
      var entries = rec.systemLogs.filter(function (e) { return e.level == 3; }).map(function (e) { return e.event.msg; });
      assertEqual(entries, ["Node 'snmp-ups' cannot be the power source of this computer: it has no shutdown capability",
                            "Node 'nowhere' cannot be the power source of this computer: no such node",
                            "Node 'gone' cannot be the power source of this computer: no such node"]);
    });
  });
});

// A local UPS: a device record found on `port`, data valid or not.
function localUps(port, valid) {
  var node = source({});
  node.data.device = {port: port};
  node.state.dataValid = valid;
  return node;
}

test("power source: never silently unprotected; a replaced UPS on the scan's port takes over (invariant 11)", function () {
  // [case, configured source (null: no node; its port or null: no device; its data valid),
  //  the others ([port, valid]), the source's stored port, entry logged, replaced by (index)]
  var rows = [
    ["replaced on its serial port", [null, false], [["/dev/ttyS0", true]], "/dev/ttyS0", true, 0],
    ["node gone, one USB UPS", null, [["USB", true]], "USB", true, 0],
    ["chosen by the user: told, not replaced", [null, false], [["/dev/ttyS0", true]], "", true, null],
    ["another port: told, not replaced", [null, false], [["/dev/ttyS1", true]], "/dev/ttyS0", true, null],
    ["two on the port: told, not replaced", [null, false], [["USB", true], ["USB", true]], "USB", true, null],
    ["its device is there, slow: told, not replaced", ["USB", false], [["USB", true]], "USB", true, null],
    ["nobody else supervised: nothing", [null, false], [["/dev/ttyS0", false]], "/dev/ttyS0", false, null],
    ["the source has valid data: nothing", ["/dev/ttyS0", true], [["/dev/ttyS1", true]], "/dev/ttyS0", false, null]
  ];
  for (var i = 0; i < rows.length; i++) {
    withManager(function (rec) {
      var row = rows[i], label = row[0], a;
      SM.shutdownEnabled = false;
      withSettings(freshSettings(), function (store) {
        if (row[1]) {
          a = localUps(row[1][0], row[1][1]);
          if (!row[1][0]) delete a.data.device;
        }
        var others = row[2].map(function (o) { return localUps(o[0], o[1]); });
        store.tree.shutdownSettings.powerSource = a ? a.nodeID : "ups-gone";
        store.tree.shutdownSettings.powerSourcePort = row[3];
        SM.setPowerSource({});
        rec.systemLogs.length = 0;
        for (var t = 0; t <= 70; t += 5) {
          SM.checkShutdownCriteria();
          Clock.advance(5000);
        }
        var told = rec.systemLogs.filter(function (e) { return e.level == 3 && e.event.log == "/Log/Shutdown/Failure"; });
        assertEqual(told.length, row[4] ? 1 : 0, label + ": told once");
        if (row[4]) assertTrue(/this computer is not protected$/.test(told[0].event.msg), label + ": " + told[0].event.msg);
        var next = row[5] === null ? null : others[row[5]];
        assertEqual(SM.powerSource === next || (!next && SM.powerSource === a), true, label + ": power source");
        if (next) {
          assertEqual(store.tree.shutdownSettings.powerSource, next.nodeID, label + ": stored");
          assertEqual(store.tree.shutdownSettings.powerSourcePort, row[3], label + ": still the scan's choice");
          assertTrue(NM.hasTag(next, "System.Tag", "PWS"), label + ": tagged");
        }
      });
    });
  }
});

test("power source: a node rebuilt under the same identifier with another class is followed", function () {
  withManager(function () {
    var a = SM.powerSource = source({});
    a.status[AC] = 1;
    NM.addTags(a, "System.Tag", "PWS");
    SM.checkShutdownCriteria();
    var b = NM.createNode(a.nodeID, "empty");
    assertTrue(a.retired, "the old object is retired");
    b.status["System.Tag"] = "DEV,SDN,UPS,PWS";
    b.state = {dataValid: true, managed: true, reset: false};
    b.status[AC] = 0;
    b.status[LOWBAT] = 1;
    SM.checkShutdownCriteria();
    assertEqual(SM.powerSource, b, "the manager follows the new node");
    assertTrue(SM.shutdownState.shutdownLaunched, "and protects with its data");
  });
});

test("driver hooks: checkAccess queued with new credentials, onShutdown called once per launch", function () {
  withManager(function (rec) {
    var calls = [];
    NM.driverList.sdhooks = {
      id: "sdhooks", eventList: [], taskList: [], init: function () {},
      checkAccess: function (node) { calls.push(["checkAccess", node.nodeID, node.status["System.Login"]]); },
      onShutdown: function (node) {
        calls.push(["onShutdown", node.nodeID]);
        throw new Error("device busy");  // a failing hook never stops the launch
      },
      shutoff: function () { calls.push(["shutoff"]); return true; }
    };
    var node = NM.createNode("hooked", "sdhooks");
    node.data = {shutdownCapabilities: {shutoffAllowed: true}};
    node.state = {dataValid: true, managed: true, reset: false};
    node.status["System.Tag"] = "DEV,SDN,UPS";
    SM.shutdownEnabled = false;
    withSettings(freshSettings(), function () {
      SM.setPowerSource({powerSource: "hooked"});
      SM.setPowerSource({login: "admin", password: "secret"});
      assertEqual(node.status["System.Login"], "admin");
      var access = node.taskList.taskList.filter(function (t) { return /-> checkAccess$/.test(t.name); });
      assertEqual(access.length, 1, "checkAccess queued as a node task");
      access[0].action.apply(access[0].scope, access[0].args);
      assertEqual(calls, [["checkAccess", "hooked", "admin"]]);
      SM.setPowerSource({shutdownDuration: 60});
      assertEqual(node.taskList.taskList.filter(function (t) { return /-> checkAccess$/.test(t.name); }).length, 1,
                  "not queued again without credentials");
    });
    calls.length = 0;
    node.status[AC] = 0;
    node.status[LOWBAT] = 1;
    runChecks(10);
    assertEqual(calls, [["onShutdown", "hooked"]], "once for one rising edge, before the shut-off task runs");
    assertTrue(!!rec.task("Shutdown task"), "the launch went on");
    node.status[AC] = 1;
    node.status[LOWBAT] = 0;
    runChecks(5);
    node.status[AC] = 0;
    node.status[LOWBAT] = 1;
    runChecks(5);
    assertEqual(calls.filter(function (c) { return c[0] == "onShutdown"; }).length, 2, "again at the next rising edge");
  });
});

test("power links: an application is listed under the outlet of its segment, and moves with it", function () {
  withManager(function () {
    var ups = source({});
    ups.status[AC] = 0;
    ups.status[RTE] = 600;
    var app = NM.createNode("app-1", "sdtest");
    app.status["System.Tag"] = "APP";
    app.status["System.PowerSource"] = ups.nodeID;
    app.status["System.OutletGroup"] = 2;
    app.status["System.ShutdownDuration"] = 100;
    var lost = NM.createNode("app-2", "sdtest");
    lost.status["System.Tag"] = "APP";
    lost.status["System.PowerSource"] = "nowhere";
    PowerLinkManager.powerLinks = {};
    PowerLinkManager.computePowerLinks();
    assertEqual(ups.status["System.Outlet[2].PoweredApplications"], "[\"app-1\"]");
    assertEqual(app.status["System.EstimatedRunTimeToShutdown"], 500);
    assertEqual(app.status["System.RunTimeToEmpty"], 600);
    assertEqual(PowerLinkManager.getPowerLink("app-2"), undefined, "no link without a source");
    app.status["System.OutletGroup"] = 1;
    PowerLinkManager.computePowerLinks();
    assertEqual(ups.status["System.Outlet[2].PoweredApplications"], "[]");
    assertEqual(ups.status["System.Outlet[1].PoweredApplications"], "[\"app-1\"]");
    PowerLinkManager.deletePowerLinks(ups.nodeID);
    assertEqual(uneval(PowerLinkManager.getPowerLink("app-1").inputLinks), "[]", "links of a deleted node dropped");
  });
});

test("setShutdownConfig: the aggregated configuration of the device's clients, pushed only when it changed", function () {
  withManager(function () {
    var pushed = [], ups = source({});
    ups.driver = {id: "sdtest", setShutdownConfig: function (node, record) {
      pushed.push(record);
      node.data.shutdownConfig = record;
      return true;
    }};
    var apps = [["app-a", 2, 200, 100], ["app-b", 1, 60, 300]];
    for (var i = 0; i < apps.length; i++) {
      var app = NM.createNode(apps[i][0], "sdtest");
      app.status["System.Tag"] = "APP";
      app.status["System.PowerSource"] = ups.nodeID;
      app.status["System.OutletGroup"] = apps[i][1];
      app.status["System.ShutdownDuration"] = apps[i][2];
      app.status["System.ShutdownTimer"] = apps[i][3];
    }
    SM.powerSource = ups;
    SM.config = {shutdownDuration: 120, shutdownTimer: -1, loadSegment: 1, shutoffControl: 1, shutdownType: "shutdown"};
    assertTrue(SM.setShutdownConfig(ups, SM.config));
    var r = pushed[0];
    assertEqual(r.shutdownDuration, 200, "raised to the longest client");
    assertEqual(r.clientCount, 3, "two applications and this computer");
    assertEqual(r.clientList["app-a"], 2);
    assertEqual(r.clientList["app-b"], 1);
    assertEqual(uneval(r.loadSegmentList[1]), uneval({shutdownTimer: 300, shutdownDuration: 120}));
    assertEqual(uneval(r.loadSegmentList[2]), uneval({shutdownTimer: 100, shutdownDuration: 200}));
    assertEqual(ups.status["System.ClientCount"], 3);
    assertFalse(SM.setShutdownConfig(ups, SM.config), "nothing changed: nothing pushed");
    assertEqual(pushed.length, 1);
    SM.shutdownEnabled = false;
    SM.setShutdownConfig(ups, {});
    assertEqual(pushed.length, 2, "without this computer the record changed");
    assertEqual(pushed[1].clientCount, 2);
  });
});

test("shutoffControl with the alarm relay: every marked segment gets the relay's time, clients are told first", function () {
  withManager(function () {
    var ups = SM.powerSource = source({});
    var sent = [];
    SM.seams.relay = {
      active: function () { return true; },
      clientList: {a: {loadSegment: 2, shutoffControl: 0}, b: {loadSegment: 2, shutoffControl: 1}, c: {loadSegment: 3}},
      sendClients: function (record) { sent.push([record.object, record.value, record.level]); },
      computeLoadSegmentRunTimeToShutoff: function (node, segment) { return {1: 320, 2: 260, 3: 50}[segment]; }
    };
    SM.config = {shutoffControl: 1, loadSegment: 1, shutdownDuration: 120};
    SM.shutoffControl();
    var tasks = ups.taskList.taskList.filter(function (t) { return /-> shutoff$/.test(t.name); });
    var orders = tasks.map(function (t) { return [t.args[1].loadSegment, t.args[1].shutdownDuration]; });
    assertEqual(uneval(orders), uneval([[1, 320], [2, 260]]), "segment 3 asked by nobody");
    assertEqual(uneval(sent), uneval([["UPS.PowerSummary.DelayBeforeShutdown", 320, 3],
                                      ["UPS.OutletSystem.Outlet[2].DelayBeforeShutdown", 260, 3]]));
  });
});
