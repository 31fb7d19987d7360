// test_utils_trace.js: the trace functions of scripts/libs/utils.js: the exact trace line, the
// trace file (naming, appending, rollover past maxKBytes), debug/error/log/echo/profile, hooks,
// heap-lock hold reports and Debug.getConfig over real settings files in a temporary
// installation directory.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/settings.js");

var LINE = /^(\d{4}\/\d\d\/\d\d-\d\d:\d\d:\d\d\.\d{3}) \| (.*?) \| (.*)$/;

// Runs fn with a fresh Debug state and System.print captured; restores both after.
function withDebug(fields, fn) {
  var saved = {}, printed = [], print = System.print, k;
  for (k in Debug) saved[k] = Debug[k];
  Debug.enabled = false;
  Debug.traceFile = undefined;
  Debug.verbose = {};
  Debug.hooks = {};
  Debug.maxKBytes = 1024;
  for (k in fields) Debug[k] = fields[k];
  System.print = function (text) {
    printed.push(text);
  };
  try {
    fn(printed);
  } finally {
    System.print = print;
    for (k in saved) Debug[k] = saved[k];
  }
}

function lines(path) {
  var text = File.get(path);
  return text === "" ? [] : text.replace(/\n$/, "").split("\n");
}

var dirCount = 0;
function freshDir() {
  var dir = tempDir() + "/d" + (++dirCount);
  File.createDir(dir);
  return dir;
}

test("a trace line: date, padded module, formatted message; long names are not cut", function () {
  var dir = freshDir();
  withDebug({}, function (printed) {
    openTrace(dir + "/t_{0}.log");
    var module33 = "M23456789012345678901234567890123";
    trace("Short", "x={0} y={1}", 1, "two");
    trace(module33, "plain");
    trace("Braces", "kept {0} as is");
    var got = lines(Debug.traceFile);
    assertEqual(got.length, 3);
    var m = LINE.exec(got[0]);
    assertTrue(m !== null, got[0]);
    assertEqual(m[2], "Short" + new Array(28).join(" "));
    assertEqual(m[3], "x=1 y=two");
    assertEqual(got[1].split(" | ")[1], module33, "33 characters stay whole");
    assertEqual(got[2].split(" | ")[2], "kept {0} as is", "without arguments the message is written as it is");
    var now = new Date().format();
    assertEqual(m[1].substring(0, 10), now.substring(0, 10));
    assertEqual(printed.length, 0, "nothing printed outside debug mode");
  });
});

test("a value cannot forge trace lines: controls are escaped, wide characters written as UTF-8", function () {
  var dir = freshDir();
  var forged = "\n2026/01/01-00:00:00.000 | Forged                           | mains lost";
  var cases = [
    // [module, message, argument, the message part of the line]
    ["HIDLayer", "serial {0}", "SN1" + forged, "serial SN1\\n2026/01/01-00:00:00.000 | Forged" +
        "                           | mains lost"],
    ["XCP", "Found device: AB\r\x00\x7f\x1b[2K", undefined, "Found device: AB\\r\\x00\\x7F\\x1B[2K"],
    ["Scan", "{0}", "a\xc2\x85b\tc", "a\\x85b\\tc"],
    ["Scan", "{0}", "\u010a\u20ac\xc3\xa9", "\xc4\x8a\xe2\x82\xac\xc3\xa9"],
    ["Mod\nule", "m", undefined, "m"]
  ];
  withDebug({enabled: true}, function (printed) {
    openTrace(dir + "/forge_{0}.log");
    for (var i = 0; i < cases.length; i++) trace(cases[i][0], cases[i][1], cases[i][2]);
    var got = lines(Debug.traceFile);
    assertEqual(got.length, cases.length, "one line per entry");
    assertEqual(printed, got, "the console shows the same lines");
    for (var j = 0; j < cases.length; j++) {
      var m = LINE.exec(got[j]);
      assertTrue(m !== null, got[j]);
      assertEqual(m[3], cases[j][3], "case " + j);
    }
    assertEqual(LINE.exec(got[4])[2], "Mod\\nule" + new Array(26).join(" "), "the module name too");
  });
});

