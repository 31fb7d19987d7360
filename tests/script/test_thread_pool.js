// test_thread_pool.js: script threads (System.createThread) and the ThreadPool built on them:
// slot choice (new ids, most recently idle first), jobs that throw, retirement to freeList and
// reuse with a new native thread, the limit on slots, and the job hand-off racing retirement.
// The pool is one object for the whole process, so the tests run in this order on purpose.
include("scripts/libs/core/thread.js");

var PT = {started: 0, ended: 0, logged: []};

// Counts pool threads entering and leaving Thread.prototype.run (the native thread ends right
// after run returns).
(function () {
  var run = Thread.prototype.run;
  Thread.prototype.run = function () {
    PT.started++;
    try {
      run.call(this);
    } finally {
      PT.ended++;
    }
  };
})();

function ptWaitFor(cond, what, ms) {
  var deadline = Date.now() + (ms || 30000);
  while (!cond()) {
    if (Date.now() > deadline) Assert.fail("timed out waiting for " + what);
    System.sleep(5);
  }
}

// Runs fn with the pool's error log captured in PT.logged as [module, formatted message].
function ptCapturingErrors(fn) {
  PT.logged = [];
  var savedError = global.error;
  global.error = function (module, msg) {
    var args = arguments;
    PT.logged.push([module, String(msg).replace(/\{(\d+)\}/g, function (all, n) { return String(args[Number(n) + 2]); })]);
  };
  try {
    fn();
  } finally {
    global.error = savedError;
  }
}

// A job that records its slot and waits for its gate to open.
function ptGatedJob(gate) {
  PT.ran[gate] = this.id;
  while (!PT.open[gate]) System.sleep(5);
  PT.done[gate] = this.id;
}

function ptPoolIds() {
  var ids = [];
  for (var k in ThreadPool.pool) ids.push(Number(k));
  return ids.sort();
}

// ---- System.createThread ----------------------------------------------------------------------

test("createThread runs a text on its own thread against the one global object", function () {
  PT.fromThread = undefined;
  var id = System.createThread("PT.fromThread = 'set'; function ptDefinedInThread() { return 7; }");
  assertEqual(typeof id, "number");
  assertTrue(id != -1 && id > 0, "a native thread id, got " + id);
  ptWaitFor(function () { return PT.fromThread !== undefined; }, "the thread's assignment");
  assertEqual(PT.fromThread, "set");
  ptWaitFor(function () { return typeof ptDefinedInThread == "function"; }, "the thread's declaration");
  assertEqual(ptDefinedInThread(), 7);
});

test("createThread: sleep in the thread returns 1, an uncaught error ends only that thread", function () {
  PT.depth = undefined;
  System.createThread("throw new Error('uncaught in a script thread (expected in this test)')");
  System.createThread("PT.depth = System.sleep(100);");
  ptWaitFor(function () { return PT.depth !== undefined; }, "the sleeping thread");
  assertEqual(PT.depth, 1);
});

test("createThread with a function object runs nothing of it; no argument is an error", function () {
  PT.fnRan = false;
  // Converted to its text, which as a statement calls nothing (here it does not even compile:
  // the error reporter prints a SyntaxError for "runThread").
  var id = System.createThread(function () { PT.fnRan = true; });
  assertEqual(typeof id, "number");
  PT.after = false;
  System.createThread("PT.after = true;");
  ptWaitFor(function () { return PT.after; }, "a later thread");
  System.sleep(100);
  assertFalse(PT.fnRan, "the function body must not have run");
  assertThrows(function () { System.createThread(); }, "Native function format error: System.createThread(<function>)");
});

test("many script threads at once: every one runs exactly once", function () {
  PT.hits = {};
  PT.total = 0;
  var n = 40;
  for (var i = 0; i < n; i++) {
    assertTrue(System.createThread("PT.hits[" + i + "] = (PT.hits[" + i + "] || 0) + 1; PT.total++;") != -1);
  }
  ptWaitFor(function () { return PT.total == n; }, "all threads");
  for (var j = 0; j < n; j++) assertEqual(PT.hits[j], 1, "thread " + j);
});

// ---- ThreadPool -------------------------------------------------------------------------------

test("ThreadPool starts empty with the designed limits", function () {
  assertEqual([ThreadPool.count, ThreadPool.activeCount, ThreadPool.maxThread, ThreadPool.maxIdleTime],
              [0, 0, 1000, 180000]);
  assertEqual([ThreadPool.idleList, ThreadPool.freeList, ptPoolIds()], [[], [], []]);
  assertTrue(ThreadPool.mutex instanceof Mutex);
});

