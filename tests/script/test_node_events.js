// test_node_events.js: how NodeManager (scripts/managers/node_manager.js) hands its events and
// entries to other managers: delivery to the "event" hook after nodeSetMutex (invariant 6: a
// set() from a listener, a listener that blocks while another thread sets, a listener that
// throws), the system-log sink of log(), the wiring table of run.js (NodeManager.wire), the
// start sequence through its hooks and settings, and stop.
include("tests/script/lib/nodes.js");

var EV = {nodes: 0};

// A managed, started node of a fresh class with the given event rows.
function eventNode(rows) {
  var cls = "events_" + (++EV.nodes);
  NM.driverList[cls] = {id: cls, eventList: rows || [], taskList: [], init: function () {}};
  var node = NM.createNode("events-node-" + EV.nodes, cls);
  node.data = {};
  node.state = {reset: false, managed: true};
  node.status["System.Status"] = NM.STATUS.OK;
  return node;
}

var ALARM_ROWS = [{obj: "Test.A", op: "eq", val: 1, level: 3}, {obj: "Test.B", op: "eq", val: 1, level: 2},
                  {obj: "Test.C", op: "eq", val: 1, level: 2}];

// [object, value] of delivered events.
function shapes(events) {
  var out = [];
  for (var i = 0; i < events.length; i++) out.push([events[i].nodeID, events[i].object, events[i].value]);
  return out;
}

// Waits up to ms for check(); its last result.
function waitUntil(check, ms) {
  var deadline = Date.now() + ms;
  while (!check() && Date.now() < deadline) System.sleep(5);
  return check();
}

freshDB("events");

test("invariant 6: a set() from an event listener is stored and delivered after that listener, in recorded order", function () {
  var node = eventNode(ALARM_ROWS), other = eventNode(ALARM_ROWS), depth = 0, maxDepth = 0;
  withSeams(function (rec) {
    NM.on("event", function (evt) {
      depth++;
      maxDepth = Math.max(maxDepth, depth);
      if (evt.object == "Test.A" && evt.value == 1) {
        NM.set(node, "Test.B", 1);    // same node, same thread
        NM.set(other, "Test.C", 1);   // another node
        assertEqual(rec.fired.length, 1, "nothing delivered inside the listener");
      }
      depth--;
    });
    var errors = capturedErrors(function () {
      NM.set(node, "Test.A", 1);
    });
    assertEqual(errors, [], "no lock refused");
    assertEqual([node.status["Test.B"], other.status["Test.C"], node.status["System.Status"], other.status["System.Status"]],
                [1, 1, 3, 2], "the listener's values are stored");
    assertEqual(shapes(rec.fired), [[node.nodeID, "Test.A", 1], [node.nodeID, "Test.B", 1], [other.nodeID, "Test.C", 1]]);
    assertEqual(shapes(rec.logs.map(function (l) { return {nodeID: l.nodeID, object: l.event.object, value: l.event.value}; })),
                shapes(rec.fired), "logged in the same order");
    assertEqual(maxDepth, 1, "never delivered inside a listener");
  });
});

test("invariant 6: a listener that blocks delays no set() of another thread on another node", function () {
  var slow = eventNode(ALARM_ROWS), fast = eventNode(ALARM_ROWS);
  EV.thread = {started: false, done: false, error: null};
  EV.fast = fast;
  var doneWhileBlocked;
  withSeams(function (rec) {
    NM.on("event", function (evt) {
      if (evt.nodeID != slow.nodeID) return;
      // Another thread sets a value while this listener blocks (it sleeps until that set is
      // over, at most 10 s: a set() waiting for this listener would never be).
      var started = ThreadPool.run(function () {
        EV.thread.started = true;
        try {
          NodeManager.set(EV.fast, "Test.B", 1);
        } catch (e) {
          EV.thread.error = String(e);
        }
        EV.thread.done = true;
      }, null);
      assertTrue(!!started, "a pool thread");
      doneWhileBlocked = waitUntil(function () { return EV.thread.done; }, 10000);
    });
    NM.set(slow, "Test.A", 1);
    assertTrue(doneWhileBlocked, "the other thread's set() finished while the listener blocked");
    assertEqual(EV.thread.error, null);
    assertEqual([fast.status["Test.B"], fast.status["System.Status"]], [1, 2], "its value and status stored");
    assertTrue(waitUntil(function () { return rec.fired.length == 2; }, 5000), "both delivered");
    assertEqual(shapes(rec.fired), [[slow.nodeID, "Test.A", 1], [fast.nodeID, "Test.B", 1]], "in recorded order");
  });
});