test("the system log keeps its multi-line messages; only their trace line is escaped", function () {
  var entries = [];
  var previous = log.setSink(function (date, module, level, event) {
    entries.push(event.msg);
  });
  try {
    withDebug({enabled: true}, function (printed) {
      var msg = "Execute shutdown type: 'shutoff'\nShutdown criterion: 'SN\r\n1'";
      log({module: "ShutdownManager", level: 2, log: "/Log/Shutdown/Executed", msg: msg});
      assertEqual(entries, [msg], "the entry holds the message as it is");
      assertEqual(printed.length, 1);
      assertEqual(LINE.exec(printed[0])[3], "Execute shutdown type: 'shutoff'\\nShutdown criterion: 'SN\\r\\n1'");
    });
  } finally {
    log.setSink(previous);
  }
});

test("nothing is traced without debug mode or a trace file", function () {
  withDebug({}, function (printed) {
    trace("M", "lost");
    debug("M", "lost");
    error("M", "lost");
    assertEqual(printed.length, 0);
  });
});

test("openTrace names the file from the date and empties it", function () {
  var dir = freshDir();
  withDebug({}, function () {
    var name = openTrace(dir + "/run_{0}.log");
    assertTrue(/\/run_\d{8}_\d{6}(_\d+)?\.log$/.test(name), name);
    assertEqual(Debug.traceFile, name);
    var stamp = /run_(\d{8}_\d{6})/.exec(name)[1];
    var d = new Date();
    var today = d.getFullYear() + String.leftPad(d.getMonth() + 1, 2, "0") + String.leftPad(d.getDate(), 2, "0");
    assertEqual(stamp.substring(0, 8), today);
    trace("M", "one");
    assertEqual(lines(name).length, 1);
    var fixed = openTrace(dir + "/fixed.log");
    assertEqual(fixed, dir + "/fixed.log");
    trace("M", "two");
    var again = openTrace(dir + "/fixed.log");
    assertEqual(again, dir + "/fixed_1.log", "a second file of the same name gets a counter");
    assertEqual(lines(fixed).length, 1, "the earlier file is not emptied");
  });
});

test("the trace file rolls over past maxKBytes and tracing goes on in the new file", function () {
  var dir = freshDir();
  withDebug({maxKBytes: 0.25, baseFileName: dir + "/roll_{0}.log"}, function () {
    var first = openTrace(Debug.baseFileName);
    var files = {};
    files[first] = true;
    for (var i = 0; i < 40; i++) {
      trace("Roller", "line {0} of the rollover test", i);
      files[Debug.traceFile] = true;
    }
    var names = Object.keys(files);
    assertTrue(names.length >= 3, "several files: " + names.join(", "));
    var seen = [];
    for (var j = 0; j < names.length; j++) {
      var st = File.status(names[j]);
      assertTrue(st && st.size <= 256 + 120, names[j] + " holds about maxKBytes: " + (st && st.size));
      assertTrue(/roll_\d{8}_\d{6}(_\d+)?\.log$/.test(names[j]), names[j]);
      var got = lines(names[j]);
      for (var k = 0; k < got.length; k++) seen.push(Number(/line (\d+) of/.exec(got[k])[1]));
    }
    seen.sort(function (a, b) { return a - b; });
    assertEqual(seen.length, 40, "no line lost");
    for (var n = 0; n < 40; n++) assertEqual(seen[n], n);
  });
});

test("debug mode prints; error adds its marker; debug needs a verbose module", function () {
  withDebug({enabled: true, verbose: {Loud: 1, Quiet: 0}}, function (printed) {
    trace("T", "t{0}", 1);
    debug("Loud", "d{0}", 2);
    debug("Quiet", "hidden");
    debug("Unknown", "hidden");
    error("E", "bad {0}", "thing");
    var texts = [];
    for (var i = 0; i < printed.length; i++) texts.push(LINE.exec(printed[i])[3]);
    assertEqual(texts, ["t1", "d2", "!!!!  ERROR : bad thing"]);
  });
});

test("hooks receive every debug message of their module; setHook tells the previous one", function () {
  withDebug({}, function (printed) {
    var got = [];
    Debug.setHook(["A", "B"], function (module, msg) {
      got.push("first:" + module + ":" + msg);
    });
    debug("A", "a={0}", 1);
    debug("B", "b");
    debug("C", "c");
    Debug.setHook("A", function (module, msg) {
      got.push("second:" + module + ":" + msg);
    });
    debug("A", "again");
    Debug.setHook("A", null);
    debug("A", "gone");
    assertEqual(got, ["first:A:a=1", "first:B:b", "first:A:", "second:A:again", "second:A:"]);
    assertFalse(Object.prototype.hasOwnProperty.call(Debug.hooks, "A"));
    assertEqual(printed.length, 0, "hooks work without debug mode");
  });
});

