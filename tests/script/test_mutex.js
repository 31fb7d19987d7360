// test_mutex.js: the Mutex class as scripts see it: 1/0 results, the shared lockCount, the
// error-checking behaviour on re-lock, time-outs against a lock held by another script thread,
// finalisation of free and held locks, and mutual exclusion between threads.

// State shared with the helper threads (one global object for every context).
var MX = {};

// Polls `cond` every 5 ms; fails after `ms` (generous: the machine may be loaded).
function mxWaitFor(cond, what, ms) {
  var deadline = Date.now() + (ms || 20000);
  while (!cond()) {
    if (Date.now() > deadline) Assert.fail("timed out waiting for " + what);
    System.sleep(5);
  }
}

// Starts a script thread that takes MX.lock, sets MX.held, waits until MX.release is set (or
// `holdMs` passed), then unlocks and sets MX.freed to its unlock result.
function mxHoldInOtherThread(holdMs) {
  MX.held = false;
  MX.release = false;
  MX.freed = undefined;
  var id = System.createThread(
      "(function () { MX.lock.lock(); MX.held = true; var t0 = Date.now();" +
      "while (!MX.release && Date.now() - t0 < " + (holdMs || 60000) + ") System.sleep(2);" +
      "MX.freed = MX.lock.unlock(); })();");
  assertTrue(id != -1, "thread started");
  mxWaitFor(function () { return MX.held; }, "the other thread to take the lock");
}

function mxEndHold() {
  MX.release = true;
  mxWaitFor(function () { return MX.freed !== undefined; }, "the other thread to unlock");
  assertEqual(MX.freed, 1, "the holder's unlock");
}

test("a new Mutex: numeric handle, lockCount 0, both read-only and enumerable", function () {
  var a = new Mutex(), b = new Mutex();
  assertEqual(typeof a.handle, "number");
  assertTrue(a.handle > 0 && a.handle != b.handle, "distinct lock addresses");
  assertEqual(a.lockCount, 0);
  var keys = [];
  for (var k in a) if (Object.prototype.hasOwnProperty.call(a, k)) keys.push(k);
  assertEqual(keys.sort(), ["handle", "lockCount"]);
  var handle = a.handle;
  a.lockCount = 7;
  a.handle = 1;
  assertEqual([a.lockCount, a.handle], [0, handle], "scripts cannot overwrite them");
  assertEqual(typeof a.lock, "function");
  assertEqual(typeof a.unlock, "function");
});

test("the owner locking again gets 0: at once without a timeout, after it with one", function () {
  var m = new Mutex();
  assertEqual(m.lock(), 1);
  assertEqual(m.lockCount, 1);
  assertEqual(m.lock(), 0, "no recursion, no self-deadlock");
  assertEqual(m.lockCount, 1);
  var t0 = Date.now();
  assertEqual(m.lock(30), 0);
  assertTrue(Date.now() - t0 >= 29, "a timed re-lock tries for the whole timeout, took " + (Date.now() - t0));
  assertEqual(m.lockCount, 1);
  assertEqual(m.unlock(), 1);
  assertEqual(m.lockCount, 0);
  assertEqual(m.unlock(), 0, "unlock of a free lock");
  assertEqual(m.lockCount, 0, "never below 0");
});

test("the timeout argument: forms that wait without limit and forms that try once", function () {
  // On a free lock every form succeeds; on a lock held by this thread none does, and the
  // forms meaning "one try" return without sleeping.
  var cases = [
    {args: [], forever: true},
    {args: [undefined], forever: true},
    {args: [-1], forever: true},
    {args: [0], forever: false},
    {args: [-5], forever: false},
    {args: [null], forever: false},
    {args: ["abc"], forever: false},
    {args: [2.7], forever: false}
  ];
  for (var i = 0; i < cases.length; i++) {
    var m = new Mutex(), label = "lock(" + Assert.show(cases[i].args).slice(1, -1) + ")";
    assertEqual(m.lock.apply(m, cases[i].args), 1, label + " on a free lock");
    assertEqual(m.lock.apply(m, cases[i].args), 0, label + " by the owner");
    assertEqual(m.lockCount, 1, label);
    assertEqual(m.unlock(), 1, label);
  }
});

