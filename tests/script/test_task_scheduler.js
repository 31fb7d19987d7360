// test_task_scheduler.js: TaskScheduler (scripts/libs/task_scheduler.js): due times, hand-off to
// pool threads and to the scanning thread, periodic timing from each start, the checker's
// postponement, maxTime restarts, removal by name and id, failing actions, argument forms, and
// the hand-off that finds no pool thread; the owner hook, and TaskAgenda (lists ordered by
// nextDate for an owner of many lists). Scans are mostly driven with explicit `now` values so
// that nothing depends on the machine's speed; the few real-time checks use generous bounds.
include("scripts/libs/core/thread.js");
include("scripts/libs/task_scheduler.js");

var TS = {};

// Runs fn with the scheduler's logging captured: TS.errors (formatted error lines) and
// TS.logs (the system-log records given to log()).
function tsCapture(fn) {
  TS.errors = [];
  TS.logs = [];
  var saved = {error: global.error, log: global.log, debug: global.debug};
  global.error = function (module, msg) {
    var args = arguments;
    TS.errors.push(String(msg).replace(/\{(\d+)\}/g, function (all, n) { return String(args[Number(n) + 2]); }));
  };
  global.log = function (config) {
    TS.logs.push(config);
  };
  global.debug = function () {};
  try {
    fn();
  } finally {
    for (var k in saved) {
      if (saved[k] === undefined) delete global[k];
      else global[k] = saved[k];
    }
  }
}

function tsWaitFor(cond, what, ms) {
  var deadline = Date.now() + (ms || 20000);
  while (!cond()) {
    if (Date.now() > deadline) Assert.fail("timed out waiting for " + what);
    System.sleep(5);
  }
}

// Scans every `period` ms with the real clock until cond() holds.
function tsScanUntil(sched, cond, what, period, ms) {
  var deadline = Date.now() + (ms || 20000);
  while (!cond()) {
    if (Date.now() > deadline) Assert.fail("timed out scanning for " + what);
    sched.runTaskList(Date.now());
    System.sleep(period || 20);
  }
}

function tsNames(sched) {
  return sched.taskList.map(function (t) { return t.name; });
}

function tsHasError(text) {
  for (var i = 0; i < TS.errors.length; i++)
    if (TS.errors[i].indexOf(text) >= 0) return true;
  return false;
}

test("addTask: record fields, date = now + delay, state READY, its own state lock", function () {
  var s = new TaskScheduler(), scope = {}, before = Date.now();
  var t = s.addTask({taskID: "id1", name: "a", scope: scope, delay: 250, maxTime: 9, interval: 40, action: function () {}});
  assertEqual([t.taskID, t.name, t.scope === scope, t.maxTime, t.interval], ["id1", "a", true, 9, 40]);
  assertTrue(t.date >= before + 250 && t.date <= Date.now() + 250, "date = now + delay");
  assertEqual(t.state, TaskScheduler.READY);
  assertTrue(t.stateMutex instanceof Mutex && t.thread === null);
  assertEqual(s.taskList.length, 1);
  assertEqual(s.addTask({name: "b"}).date <= Date.now(), true, "delay defaults to 0");
  assertEqual(tsNames(s), ["a", "b"], "insertion order");
});

test("a task with delay 0 starts at the next scan, one with a delay not before its date", function () {
  var s = new TaskScheduler(), ran = [];
  var now = Date.now();
  var later = s.addTask({name: "later", delay: 60000, noThread: true, action: function () { ran.push("later"); }});
  var soon = s.addTask({name: "soon", delay: 0, noThread: true, action: function () { ran.push("soon"); }});
  s.runTaskList(soon.date);
  assertEqual(ran, ["soon"], "the due task ran during the scan");
  assertEqual(tsNames(s), ["later"], "a finished one-shot task is removed by the same scan");
  s.runTaskList(later.date - 1);
  assertEqual(ran, ["soon"], "not yet due");
  s.runTaskList(later.date);
  assertEqual(ran, ["soon", "later"]);
  assertEqual(s.taskList.length, 0);
  assertTrue(now <= soon.startDate, "startDate recorded");
});