test("two runs on an empty pool make slots 1 and 2; then the most recently idle is reused", function () {
  PT.ran = {};
  PT.done = {};
  PT.open = {};
  var a = ThreadPool.run(ptGatedJob, "a");
  var b = ThreadPool.run(ptGatedJob, "b");
  assertTrue(a instanceof Thread && b instanceof Thread);
  assertEqual([a.id, b.id, ThreadPool.count], [1, 2, 2]);
  assertTrue(a.threadID != -1 && b.threadID != -1, "native threads started");
  ptWaitFor(function () { return PT.ran.a && PT.ran.b; }, "both jobs to start");
  assertEqual([PT.ran.a, PT.ran.b], [1, 2], "each job's this is its Thread");
  assertEqual([ThreadPool.activeCount, a.active, b.active], [2, true, true]);
  PT.open.a = true;  // slot 1 ends first, slot 2 last
  ptWaitFor(function () { return ThreadPool.idleList.length == 1; }, "slot 1 to be idle");
  PT.open.b = true;
  ptWaitFor(function () { return ThreadPool.idleList.length == 2; }, "slot 2 to be idle");
  assertEqual(ThreadPool.idleList, [1, 2]);
  assertEqual([ThreadPool.activeCount, a.active, "job" in a], [0, false, false]);
  PT.open.c = true;
  var c = ThreadPool.run(ptGatedJob, "c");
  assertTrue(c === b, "the same Thread object, slot 2");
  assertEqual([c.threadID, ThreadPool.count], [b.threadID, 2], "no new native thread");
  ptWaitFor(function () { return PT.done.c; }, "the third job");
  assertEqual(PT.done.c, 2);
  assertEqual(PT.started, 2, "two native pool threads in all");
});

test("a job that throws is logged and its slot takes the next job", function () {
  ptWaitFor(function () { return ThreadPool.idleList.length == 2; }, "both slots idle");
  PT.next = undefined;
  ptCapturingErrors(function () {
    var t = ThreadPool.run(function (arg) { throw new Error("job failed: " + arg); }, "x1");
    ptWaitFor(function () { return PT.logged.length > 0 && ThreadPool.idleList.length == 2; }, "the logged failure");
    assertEqual(PT.logged.length, 1);
    assertEqual(PT.logged[0][0], "Thread run");
    assertTrue(/^exception: [\s\S]*job failed: x1/.test(PT.logged[0][1]), PT.logged[0][1]);
    assertTrue(/\nthread: /.test(PT.logged[0][1]), PT.logged[0][1]);
    var u = ThreadPool.run(function (arg) { PT.next = [this.id, arg]; }, "after");
    assertTrue(u === t, "the same slot");
    ptWaitFor(function () { return PT.next !== undefined; }, "the next job");
    assertEqual(PT.next, [t.id, "after"]);
  });
  assertEqual(PT.ended, 0, "no pool thread ended");
});

test("with every id in use, run gives up after 10 rounds and logs it", function () {
  PT.ran = {};
  PT.done = {};
  PT.open = {};
  ThreadPool.run(ptGatedJob, "p");
  ThreadPool.run(ptGatedJob, "q");
  ptWaitFor(function () { return ThreadPool.activeCount == 2; }, "both slots busy");
  var savedMax = ThreadPool.maxThread;
  ThreadPool.maxThread = 2;
  try {
    ptCapturingErrors(function () {
      assertEqual(ThreadPool.run(function () {}, null), null);
      assertEqual(PT.logged, [["ThreadPool", "Unable to find free slot in ThreadPool after 10 retries"]]);
      assertEqual(ThreadPool.slotWaiters, 0, "the caller no longer counted as waiting");
      // A run waiting for a slot (on another thread) gets the first one that becomes idle.
      PT.waited = undefined;
      System.createThread("PT.waited = ThreadPool.run(function () { PT.afterWait = this.id; }, null);");
      ptWaitFor(function () { return ThreadPool.slotWaiters == 1; }, "the run to wait for a slot");
      PT.afterWait = undefined;
      PT.open.p = true;
      ptWaitFor(function () { return PT.waited !== undefined && PT.afterWait !== undefined; }, "the waiting run");
      assertTrue(PT.waited instanceof Thread, "run got a slot");
      assertEqual([PT.afterWait, PT.done.p, ThreadPool.slotWaiters, PT.logged.length],
                  [PT.done.p, PT.done.p, 0, 1], "the slot that job p left, nothing more logged");
    });
  } finally {
    ThreadPool.maxThread = savedMax;
    PT.open.p = PT.open.q = true;
  }
  ptWaitFor(function () { return ThreadPool.activeCount == 0 && ThreadPool.idleList.length == 2; }, "the slots back");
});

