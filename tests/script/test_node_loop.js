// test_node_loop.js: the acquisition loop of NodeManager (scripts/managers/node_manager.js,
// invariant 7) on the test clock: a list is scanned no earlier than its nextDate and no later
// than nextDate + LOOP.granularity, lists that are not due are not visited, a change before the
// loop's planned wake rings its bell, the "loop" listeners keep their cadence, and the loop's
// lists follow the nodes (stored, restored, replaced, deleted). The loop is driven the way
// NodeManager.loop drives it, with the test clock advanced to each planned pass instead of
// waiting for it.
include("tests/script/lib/nodes.js");

var LT = {classes: 0};

// A hand-made node stored in the node manager with an empty task list of its own.
function loopNode(id) {
  var node = {nodeID: id, nodeClass: "none", status: {}, event: {}, data: {}, index: {}, taskList: new TaskScheduler(),
              lock: new Mutex()};
  NM.storeNode(node);
  return node;
}

// Counts the loop's calls of each list's runTaskList: visits[id] = [{now, nextDate}], the
// list's nextDate as the call found it.
function countVisits(nodes) {
  var visits = {};
  nodes.forEach(function (node) {
    var list = node.taskList, scan = list.runTaskList;
    visits[node.nodeID] = [];
    list.runTaskList = function (now) {
      visits[node.nodeID].push({now: now, nextDate: list.nextDate});
      return scan.call(list, now);
    };
  });
  return visits;
}

function totalVisits(visits) {
  var n = 0;
  for (var id in visits) n += visits[id].length;
  return n;
}

// Runs the loop on the test clock until `end`: a pass, then the clock moved to the planned
// next pass (no ring comes: nothing changes outside the passes). Returns the pass count.
function runLoop(clock, end) {
  var passes = 0;
  while (Clock.now() < end) {
    NM.loopPass(Clock.now());
    if (++passes > 100000) Assert.fail("the loop does not advance");
    clock.advance(Math.max(1, NM.planWait(Clock.now())));
  }
  return passes;
}

// Runs fn(clock) with a fresh node manager on the test clock, without hooks.
function withLoop(fn) {
  resetNodeManager();
  return withHooks({}, function () {
    return withTestClock(fn);
  });
}

test("a list is scanned no earlier than its nextDate and no later than nextDate + granularity", function () {
  withLoop(function (clock) {
    var G = NM.LOOP.granularity, t0 = Clock.now(), ran = [];
    // [delay of a one-shot task, interval of a periodic one (0: none)]: one node each.
    var cases = [[0, 0], [1, 0], [50, 0], [99, 0], [100, 0], [101, 0], [250, 0], [999, 0], [1000, 0], [1001, 0],
                 [4321, 0], [59999, 0], [7, 2500], [130, 333]];
    var nodes = cases.map(function (c, i) {
      var node = loopNode("n" + i);
      node.taskList.addTask({name: "t" + i, delay: c[0], interval: c[1], noThread: true, action: function () {
        ran.push({i: i, at: Clock.now()});
      }});
      return node;
    });
    var visits = countVisits(nodes);
    var passes = runLoop(clock, t0 + 60000 + G + 1);  // the last date, 59999, has its pass
    cases.forEach(function (c, i) {
      var runs = ran.filter(function (r) { return r.i == i; }), due = t0 + c[0];
      var least = c[1] ? Math.floor((60000 - c[0]) / (c[1] + G)) : 1;
      assertTrue(runs.length >= least && (c[1] || runs.length == 1), "case " + i + ": " + runs.length + " runs");
      for (var k = 0; k < runs.length; k++) {
        assertTrue(runs[k].at >= due && runs[k].at <= due + G,
                   "case " + i + " run " + k + ": due at +" + (due - t0) + ", ran at +" + (runs[k].at - t0));
        due = runs[k].at + c[1];  // a periodic task's next date counts from its start
      }
      // Every visit found the list due: none before its nextDate.
      visits["n" + i].forEach(function (v) {
        assertTrue(v.now >= v.nextDate,
                   "case " + i + ": visited at +" + (v.now - t0) + " before +" + (v.nextDate - t0));
      });
    });
    // The old loop passed 600 times a minute; now at most two passes per run (a run on the
    // scanning thread makes its list look again: TaskScheduler invariant 5) and one per
    // longest wait.
    assertTrue(passes <= 2 * ran.length + 60000 / NM.LOOP.longestWait + 2,
               passes + " passes for " + ran.length + " runs");
  });
});