test("a due task is handed to a pool thread: START/RUNNING, thread set, then removed", function () {
  var s = new TaskScheduler(), gate = {open: false, ran: false, thread: null};
  var t = s.addTask({name: "pooled", action: function () {
    gate.ran = true;
    while (!gate.open) System.sleep(5);
  }});
  s.runTaskList(Date.now());
  assertTrue(t.state == TaskScheduler.START || t.state == TaskScheduler.RUNNING, "handed off, state " + t.state);
  assertTrue(t.thread instanceof Thread, "the pool thread is stored");
  tsWaitFor(function () { return gate.ran; }, "the action");
  assertEqual(t.state, TaskScheduler.RUNNING);
  s.runTaskList(Date.now());
  assertEqual(s.taskList.length, 1, "a running one-shot task stays listed");
  gate.open = true;
  tsWaitFor(function () { return t.state == TaskScheduler.STOP; }, "the end of the run");
  assertEqual(t.thread, null);
  s.runTaskList(Date.now());
  assertEqual(s.taskList.length, 0, "removed by the next scan");
});

test("several tasks due in one scan each run once, with their own record and arguments", function () {
  // The pool threads start after the scan has moved on to later records.
  var s = new TaskScheduler(), ran = {};
  var names = ["a", "b", "c", "d", "e"];
  names.forEach(function (name) {
    s.addTask({name: name, args: [name], action: function (arg) {
      ran[name] = (ran[name] || []).concat([arg]);
    }});
  });
  s.runTaskList(Date.now());
  tsWaitFor(function () { return Object.keys(ran).length == names.length; }, "every task");
  System.sleep(300);
  names.forEach(function (name) {
    assertEqual(ran[name], [name], "task " + name);
  });
});

test("scans with nothing due skip the list, yet see every record added or finished meanwhile", function () {
  var s = new TaskScheduler(), ran = [], t0 = Date.now();
  s.addTask({name: "later", delay: 60000, action: function () { ran.push("later"); }});
  s.runTaskList(t0);
  assertEqual(s.nextDate, s.taskList[0].date, "nothing before the pending record's date");
  s.addTask({name: "now", action: function () { ran.push("now"); }});
  s.addTask({name: "tick", interval: 50, action: function () { ran.push("tick"); }});
  tsScanUntil(s, function () { return ran.indexOf("now") >= 0 && ran.filter(function (r) { return r == "tick"; }).length >= 3; },
              "the added task and three runs of the periodic one");
  assertEqual(ran.indexOf("later"), -1);
  s.taskList[0].date = 0;  // edited directly: the scheduler is told through wake()
  s.wake();
  tsScanUntil(s, function () { return ran.indexOf("later") >= 0; }, "the woken record");
  s.removeTask("tick");
});

test("a periodic task's next date counts from the start of each run; starts about every interval", function () {
  var s = new TaskScheduler(), starts = [];
  var t = s.addTask({name: "tick", interval: 1000, action: function () {
    starts.push(Date.now());
    System.sleep(50);
  }});
  tsScanUntil(s, function () { return starts.length >= 3; }, "three starts", 20, 30000);
  tsWaitFor(function () { return t.state == TaskScheduler.READY; }, "the third run to end");
  assertEqual(t.date, t.startDate + 1000, "date = startDate + interval, not end + interval");
  assertEqual(t.lastExecution, t.startDate);
  for (var i = 1; i < starts.length; i++) {
    var gap = starts[i] - starts[i - 1];
    // Never early; late only by the scan period and scheduling (generous: loaded machines).
    assertTrue(gap >= 999 && gap < 3000, "gap between starts " + gap + " ms");
  }
  s.removeTask("tick");
});

test("a checker returning false three times delays the start by three checker delays (15 s)", function () {
  var s = new TaskScheduler(), asked = 0, ran = 0;
  assertEqual(TaskScheduler.prototype.checkerDelay, 5000);
  var t = s.addTask({name: "checked", noThread: true, checker: function (task) {
    assertTrue(task === t, "the checker receives the record");
    return ++asked > 3;
  }, action: function () { ran++; }});
  var t0 = t.date;
  var scans = [[t0, 1, 0], [t0 + 4999, 1, 0], [t0 + 5000, 2, 0], [t0 + 10000, 3, 0], [t0 + 14999, 3, 0],
               [t0 + 15000, 4, 1]];
  for (var i = 0; i < scans.length; i++) {
    s.runTaskList(scans[i][0]);
    assertEqual([asked, ran], [scans[i][1], scans[i][2]], "after the scan at t0+" + (scans[i][0] - t0));
  }
  assertEqual(s.taskList.length, 0);
});