test("idle slots wait on their doorbells without waking; a job wakes its slot once", function () {
  ptWaitFor(function () { return ThreadPool.activeCount == 0 && ThreadPool.idleList.length == 2; }, "both slots idle");
  var pop = Queue.prototype.pop, waits = [];
  Queue.prototype.pop = function (timeoutMs) {
    if (this instanceof Queue && this !== ThreadPool.slotFreed) waits.push(timeoutMs);
    return pop.apply(this, arguments);
  };
  try {
    System.sleep(500);
    assertEqual(waits, [], "no idle slot woke up in 500 ms");
    PT.woke = undefined;
    var t = ThreadPool.run(function () { PT.woke = this.id; }, null);
    ptWaitFor(function () { return PT.woke !== undefined && waits.length > 0; }, "the job and the slot's next wait");
    System.sleep(200);
    assertEqual(PT.woke, t.id);
    assertEqual(waits.length, 1, "one new wait after the job");
    assertTrue(waits[0] > 170000 && waits[0] <= 180000, "waits for the rest of maxIdleTime: " + waits[0]);
  } finally {
    Queue.prototype.pop = pop;
  }
});

test("idle slots retire to freeList after maxIdleTime and are reused with a new native thread", function () {
  var old = [ThreadPool.pool[1], ThreadPool.pool[2]];
  ThreadPool.setMaxIdleTime(300);  // wakes the idle slots, which would otherwise wait 180 s
  ptWaitFor(function () { return ptPoolIds().length == 0; }, "both slots to retire");
  ptWaitFor(function () { return PT.ended == 2; }, "both pool threads to end");
  assertEqual(ThreadPool.freeList.slice().sort(), [1, 2]);
  assertEqual([ThreadPool.idleList, ThreadPool.activeCount, ThreadPool.count], [[], 0, 2]);
  var last = ThreadPool.freeList[ThreadPool.freeList.length - 1];
  PT.reused = undefined;
  var t = ThreadPool.run(function () { PT.reused = this.id; }, null);
  assertEqual(t.id, last, "the last retired id is taken first");
  assertTrue(t !== old[0] && t !== old[1], "a new Thread object");
  assertTrue(t.threadID != -1);
  ptWaitFor(function () { return PT.reused !== undefined; }, "the job on the reused slot");
  assertEqual([PT.reused, ThreadPool.count, PT.started], [last, 2, 3]);
});

// Checks the pool's bookkeeping under its mutex: every id from 1 to count is in exactly one
// state (idle, retired, or taken: busy or handed a job), and pool[id] exists unless retired.
function ptCheckInvariants() {
  var pool = ThreadPool, seen = {}, problems = [];
  if (pool.mutex.lock() != 1) return ["cannot lock ThreadPool.mutex"];
  try {
    var lists = {idle: pool.idleList, free: pool.freeList};
    for (var name in lists) {
      for (var i = 0; i < lists[name].length; i++) {
        var id = lists[name][i];
        if (seen[id]) problems.push("id " + id + " both " + seen[id] + " and " + name);
        seen[id] = name;
        if (name == "free" && pool.pool[id]) problems.push("retired id " + id + " still has a thread");
        if (name == "idle" && !pool.pool[id]) problems.push("idle id " + id + " has no thread");
        if (name == "idle" && pool.pool[id] && pool.pool[id].job) problems.push("idle id " + id + " has a job");
      }
    }
    for (var n = 1; n <= pool.count; n++)
      if (!seen[n] && !pool.pool[n]) problems.push("id " + n + " lost: no thread and not retired");
  } finally {
    pool.mutex.unlock();
  }
  return problems;
}

// A submitter thread's body: bursts of 1-3 jobs with random pauses; each job counts itself.
function ptSubmitter(who) {
  for (var round = 0; round < 40; round++) {
    for (var k = 0; k <= round % 3; k++) {
      var n = who + ":" + round + ":" + k;
      var t = ThreadPool.run(function (name) {
        PT.lock.lock();
        PT.completed++;
        PT.perJob[name] = (PT.perJob[name] || 0) + 1;
        PT.lock.unlock();
      }, n);
      PT.lock.lock();
      if (t) PT.submitted.push(n);
      else PT.nulls++;
      PT.lock.unlock();
    }
    System.sleep(Math.floor(Math.random() * 50));
  }
  PT.lock.lock();
  PT.submitters--;
  PT.lock.unlock();
}