test("lists that are not due are not visited; a woken list is visited at the next pass, alone", function () {
  withLoop(function (clock) {
    var nodes = [], t0 = Clock.now();
    for (var i = 0; i < 200; i++) {
      var node = loopNode("idle-" + i);
      node.taskList.addTask({name: "later", delay: 3600000, noThread: true, action: function () {}});
      nodes.push(node);
    }
    NM.loopPass(Clock.now());  // a new list is scanned once, to learn its nextDate
    var visits = countVisits(nodes);
    var passes = runLoop(clock, t0 + 10000);
    assertEqual(totalVisits(visits), 0, "no idle list visited");
    assertTrue(passes <= 10000 / NM.LOOP.longestWait + 1, passes + " passes in 10 s");
    assertEqual(NM.agenda.size(), nodes.length + 1, "every node's list and the manager's are filed");

    var woken = nodes[17].taskList;
    woken.taskList[0].date = Clock.now();  // edited directly: the scheduler is told through wake()
    woken.wake();
    NM.loopPass(Clock.now());
    assertEqual(totalVisits(visits), 1);
    assertEqual([visits["idle-17"].length, woken.taskList.length], [1, 0], "the woken list scanned, its task done");
  });
});

test("a change before the planned wake rings the bell; the pass that follows runs the task", function () {
  withLoop(function (clock) {
    var nodes = [loopNode("a"), loopNode("b")], ran = [];
    nodes[0].taskList.addTask({name: "later", delay: 3600000, noThread: true, action: function () {}});
    // [what changes, the date it brings (ms from now), rings]
    var cases = [
      ["addTask on an idle node", 0, true],
      ["addTask due before the planned wake", 500, true],
      ["addTask due at the planned wake", 1000, false],
      ["addTask due after it", 5000, false],
      ["the node manager's addTask", 0, true],
      ["wake() after a date edited in place", 0, true],
      ["wake() of a list already due", 0, false]
    ];
    cases.forEach(function (c, i) {
      runLoop(clock, Clock.now() + 1);  // a pass: every list filed at its nextDate
      while (NM.wake.pop(0) !== undefined) {}
      var now = Clock.now();
      assertEqual(NM.planWait(now), NM.LOOP.longestWait, "case " + i + ": idle, the longest wait");
      var task = {name: "c" + i, delay: c[1], noThread: true, action: function () { ran.push(i); }};
      if (i == 4) {
        NM.addTask(task);
      } else if (i == 5) {
        var record = nodes[1].taskList.addTask({name: "c5", delay: 3600000, noThread: true, action: task.action});
        assertEqual(NM.wake.size, 0, "an hour away: no ring");
        record.date = now;
        nodes[1].taskList.wake();
      } else if (i == 6) {
        nodes[1].taskList.addTask(task);
        nodes[1].taskList.wake();  // due already: the bell rang for the addTask, not again
        assertEqual(NM.wake.pop(0), true);
        nodes[1].taskList.wake();
      } else {
        nodes[1].taskList.addTask(task);
      }
      assertEqual(NM.wake.size, c[2] ? 1 : 0, "case " + i + ": " + c[0]);
      NM.loopWait();  // a ring ends the wait at once (else it lasts the longest wait)
      assertEqual(NM.wake.size, 0, "case " + i + ": the ring is taken");
      runLoop(clock, now + c[1] + NM.LOOP.granularity + 1);
      assertTrue(ran.indexOf(i) >= 0, "case " + i + ": the task ran");
    });
  });
});