test("checkerDelay is a property: a scheduler can shorten it; a throwing checker postpones", function () {
  var s = new TaskScheduler(), ran = 0, asked = 0;
  s.checkerDelay = 30;
  s.addTask({name: "short", checker: function () { return ++asked > 2; }, action: function () { ran++; }});
  var t0 = Date.now();
  tsScanUntil(s, function () { return ran == 1; }, "the start after two refusals", 5);
  assertTrue(Date.now() - t0 >= 60, "two postponements of 30 ms");
  tsCapture(function () {
    var t = s.addTask({name: "broken", noThread: true, checker: function () { throw new Error("checker broke"); },
                       action: function () { ran++; }});
    var at = t.date;
    s.runTaskList(at);
    assertEqual(ran, 1, "not started");
    assertEqual(t.date, at + 30, "postponed");
    assertTrue(tsHasError("checker failed"), "logged: " + TS.errors.join(" / "));
  });
});

test("maxTime: a run still going maxTime after its date is started again and the error logged", function () {
  var s = new TaskScheduler(), runs = 0, release = false;
  tsCapture(function () {
    var t = s.addTask({name: "hung", maxTime: 1000, action: function () {
      runs++;
      while (!release) System.sleep(5);
    }});
    var due = t.date;
    s.runTaskList(due);
    tsWaitFor(function () { return t.state == TaskScheduler.RUNNING; }, "the first run");
    s.runTaskList(due + 999);
    assertEqual(t.state, TaskScheduler.RUNNING, "within maxTime");
    assertEqual(TS.errors.length, 0);
    s.runTaskList(due + 1000);
    assertEqual(t.state, TaskScheduler.READY, "back to READY");
    assertTrue(tsHasError("Error on task: 'hung' exceed maxTime and has been restarted"), TS.errors.join(" / "));
    assertEqual(TS.logs.length, 1);
    assertEqual([TS.logs[0].module, TS.logs[0].level, TS.logs[0].log], ["TaskScheduler", 2, "/Log/Task/Error"]);
    s.runTaskList(due + 1001);
    tsWaitFor(function () { return runs == 2; }, "the second start");
    release = true;
    tsWaitFor(function () { return t.state == TaskScheduler.STOP; }, "both runs to end");
  });
});

test("removeTask removes every record named x and a record whose taskID is x, nothing else", function () {
  var s = new TaskScheduler();
  var cases = [
    // tasks [name, taskID], removed argument, names left
    [[["x", 1], ["y", "x"], ["z", 2], ["x", 3]], "x", ["z"]],
    [[["a", 7], ["b", "7"]], 7, ["b"]],
    [[["a", 1]], "missing", ["a"]],
    [[["a", undefined], [undefined, undefined]], undefined, ["a", undefined]]
  ];
  for (var c = 0; c < cases.length; c++) {
    s.taskList = [];
    for (var i = 0; i < cases[c][0].length; i++) s.addTask({name: cases[c][0][i][0], taskID: cases[c][0][i][1], delay: 60000});
    s.removeTask(cases[c][1]);
    assertEqual(tsNames(s), cases[c][2], "case " + c);
  }
});

test("a removed running task finishes its run normally", function () {
  var s = new TaskScheduler(), gate = {open: false, ran: false, done: false};
  var t = s.addTask({name: "r", interval: 10, action: function () {
    gate.ran = true;
    while (!gate.open) System.sleep(5);
    gate.done = true;
  }});
  s.runTaskList(Date.now());
  tsWaitFor(function () { return gate.ran; }, "the run");
  s.removeTask("r");
  assertEqual(s.taskList.length, 0);
  gate.open = true;
  tsWaitFor(function () { return gate.done && t.state == TaskScheduler.READY; }, "the run to end");
  s.runTaskList(Date.now() + 1000);
  assertEqual(s.taskList.length, 0, "not scheduled again");
});