test("a slot waiting to retire when run() hands it a job keeps the job", function () {
  ThreadPool.setMaxIdleTime(100);
  PT.lock = new Mutex();
  for (var attempt = 0; attempt < 3; attempt++) {
    PT.job = 0;
    var first = ThreadPool.run(function () { PT.job++; }, null);
    ptWaitFor(function () { return PT.job == 1 && ThreadPool.idleList.length > 0; }, "a slot to become idle");
    // A helper holds the pool's mutex for 250 ms: the idle slot's retirement (when its 100 ms
    // idle wait ends) waits for it, and so does the run() below.
    PT.held = false;
    System.createThread("ThreadPool.mutex.lock(); PT.held = true; System.sleep(250); ThreadPool.mutex.unlock();");
    ptWaitFor(function () { return PT.held; }, "the helper to hold the mutex");
    System.sleep(150);
    var t = ThreadPool.run(function () { PT.job++; }, null);
    assertTrue(t instanceof Thread, "run returned a slot");
    ptWaitFor(function () { return PT.job == 2 && ThreadPool.activeCount == 0; }, "the second job");
    assertEqual(ptCheckInvariants(), [], "pool bookkeeping after attempt " + attempt);
    ptWaitFor(function () { return ptPoolIds().length == 0; }, "the slots to retire");
    assertEqual(ptCheckInvariants(), [], "pool bookkeeping after retirement");
    assertTrue(first !== null);
  }
});

test("no job is lost while slots retire and are handed jobs at the same time", function () {
  ThreadPool.setMaxIdleTime(0);  // every slot retires as soon as it is idle
  PT.lock = new Mutex();
  PT.completed = 0;
  PT.perJob = {};
  PT.submitted = [];
  PT.nulls = 0;
  PT.problems = [];
  PT.submitters = 4;  // several threads call run at once, so they contend for the pool's mutex
  for (var i = 0; i < 4; i++) System.createThread("ptSubmitter(" + i + ");");
  while (PT.submitters > 0) {  // meanwhile the bookkeeping is checked again and again
    var found = ptCheckInvariants();
    if (found.length) PT.problems = PT.problems.concat(found);
    System.sleep(3);
  }
  ptWaitFor(function () { return PT.completed >= PT.submitted.length && ThreadPool.activeCount == 0; }, "every job");
  assertEqual(PT.problems, [], "bookkeeping during the run");
  assertEqual([PT.nulls, PT.completed], [0, PT.submitted.length], "completed jobs");
  for (var j = 0; j < PT.submitted.length; j++)
    assertEqual(PT.perJob[PT.submitted[j]], 1, "job " + PT.submitted[j] + " ran once");
  ptWaitFor(function () { return ptPoolIds().length == 0; }, "all slots to retire");
  ptWaitFor(function () { return PT.ended == PT.started; }, "all pool threads to end");
  assertEqual(ptCheckInvariants(), [], "bookkeeping at the end");
  var free = ThreadPool.freeList.slice().sort(function (x, y) { return x - y; });
  assertEqual(free.length, ThreadPool.count, "every id back on freeList exactly once");
  for (var f = 0; f < free.length; f++) assertEqual(free[f], f + 1);
  assertTrue(PT.started > 6, "slots were retired and restarted during the run (" + PT.started + " starts)");
  System.print("     " + PT.submitted.length + " jobs, " + ThreadPool.count + " slots, " + PT.started + " native pool threads");
  ThreadPool.setMaxIdleTime(180000);
});

test("a slot whose native thread cannot be started goes back to freeList; run returns null", function () {
  var create = System.createThread, freeBefore = ThreadPool.freeList.length, countBefore = ThreadPool.count;
  System.createThread = function () { return -1; };
  try {
    ptCapturingErrors(function () {
      assertEqual(ThreadPool.run(function () {}, null), null);
    });
  } finally {
    System.createThread = create;
  }
  assertEqual(PT.logged.length, 11, "one line per failed start, then the give-up line");
  assertTrue(/^Unable to create a native thread for slot #\d+$/.test(PT.logged[0][1]), PT.logged[0][1]);
  assertEqual(PT.logged[10][1], "Unable to find free slot in ThreadPool after 10 retries");
  assertEqual([ThreadPool.freeList.length, ThreadPool.count, ptPoolIds()], [freeBefore, countBefore, []],
              "no slot was used up");
  assertEqual(ptCheckInvariants(), []);
  PT.afterFailure = false;
  assertTrue(ThreadPool.run(function () { PT.afterFailure = true; }, null) instanceof Thread);
  ptWaitFor(function () { return PT.afterFailure; }, "a job once threads start again");
});