test("invariant 6: a listener that throws is reported; the other listeners run and the value is stored", function () {
  var node = eventNode(ALARM_ROWS), seen = [];
  var errors = capturedErrors(function () {
    withHooks({event: [function () { throw new Error("mail server down"); }, function (evt) { seen.push(evt.object); }]},
              function () {
      NM.set(node, "Test.A", 1);
      NM.set(node, "Test.B", 1);
    });
  });
  assertEqual(seen, ["Test.A", "Test.B"]);
  assertEqual([node.status["Test.A"], node.status["Test.B"]], [1, 1]);
  assertEqual(errors.length, 2, errors.join(" | "));
  assertTrue(/A listener of 'event' failed: [\s\S]*mail server down/.test(errors[0]), errors[0]);
});

test("log(): system-log entries go through the log recorder with their recent event; none without one", function () {
  withSeams(function (rec) {
    var feed = NM.eventList.length;
    log({module: "DB", level: 2, log: "/Log/DB/Error", msg: "write failed"});
    assertEqual(rec.systemLogs.length, 1);
    var entry = rec.systemLogs[0];
    assertEqual([entry.nodeID, entry.type, entry.level, entry.event.msg], ["DB", NM.TYPE.SYSTEM, 2, "write failed"]);
    assertEqual(NM.eventList.slice(feed), [{logID: entry.logID, date: entry.date, type: NM.TYPE.SYSTEM, level: 2}]);
  });
  withHooks({}, function () {
    var feed = NM.eventList.length;
    log({module: "DB", level: 2, log: "/Log/DB/Error", msg: "no log manager"});
    assertEqual(NM.eventList.length, feed, "no recent event without a log recorder");
  });
});

// ---- wiring ---------------------------------------------------------------------------------------

test("wire: rows of present files bound (dotted paths, NodeManager steps, late objects); absent files skipped", function () {
  var calls = [];
  global.EvTestManager = {
    name: "manager",
    init: function () { calls.push(["init", this.name]); },
    queue: {name: "queue", push: function (e) { calls.push(["push", this.name, e.object]); }}
  };
  var step = function (o, id) { calls.push(["step", o.name, id]); };
  var present = {"a.js": true, "late.js": true};
  try {
    withHooks({}, function () {
      NM.wire([
        ["a.js", "EvTestManager", "init", "start"],
        ["a.js", "EvTestManager", "queue.push", "event"],
        ["a.js", "EvTestManager", step, "nodeRemoved"],
        ["absent.js", "NoSuchManager", "noMethod", "start"],
        ["late.js", "EvTestLate", "removeClient", "nodeRemoved", "late"]
      ], function (file) { return present[file] === true; });
      assertEqual([NM.hooks.start.length, NM.hooks.event.length, NM.hooks.nodeRemoved.length], [1, 1, 2]);
      NM.hooks.start[0]();
      NM.hooks.event[0]({object: "Test.A"});
      NM.hooks.nodeRemoved[0]("n1");
      NM.hooks.nodeRemoved[1]("n1");  // the late object is not there: nothing
      global.EvTestLate = {removeClient: function (id) { calls.push(["late", id]); }};
      NM.hooks.nodeRemoved[1]("n2");
      global.EvTestLate = {};
      assertThrows(function () { NM.hooks.nodeRemoved[1]("n3"); }, "EvTestLate has no method 'removeClient'");
    });
  } finally {
    delete global.EvTestManager;
    delete global.EvTestLate;
  }
  assertEqual(calls, [["init", "manager"], ["push", "queue", "Test.A"], ["step", "manager", "n1"], ["late", "n2"]]);
});

test("wire: a misspelled hook, manager or method fails loudly and wires nothing", function () {
  global.EvTestManager = {init: function () {}, fireEvent: function () {}};
  var present = function (file) { return file != "absent.js"; };
  // [row, expected error text]
  var cases = [
    [["m.js", "EvTestManger", "init", "start"], "m.js: no object 'EvTestManger'"],
    [["m.js", "EvTestManager", "fireEvnt", "event"], "m.js: 'EvTestManager' has no method 'fireEvnt'"],
    [["m.js", "EvTestManager", "init.deeper", "start"], "'EvTestManager' has no method 'init.deeper'"],
    [["m.js", "EvTestManager", "init", "strat"], "m.js: NodeManager has no hook 'strat'"],
    [["absent.js", "NotYetWritten", "init", "strat"], "absent.js: NodeManager has no hook 'strat'"]
  ];
  try {
    for (var i = 0; i < cases.length; i++) {
      withHooks({}, function () {
        var rows = [["m.js", "EvTestManager", "init", "start"], cases[i][0], ["m.js", "EvTestManager", "fireEvent", "event"]];
        assertThrows(function () { NM.wire(rows, present); }, cases[i][1], "case " + i);
        assertEqual(NM.hooks, {}, "case " + i + ": nothing wired");
      });
    }
    withHooks({}, function () {
      var e = assertThrows(function () {
        NM.wire([["m.js", "Nobody", "init", "start"], ["m.js", "EvTestManager", "nothing", "stop"]], present);
      });
      assertTrue(/Nobody/.test(e.message) && /nothing/.test(e.message), "every problem named: " + e.message);
    });
  } finally {
    delete global.EvTestManager;
  }
});