test("a record removed while handed off and waiting for its lock never runs its action", function () {
  [["removeTask", function (s) { s.removeTask("waiting"); }], ["clear", function (s) { s.clear(); }]].forEach(function (c) {
    var s = new TaskScheduler(), lock = new Mutex(), ran = false;
    assertTrue(lock.lock(), c[0] + ": the test holds the task's lock");
    var t = s.addTask({name: "waiting", lock: lock, action: function () { ran = true; }});
    s.addTask({name: "other", action: function () {}});
    s.runTaskList(Date.now());
    assertEqual(t.state, TaskScheduler.START, c[0] + ": handed off");
    System.sleep(150);  // the pool thread is now waiting for the lock
    c[1](s);
    assertTrue(t.removed, c[0] + ": marked");
    lock.unlock();
    tsWaitFor(function () { return t.state == TaskScheduler.STOP; }, c[0] + ": the record to end");
    assertFalse(ran, c[0] + ": the action did not run");
    assertTrue(lock.lock(0) == 1, c[0] + ": the lock was given back");
    lock.unlock();
  });
});

test("a throwing action is logged to the trace and the system log; a periodic task runs again", function () {
  [true, false].forEach(function (noThread) {
    var s = new TaskScheduler(), runs = 0;
    tsCapture(function () {
      var t = s.addTask({name: "thrower", interval: 500, noThread: noThread, action: function () {
        runs++;
        throw new Error("expected failure " + runs);
      }});
      s.runTaskList(t.date);
      tsWaitFor(function () { return runs == 1 && t.state == TaskScheduler.READY; }, "the first run");
      assertTrue(tsHasError("Error on task: thrower\n"), TS.errors.join(" / "));
      assertEqual(TS.logs.length, 1);
      var rec = TS.logs[0];
      assertEqual([rec.module, rec.level, rec.log, rec.msg], ["TaskScheduler", 2, "/Log/Task/Error", "Error on task: thrower"]);
      assertEqual(rec.exception.message, "expected failure 1");
      s.runTaskList(t.date - 1);
      assertEqual(runs, 1, "not before its next date");
      s.runTaskList(t.date);
      tsWaitFor(function () { return runs == 2 && t.state == TaskScheduler.READY; }, "the second run");
      assertEqual(s.taskList.length, 1, "still scheduled");
    });
  });
});

test("args: an array is spread, a single object is the only argument, none gives no argument", function () {
  var s = new TaskScheduler(), got = [];
  var obj = {a: 1};
  var cases = [[[1, "two"], [1, "two"]], [obj, [obj]], [undefined, []], ["text", ["text"]]];
  for (var i = 0; i < cases.length; i++) {
    var d = {name: "args" + i, noThread: true, args: cases[i][0], action: function () {
      got.push(Array.prototype.slice.call(arguments));
    }};
    s.addTask(d);
    assertEqual(d.args, cases[i][1], "the description's args become the array form");
  }
  s.runTaskList(Date.now());
  for (var j = 0; j < cases.length; j++) {
    assertEqual(got[j].length, cases[j][1].length, "case " + j);
    for (var k = 0; k < got[j].length; k++) assertTrue(got[j][k] === cases[j][1][k], "case " + j + " arg " + k);
  }
});

test("actionName calls the scope's method with the scope as this", function () {
  var s = new TaskScheduler();
  var scope = {count: 0, bump: function (n) { this.count += n; }};
  s.addTask({name: "named", scope: scope, actionName: "bump", args: [5], noThread: true});
  s.runTaskList(Date.now());
  assertEqual(scope.count, 5);
});

test("a failed hand-off (no pool thread) returns the task to READY and it runs at a later scan", function () {
  var s = new TaskScheduler(), ran = 0, run = ThreadPool.run, offered = 0;
  tsCapture(function () {
    var t = s.addTask({name: "homeless", action: function () { ran++; }});
    ThreadPool.run = function () {
      offered++;
      return null;
    };
    try {
      s.runTaskList(t.date);
      s.runTaskList(t.date);
    } finally {
      ThreadPool.run = run;
    }
    assertEqual(offered, 2, "offered again at the second scan");
    assertEqual(t.state, TaskScheduler.READY, "never left in START");
    assertEqual(t.thread, null);
    assertEqual(ran, 0);
    assertTrue(tsHasError("Error on task: 'homeless' unable to retrieve thread"), TS.errors.join(" / "));
    s.runTaskList(t.date);
    tsWaitFor(function () { return ran == 1; }, "the run once a thread is available");
    tsWaitFor(function () { return t.state == TaskScheduler.STOP; }, "the end");
  });
});