test("log traces and hands a system-log entry to its sink; none without a sink", function () {
  var entries = [];
  var previous = log.setSink(function (date, module, level, event) {
    entries.push({date: date, module: module, level: level, event: event});
  });
  try {
    withDebug({enabled: true}, function (printed) {
      var e = new Error("disk full");
      e.stack = "short line\n" + new Array(120).join("x") + "fn(aaa)@file.js:12";
      log({module: "DB", level: 2, log: "/Log/DB/Error", msg: "write failed", exception: e});
      log({module: "DB", level: 1, log: "/Log/DB/Info", msg: "quiet"});
      assertEqual(entries.length, 2);
      var first = entries[0];
      assertEqual([first.module, first.level, first.event.log, first.event.msg], ["DB", 2, "/Log/DB/Error", "write failed"]);
      assertTrue(Math.abs(first.date - Date.now()) < 5000, "dated now");
      var ex = JSON.parse(first.event.exception);
      assertEqual(ex.message, "disk full");
      assertEqual(ex.stack, "short line\nxxxxxxxxxxxxxxxxxxxx[....])@file.js:12");
      assertEqual(entries[1].event.exception, undefined);
      assertEqual(printed.length, 1, "level 1 traces only for a verbose module");
      assertTrue(/write failed : ERROR Error : disk full/.test(printed[0]), printed[0]);
    });
    log.setSink(null);
    log({module: "DB", level: 2, log: "/Log/DB/Error", msg: "no sink"});
    assertEqual(entries.length, 2, "nothing handed on without a sink");
  } finally {
    log.setSink(previous);
  }
});

test("echo prints a formatted line; profile measures between two calls", function () {
  withDebug({enabled: true, verbose: {Profile: 1}}, function (printed) {
    echo("{0}+{1}", 1, 2);
    assertEqual(printed[0], "1+2");
    assertEqual(profile("op"), "?");
    var ms = profile("op");
    assertTrue(typeof ms == "number" && ms >= 0, String(ms));
    assertTrue(/Profile operation 'op' -> \d+ ms$/.test(printed[1]), printed[1]);
    assertEqual(profile("op"), "?", "a third call starts again");
  });
});

test("traceLockHolds traces recent holds above 50 ms and resets the recent list", function () {
  var real = System.heapLockStats, calls = [];
  System.heapLockStats = function (reset) {
    calls.push(reset);
    return {holds: 3, over50ms: 2, longest: [],
            recent: [{ms: 51, file: "a.js", line: 3}, {ms: 50, file: "b.js", line: 4}, {ms: 700, file: "c.js", line: 5}]};
  };
  try {
    withDebug({enabled: true}, function (printed) {
      assertEqual(Debug.traceLockHolds(), 2);
      assertEqual(calls, [true]);
      assertEqual(printed.length, 2);
      var m = LINE.exec(printed[1]);
      assertEqual(m[2], String.rightPad("Heap", 32));
      assertEqual(m[3], "heap lock held 700 ms at c.js:5");
    });
  } finally {
    System.heapLockStats = real;
  }
  var stats = System.heapLockStats(false);
  assertTrue(typeof stats.holds == "number" && isArray(stats.recent), "the host's figures have the expected shape");
});

// Debug.getConfig reads configs/debug.js relative to the installation directory: run it in a
// temporary one. `userFile` (text) is written to configs/debug.js first when given.
function getConfigIn(userFile, fn) {
  var cwd = File.getCurrentWorkingDir(), dir = freshDir();
  var savedIds = P.idList;
  P.idList = {};
  assertTrue(File.changeDir(dir) !== false);
  try {
    if (userFile !== undefined) {
      File.createDir("configs");
      File.put("configs/debug.js", userFile);
    }
    withDebug({enabled: false, developer: undefined, console: undefined, baseFileName: "run_{0}.log"}, function (printed) {
      Debug.getConfig();
      fn(dir, printed);
    });
  } finally {
    File.changeDir(cwd);
    P.idList = savedIds;
  }
}