test("'loop' listeners: called at every pass, one at least every granularity; a clock set back; stop", function () {
  withLoop(function (clock) {
    loopNode("idle").taskList.addTask({name: "later", delay: 3600000, noThread: true, action: function () {}});
    NM.loopPass(Clock.now());
    var now = Clock.now();
    assertEqual(NM.planWait(now), NM.LOOP.longestWait, "no listener: the longest wait");
    var calls = [];
    withHooks({loop: function (at) { calls.push(at); }}, function () {
      NM.loopPass(now);
      assertEqual(NM.planWait(now), NM.LOOP.granularity, "a listener: the granularity");
      var t0 = Clock.now();
      runLoop(clock, t0 + 1000);
      assertEqual(calls.length, 1 + 1000 / NM.LOOP.granularity);
    });
    // A clock set back an hour: the spacing counts from now, not from a last pass an hour ahead.
    var soon = loopNode("soon").taskList;
    NM.loopPass(now);
    clock.advance(-3600000);
    soon.addTask({name: "soon", delay: 50, noThread: true, action: function () {}});
    assertEqual(NM.planWait(Clock.now()), NM.LOOP.granularity, "clock set back");
    NM.stopped = true;
    try {
      assertEqual(NM.planWait(now), NM.LOOP.longestWait, "stopped: nothing to pass for");
      assertEqual(NM.agenda.planned, -Infinity, "stopped: no ring wanted");
    } finally {
      NM.stopped = false;
    }
  });
});

test("the loop's lists follow the nodes: stored, restored, replaced and deleted", function () {
  resetNodeManager();
  freshDB("loop");
  var cls = "loop_" + (++LT.classes);
  NM.driverList[cls] = {id: cls, eventList: [], taskList: [], init: function () {}};
  var a = NM.createNode("a", cls), b = NM.createNode("b", cls);
  assertTrue(NM.agenda.holds(a.taskList) && NM.agenda.holds(b.taskList), "created nodes' lists filed");
  assertEqual(NM.agenda.size(), 3, "and the manager's");

  var other = "loop_" + (++LT.classes);
  NM.driverList[other] = NM.driverList[cls];
  var b2 = NM.createNode("b", other);
  assertTrue(!NM.agenda.holds(b.taskList) && NM.agenda.holds(b2.taskList),
             "a replaced node's list leaves, the new one comes");
  assertEqual(NM.agenda.size(), 3);

  NM.deleteNode("a");
  assertTrue(!NM.agenda.holds(a.taskList), "a deleted node's list leaves");
  assertEqual(NM.agenda.size(), 2);
  var ran = [];
  a.taskList.addTask({name: "late", noThread: true, action: function () { ran.push("a"); }});
  NM.loopPass(Clock.now());
  assertEqual(ran, [], "never scanned again");

  // A list left in the agenda by a node that is no longer stored is dropped when due.
  var stray = {nodeID: "stray", taskList: new TaskScheduler()};
  NM.agenda.add(stray.taskList, stray);
  stray.taskList.addTask({name: "stray", noThread: true, action: function () { ran.push("stray"); }});
  NM.loopPass(Clock.now());
  assertEqual([ran, NM.agenda.holds(stray.taskList)], [[], false]);

  DB.flush();
  resetNodeManager();
  NM.loadNodeList();
  assertEqual(NM.nodeOrder, ["b"]);
  assertTrue(NM.agenda.holds(NM.nodeList.b.taskList), "a restored node's list filed");
  assertEqual(NM.agenda.size(), 2);
});

test("a heap fuller than 60 % of its limit is collected between passes, at most every 5 s", function () {
  withLoop(function (clock) {
    var savedInfo = System.heapInfo, savedGc = System.gc, share = 0.7, collections = [], t0 = Clock.now();
    System.heapInfo = function () { return {inUse: share * 1000, limit: 1000}; };
    System.gc = function () { collections.push(Clock.now() - t0); };
    try {
      NM.lastCollect = -Infinity;
      // [ms after t0, share of the limit in use, collections expected so far]
      [[0, 0.7, 1], [4999, 0.9, 1], [5000, 0.61, 2], [11000, 0.59, 2], [20000, 0.6, 3], [21000, 0.99, 3]]
        .forEach(function (c) {
          clock.advance(t0 + c[0] - Clock.now());
          share = c[1];
          NM.loopPass(Clock.now());
          assertEqual(collections.length, c[2], "at +" + c[0] + " ms with " + c[1] + " of the limit in use");
        });
    } finally {
      System.heapInfo = savedInfo;
      System.gc = savedGc;
    }
  });
});