test("lock(0) against another thread's lock fails after one try; lock(50) after about 50 ms", function () {
  MX.lock = new Mutex();
  mxHoldInOtherThread();
  try {
    assertEqual(MX.lock.lock(0), 0);
    var t0 = Date.now();
    assertEqual(MX.lock.lock(50), 0);
    var took = Date.now() - t0;
    assertTrue(took >= 49 && took < 10000, "lock(50) took " + took + " ms");
    assertEqual(MX.lock.unlock(), 0, "unlock by a thread that does not hold it");
    assertEqual(MX.lock.lockCount, 1, "the other thread's lock still counted");
  } finally {
    mxEndHold();
  }
  assertEqual(MX.lock.lockCount, 0);
});

test("a timed lock succeeds as soon as the holder unlocks", function () {
  MX.lock = new Mutex();
  mxHoldInOtherThread(150);  // the holder lets go by itself after 150 ms
  var t0 = Date.now();
  assertEqual(MX.lock.lock(60000), 1);
  var took = Date.now() - t0;
  assertTrue(took < 30000, "returned on the unlock, not at the timeout (" + took + " ms)");
  assertEqual(MX.lock.lockCount, 1);
  assertEqual(MX.lock.unlock(), 1);
  mxWaitFor(function () { return MX.freed !== undefined; }, "the holder to finish");
});

test("lock() without a timeout waits for the holder and lets other threads run meanwhile", function () {
  MX.lock = new Mutex();
  mxHoldInOtherThread();
  MX.ticks = 0;
  // A third thread keeps running while this one waits: it ticks, then releases the holder.
  System.createThread("for (MX.i = 0; MX.i < 10; MX.i++) { MX.ticks++; System.sleep(5); } MX.release = true;");
  assertEqual(MX.lock.lock(), 1);
  assertEqual(MX.ticks, 10, "the other threads ran while lock() waited");
  assertEqual(MX.lock.unlock(), 1);
  mxWaitFor(function () { return MX.freed !== undefined; }, "the holder to finish");
  assertEqual(MX.freed, 1);
});

test("Mutex methods on objects that are not mutexes return 0; the constructor needs new", function () {
  var lock = Mutex.prototype.lock, unlock = Mutex.prototype.unlock;
  var others = [{}, new File(), Mutex.prototype, []];
  for (var i = 0; i < others.length; i++) {
    assertEqual(lock.call(others[i], 0), 0, "lock on " + i);
    assertEqual(unlock.call(others[i]), 0, "unlock on " + i);
  }
  assertThrows(function () { Mutex(); }, "Mutex: Unable to create Mutex object");
  var m = new Mutex();
  assertThrows(function () { Mutex.call(m); }, "Mutex: Unable to create Mutex object");
  assertEqual(m.lock(), 1, "a failed re-construction leaves the lock usable");
  assertEqual(m.unlock(), 1);
});

test("collected mutexes: free ones, ones held by this thread and ones held by an ended thread", function () {
  MX.keep = [];
  for (var i = 0; i < 200; i++) {
    var m = new Mutex();
    if (i % 3 == 1) m.lock();  // held by this thread when collected
    MX.keep.push(m);
  }
  // Held by a thread that has ended: nobody can ever unlock it.
  MX.orphan = new Mutex();
  MX.orphanDone = false;
  System.createThread("MX.orphan.lock(); MX.orphanDone = true;");
  mxWaitFor(function () { return MX.orphanDone; }, "the orphaning thread");
  System.sleep(20);
  assertEqual(MX.orphan.lock(0), 0);
  MX.keep = null;
  MX.orphan = null;
  System.gc();
  System.gc();
  var fresh = new Mutex();
  assertEqual(fresh.lock(), 1, "locks work on after collection");
  assertEqual(fresh.unlock(), 1);
});

test("mutual exclusion: read-modify-write across a yield stays exact under the lock", function () {
  MX.lock = new Mutex();
  MX.counter = 0;
  MX.finished = 0;
  var threads = 8, rounds = 40;
  for (var t = 0; t < threads; t++) {
    // Thread texts are global code: their own variables live inside a function.
    System.createThread(
        "(function () { for (var i = 0; i < " + rounds + "; i++) {" +
        "  if (MX.lock.lock() != 1) throw new Error('lock failed');" +
        "  var v = MX.counter; System.sleep(0); MX.counter = v + 1;" +  // another thread runs here
        "  MX.lock.unlock();" +
        "}" +
        "MX.lock.lock(); MX.finished++; MX.lock.unlock(); })();");
  }
  mxWaitFor(function () { return MX.finished == threads; }, "the counting threads");
  assertEqual(MX.counter, threads * rounds);
  assertEqual(MX.lock.lockCount, 0);
});