test("Debug.getConfig on a first start takes the defaults and saves configs/debug.js", function () {
  getConfigIn(undefined, function (dir) {
    assertFalse(Debug.enabled);
    assertFalse(Debug.developer);
    assertFalse(Debug.console);
    assertEqual(Debug.maxKBytes, 1024);
    assertEqual(Debug.baseFileName, "run_{0}.log");
    assertEqual(Debug.verbose.NodeManager, 1);
    assertEqual(Debug.verbose["HTTPS-Server"], 0);
    assertEqual(Object.keys(Debug.verbose).length, 29);
    assertEqual(Debug.traceFile, undefined, "no trace file outside debug mode");
    var saved = loadUserFile("configs/debug.js");
    assertTrue(saved !== null, "configs/debug.js was written and loads");
    assertEqual(saved.verbose.XMLProxy, 1);
    assertEqual(saved.developerKey, 52764819);
    assertEqual(File.get("configs/debug.js").substring(0, 7), "cfg =\r\n");
  });
});

test("Debug.getConfig: developer mode only with the access code of the settings", function () {
  var cases = [
    ["debug = {developer: 52764819};", true],
    ["debug = {developer: \"52764819\"};", true],
    ["debug = {developer: 12345};", false],
    ["debug = {developer: \"\"};", false],
    ["debug = {developer: 777, developerKey: 777};", true],
    ["debug = {developer: 52764819, developerKey: 777};", false]
  ];
  for (var i = 0; i < cases.length; i++) {
    getConfigIn(cases[i][0], function () {
      assertEqual(Debug.developer, cases[i][1], "case " + i);
    });
  }
});

test("Debug.getConfig in debug mode enables the verbose modules and opens the trace file", function () {
  getConfigIn("debug = {enabled: true, maxKBytes: 64, verbose: {Scan: 2, DB: 0}};", function (dir, printed) {
    assertTrue(Debug.enabled);
    assertEqual(Debug.maxKBytes, 64);
    assertTrue(P.checkID("DBG:Scan"));
    assertTrue(P.checkID("DBG:NodeManager"), "defaults complete the user's table");
    assertFalse(P.checkID("DBG:DB"));
    assertTrue(/^run_\d{8}_\d{6}(_\d+)?\.log$/.test(Debug.traceFile), String(Debug.traceFile));
    assertTrue(!!File.status(dir + "/" + Debug.traceFile), "created in the installation directory");
    trace("Check", "written");
    assertEqual(lines(dir + "/" + Debug.traceFile).length, 1);
  });
});

test("Debug.getConfig: a trace size of 0, negative or text is the default, with a warning", function () {
  var cases = [
    // [maxKBytes of the file, size used, warned]
    ["64", 64, false],
    ["1", 1, false],
    ["0", 1024, true],
    ["-5", 1024, true],
    ["\"big\"", 1024, true],
    ["\"2048\"", 1024, true],
    ["null", 1024, true]
  ];
  for (var i = 0; i < cases.length; i++) {
    getConfigIn("debug = {enabled: true, maxKBytes: " + cases[i][0] + "};", function (dir, printed) {
      assertEqual(Debug.maxKBytes, cases[i][1], cases[i][0]);
      var warned = /WARNING : trace size maxKBytes .* is not a number of kilobytes of at least 1; 1024 is used/
          .test(File.get(dir + "/" + Debug.traceFile));
      assertEqual(warned, cases[i][2], cases[i][0]);
    });
  }
});

test("Debug.getConfig traces a failure and keeps the defaults", function () {
  var RealSettings = Settings;
  global.Settings = function () {
    throw new Error("Unable to load settings");
  };
  try {
    var dir = freshDir();
    withDebug({enabled: false, traceFile: dir + "/fail.log"}, function () {
      Debug.getConfig();
      assertEqual(Debug.maxKBytes, 1024);
      var got = lines(dir + "/fail.log");
      assertEqual(got.length, 1, "the error's text, stack included, on one line");
      assertEqual(got[0].split(" | ")[1], String.rightPad("run.js", 32));
      assertTrue(/Error while initializing debug handler: ERROR Error : Unable to load settings\\n  in file /.test(got[0]),
                 got[0]);
    });
  } finally {
    global.Settings = RealSettings;
  }
});