test("an action may add and remove tasks of its own list; removal never hits another record", function () {
  var s = new TaskScheduler(), ran = [];
  s.addTask({name: "A", delay: 60000});
  s.addTask({name: "B", noThread: true, action: function () {
    ran.push("B");
    s.removeTask("A");                       // shifts B down while the scanner is outside the list
    s.addTask({name: "D", delay: 60000});
  }});
  s.addTask({name: "C", delay: 60000});
  s.runTaskList(Date.now());
  assertEqual(ran, ["B"]);
  assertEqual(tsNames(s), ["C", "D"], "B (finished) removed, C kept");
});

test("tasks sharing a lock never run at the same time; others do", function () {
  var s = new TaskScheduler(), lock = new Mutex(), state = {inside: 0, overlap: false, done: 0};
  function body() {
    state.inside++;
    if (state.inside > 1) state.overlap = true;
    System.sleep(30);
    state.inside--;
    state.done++;
  }
  for (var i = 0; i < 4; i++) s.addTask({name: "locked" + i, lock: lock, action: body});
  s.runTaskList(Date.now());
  tsWaitFor(function () { return state.done == 4; }, "the four runs");
  assertFalse(state.overlap, "serialised by the shared lock");
  assertEqual(lock.lockCount, 0, "the lock is released after each run");
});

test("noThread runs the action on the scanning thread, inside runTaskList", function () {
  var s = new TaskScheduler(), inside = false, sawInside;
  s.addTask({name: "here", noThread: true, action: function () { sawInside = inside; }});
  inside = true;
  s.runTaskList(Date.now());
  inside = false;
  assertEqual(sawInside, true);
});

test("dates come from Clock.now(): a manual clock decides when tasks are due, without sleeping", function () {
  var s = new TaskScheduler(), ran = [];
  try {
    Clock.useTestTime(5000000);
    s.addTask({name: "once", delay: 1000, noThread: true, action: function () { ran.push("once@" + Clock.now()); }});
    var every = s.addTask({name: "every", delay: 0, interval: 300, noThread: true,
                           action: function () { ran.push("every@" + Clock.now()); }});
    assertEqual(every.date, 5000000, "date = Clock.now() + delay");
    var steps = [[0, ["every@5000000"]], [299, []], [1, ["every@5000300"]], [400, ["every@5000700"]],
                 [299, []], [1, ["once@5001000", "every@5001000"]]];
    for (var i = 0; i < steps.length; i++) {
      ran = [];
      s.runTaskList(Clock.advance(steps[i][0]));
      assertEqual(ran, steps[i][1], "step " + i);
    }
    assertEqual(every.startDate, 5001000, "the start is dated by the clock");
    assertEqual(every.date, 5001300, "the next run counts from that start");
    assertEqual(tsNames(s), ["every"]);
  } finally {
    Clock.useRealTime();
  }
});

// Checks TaskAgenda invariant 1 and the heap order of `agenda`.
function tsCheckHeap(agenda, what) {
  var heap = agenda.heap;
  for (var i = 0; i < heap.length; i++) {
    assertEqual(heap[i].slot, i, what + ": slot of entry " + i);
    assertTrue(heap[i].list.agendaEntry === heap[i], what + ": entry " + i + " is its list's");
    if (i > 0) assertTrue(heap[(i - 1) >> 1].date <= heap[i].date, what + ": entry " + i + " below its parent");
  }
}