// ---- start and stop through the hooks ----------------------------------------------------------

test("start: node list, start listeners in order, tasks from the settings, scans and power links through hooks", function () {
  resetNodeManager();
  freshDB("events");
  var calls = [], saved = {};
  var values = {"acquisition.flushInterval": 700, "acquisition.watchdogInterval": 900, "scan.firstScan": true,
                "scan.udpScan": false};
  withTestClock(function (clock) {
    withNodeSettings(values, function () {
      withHooks({start: [function () { calls.push("event manager"); }, function () { calls.push("log manager"); }],
                 scan: function (request) { calls.push("scan " + request.type); },
                 powerLinks: function () { calls.push("power links"); }}, function () {
        NM.start();
        var tasks = {};
        for (var i = 0; i < NM.taskList.taskList.length; i++) {
          var t = NM.taskList.taskList[i];
          tasks[t.name] = [t.date - Clock.now(), t.interval];
        }
        assertEqual(tasks, {"Purge Event List": [30000, 30000], "Flush DB": [0, 700], "Check Communication": [900, 900],
                            "Startup Serial Scan": [0, undefined], "Startup USB Scan": [0, undefined],
                            "Compute Power Links": [5000, 20000]});
        assertEqual(calls, ["event manager", "log manager"]);
        assertEqual(values["scan.firstScan"], false, "the first scan is spent");
        var last = NM.eventList[NM.eventList.length - 1];
        assertEqual([last.id, last.type, last.level, last.date], ["start", NM.TYPE.SYSTEM, NM.STATUS.OK, Clock.now()]);
      });
    });
  });
  resetNodeManager();
  withHooks({}, function () {
    withNodeSettings({"scan.firstScan": true}, function () {
      NM.start();
    });
  });
  var names = NM.taskList.taskList.map(function (t) { return t.name; }).sort();
  assertEqual(names, ["Check Communication", "Flush DB", "Purge Event List"], "no listener: no scan, no power links");
  resetNodeManager();
});

test("the Flush DB task writes the queued rows every flushInterval ms of the clock", function () {
  resetNodeManager();
  freshDB("events");
  withTestClock(function (clock) {
    withNodeSettings({"acquisition.flushInterval": 2000, "scan.firstScan": false}, function () {
      withHooks({}, function () {
        NM.start();
        var flush = NM.taskList.taskList.filter(function (t) { return t.name == "Flush DB"; })[0];
        flush.noThread = true;  // run on this thread, so that the test sees the write at once
        NM.taskList.runTaskList(Clock.now());
        DB.insert("nodes", {nodeID: "flushed", nodeClass: "x"});
        // [ms the clock moves, queue written] (a query would flush by itself, so the queue is watched)
        var steps = [[1000, false], [999, false], [1, true]];
        for (var i = 0; i < steps.length; i++) {
          clock.advance(steps[i][0]);
          NM.taskList.runTaskList(Clock.now());
          assertTrue(waitUntil(function () { return flush.state == TaskScheduler.READY; }, 5000), "step " + i + ": task done");
          assertEqual(DB.cache.length == 0, steps[i][1], "step " + i);
        }
        assertEqual(DB.query("SELECT nodeID FROM nodes WHERE nodeID = 'flushed';"), [{nodeID: "flushed"}]);
      });
    });
  });
  resetNodeManager();
});

test("stop: stop listeners, then every driver's close, then stopped listeners; user script and serial lock steps", function () {
  resetNodeManager();
  var calls = [], cls = "events_stop";
  NM.driverList[cls] = {id: cls, eventList: [], taskList: [], init: function () {},
                        close: function (node) { calls.push("close " + node.nodeID); }};
  NM.createNode("stop-1", cls);
  var loader = {stopList: [function () { calls.push("onStop 1"); }, function () { throw new Error("bad script"); },
                           function () { calls.push("onStop 3"); }]};
  var lock = new Mutex(), scan = {serialLock: {USB: lock}};
  var errors = capturedErrors(function () {
    withHooks({stop: function () { NM.runUserScriptStops(loader); calls.push("stop hook"); },
               stopped: function () { NM.releaseSerialLocks(scan); calls.push("stopped hook"); }}, function () {
      NM.stop();
    });
  });
  NM.stopped = false;
  assertEqual(calls, ["onStop 1", "onStop 3", "stop hook", "close stop-1", "stopped hook"]);
  assertEqual(errors.length, 1);
  assertTrue(/User script onStop failed: [\s\S]*bad script/.test(errors[0]), errors[0]);
  assertEqual(scan.serialLock, {}, "serial locks forgotten");
  assertTrue(lock.lock(0), "and free");
  lock.unlock();
  resetNodeManager();
});