test("TaskAgenda: due lists come out earliest first, only when due, through lowering, removal, refiling", function () {
  var agenda = new TaskAgenda(null), lists = [], seed = 12345, now = 1000;
  function rand(n) {  // a fixed sequence: the run is the same every time
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  }
  for (var i = 0; i < 60; i++) {
    var s = new TaskScheduler();
    s.nextDate = rand(4000);
    s.id = i;
    agenda.add(s, "owner" + i);
    lists.push(s);
  }
  assertEqual([agenda.size(), agenda.ownerOf(lists[7]), agenda.holds(lists[7])], [60, "owner7", true]);
  for (var step = 0; step < 400; step++) {
    var list = lists[rand(lists.length)], op = rand(4), what = "step " + step + " op " + op;
    if (op == 0) {
      list.changedAt(rand(4000));  // the hook lowers the list's date, never raises it
      if (agenda.holds(list))
        assertTrue(list.agendaEntry.date <= list.nextDate, what + ": filed no later than nextDate");
    } else if (op == 1 && agenda.holds(list)) {
      agenda.remove(list);
      assertTrue(list.onEarlier === null && !agenda.holds(list), what + ": removed, hook cleared");
      list.changedAt(-1);  // no longer followed
    } else if (op == 2) {
      var expected = lists.filter(function (l) { return agenda.holds(l) && l.agendaEntry.date <= now; });
      var due = agenda.takeDue(now), dates = due.map(function (l) { return l.agendaEntry.date; });
      assertEqual(due.length, expected.length, what + ": every due list, nothing else");
      for (var d = 1; d < dates.length; d++) assertTrue(dates[d - 1] <= dates[d], what + ": earliest first");
      assertTrue(agenda.nextDate() > now, what + ": none due left");
      due.forEach(function (l) {
        l.nextDate = now + 1 + rand(3000);  // as a scan sets it
        agenda.file(l);
      });
      now += rand(500);
    } else if (!agenda.holds(list)) {
      agenda.add(list, "again" + list.id);
    }
    tsCheckHeap(agenda, what);
  }
  var all = agenda.takeDue(Infinity);
  assertEqual(agenda.size(), 0);
  assertEqual(all.length, lists.filter(function (l) { return agenda.holds(l); }).length, "taken lists are still held");
});

test("the owner hook: addTask, wake, a run's end lower the list's date and ring before the planned wake", function () {
  var bell = new Queue(1), agenda = new TaskAgenda(bell);
  try {
    Clock.useTestTime(5000000);
    var s = new TaskScheduler(), ran = 0;
    agenda.add(s, null);
    assertEqual([agenda.nextDate(), bell.size], [0, 0], "a new list is due at once; no planned wake, no ring");
    s.runTaskList(Clock.now());
    agenda.takeDue(Clock.now());
    agenda.file(s);
    assertEqual(agenda.nextDate(), Infinity, "an empty list is filed at its nextDate");
    agenda.planned = 5001000;
    // [change, the list's date afterwards, rings]
    var cases = [
      [function () { s.addTask({name: "late", delay: 5000, noThread: true, action: function () {}}); }, 5005000, false],
      [function () { s.addTask({name: "soon", delay: 400, noThread: true, action: function () { ran++; }}); },
       5000400, true],
      [function () { s.addTask({name: "later", delay: 600, noThread: true, action: function () {}}); }, 5000400, false],
      [function () { s.wake(); }, 0, true],
      [function () { s.wake(); }, 0, false]
    ];
    for (var i = 0; i < cases.length; i++) {
      cases[i][0]();
      assertEqual([agenda.nextDate(), bell.pop(0) === true], [cases[i][1], cases[i][2]], "case " + i);
    }
    // A scan sets nextDate without the hook (the owner files the list back); the end of a run
    // outside a scan lowers it.
    var taken = agenda.takeDue(Clock.now());
    assertTrue(taken.length == 1 && taken[0] === s);
    s.runTaskList(Clock.advance(400));
    agenda.file(s);
    assertEqual([ran, agenda.nextDate(), bell.size], [1, 0, 0], "a run on the scanning thread: the list looks again");
    agenda.takeDue(Clock.now());
    s.runTaskList(Clock.now());
    agenda.file(s);
    assertEqual([agenda.nextDate(), bell.size], [5000600, 0]);
    var record = s.taskList[0];
    record.state = TaskScheduler.RUNNING;
    s.runTask(record, null);  // a one-shot run ends: the next scan removes its record
    assertEqual([agenda.nextDate(), bell.pop(0)], [0, true], "the end of a run");
    // A hook that throws is logged; the run still releases its state lock.
    s.onEarlier = function () { throw new Error("broken owner"); };
    var other = s.addTask({name: "x", delay: 1, interval: 10, noThread: true, action: function () {}});
    s.nextDate = Infinity;
    tsCapture(function () { s.runTask(other, null); });
    assertTrue(tsHasError("broken owner"), TS.errors.join("; "));
    assertTrue(other.stateMutex.lock(0), "the state lock is free");
    other.stateMutex.unlock();
  } finally {
    Clock.useRealTime();
  }
});
