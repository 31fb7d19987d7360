// test_stress.js: many script threads at once for a few seconds. 16 pool threads allocate
// heavily (the collector runs, cyclic garbage included), update shared counters under a Mutex
// across yields, wait on locks with and without time-outs, sleep, read files from disk and from
// the package and run commands, while stop signals reach a counting System.control. Afterwards
// the counters must be exact, every worker must have ended by itself, and the heap-lock
// statistics are printed. tests/integration/test_thread_signals.py runs this file while it
// sends SIGTERM and SIGINT (RK2_STRESS_SIGNALS=1); run alone, it signals itself through
// System.exec when that is available.
include("scripts/libs/core/thread.js");

var ST = {
  workers: 16,
  seconds: 3.5,
  lock: new Mutex(),  // guards counter, expected, done, failures, totals
  hog: new Mutex(),   // held across sleeps now and then, so timed waits on it expire
  counter: 0,
  expected: 0,
  done: 0,
  failures: [],
  totals: {iterations: 0, lockTimeouts: 0, hogMisses: 0, gcs: 0, reads: 0, execs: 0},
  controls: {}
};

function stWaitFor(cond, what, ms) {
  var deadline = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > deadline) Assert.fail("timed out waiting for " + what + " (deadlock?)");
    System.sleep(10);
  }
}

// A worker's file content: every byte value, so the byte-for-byte crossing is exercised too.
function stFileText(index) {
  var s = "worker " + index + "\n";
  for (var i = 0; i < 256; i++) s += String.fromCharCode((i + index) & 0xFF);
  return s;
}

// The body of each pool job; runs until ST.deadline.
function stWorker(index) {
  var mine = 0, t = {iterations: 0, lockTimeouts: 0, hogMisses: 0, gcs: 0, reads: 0, execs: 0};
  var path = ST.dir + "/w" + index + ".bin", text = stFileText(index);
  var keep = [];
  try {
    File.put(path, text);
    for (var it = 1; Date.now() < ST.deadline; it++) {
      t.iterations++;
      // Allocation: objects that point at themselves (only mark-and-sweep frees them), arrays
      // and strings; a few survive a while.
      var batch = [];
      for (var i = 0; i < 60; i++) {
        var o = {i: i, s: "item " + i + " of " + it, list: [i, it, index]};
        o.self = o;
        batch.push(o);
      }
      var s = "";
      for (var j = 0; j < 40; j++) s += String.fromCharCode(65 + (j + it) % 26);
      batch.push(s + s.toLowerCase());
      keep.push(batch);
      if (keep.length > 3) keep.shift();
      if (it % 40 == index % 40) {
        System.gc();
        t.gcs++;
      }

      // The shared counter: read, yield, write, under the lock; every other round with a timed
      // lock that is retried when it expires.
      if (it % 2) {
        if (ST.lock.lock() != 1) throw new Error("lock() failed");
      } else {
        while (ST.lock.lock(2) != 1) t.lockTimeouts++;
      }
      var v = ST.counter;
      System.sleep(0);
      ST.counter = v + 1;
      mine++;
      if (ST.lock.unlock() != 1) throw new Error("unlock() failed");

      // The hog lock: sometimes held across a sleep, sometimes only tried briefly.
      if (it % 8 == index % 8) {
        if (ST.hog.lock(0) == 1) {
          System.sleep(3);
          ST.hog.unlock();
        }
      } else if (it % 3 == 0) {
        if (ST.hog.lock(1) == 1) ST.hog.unlock();
        else t.hogMisses++;
      }

      // Files: this worker's own file from disk, and a member of the package.
      if (it % 4 == 0) {
        var f = new File(path, "rb");
        var got = f.read();
        f.close();
        if (got !== text) throw new Error("file " + path + " read back wrong");
        if (File.get("scripts/libs/core/thread.js", "AFS").indexOf("ThreadPool") < 0)
          throw new Error("package member read wrong");
        t.reads++;
      }

      if (ST.execWorks && it % 30 == index % 30) {
        var r = System.exec("true", null, true);
        if (!r || r.returnValue !== 0) throw new Error("exec('true') gave " + Assert.show(r));
        t.execs++;
      }

      System.sleep(it % 3);  // 0, 1 or 2 ms
    }
  } catch (e) {
    ST.lock.lock();
    ST.failures.push("worker " + index + ": " + (e && e.message || e));
    ST.lock.unlock();
  }
  ST.lock.lock();
  ST.expected += mine;
  for (var k in t) ST.totals[k] += t[k];
  ST.done++;
  ST.lock.unlock();
}

// The stop handler while the test runs: counts, allocates a little. It runs on the root
// context while the main thread is suspended in a native, so it must not block.
function stControl(msg) {
  ST.controls[msg] = (ST.controls[msg] || 0) + 1;
  var trail = [];
  for (var i = 0; i < 20; i++) trail.push({msg: msg, i: i});
  ST.lastControl = trail[19].msg;
}

test("16 pool threads under load: exact counters, no deadlock, signals handled", function () {
  var fromOutside = typeof envp == "object" && envp.RK2_STRESS_SIGNALS == "1";
  var probe = System.exec("true", null, true);
  ST.execWorks = !!probe && typeof probe == "object";
  if (ST.execWorks) assertEqual(probe.returnValue, 0, "exec('true')");
  else System.print("     System.exec returns no result object here: exec and self-signalling skipped");
  var selfSignal = ST.execWorks && !fromOutside;

  System.control = stControl;
  System.openConsole();
  ST.dir = tempDir();
  assertTrue(File.get("scripts/libs/core/thread.js", "AFS").length > 0, "package member readable");

  ST.deadline = Date.now() + ST.seconds * 1000;
  var slots = {};
  for (var w = 0; w < ST.workers; w++) {
    var thread = ThreadPool.run(stWorker, w);
    assertTrue(thread instanceof Thread, "worker " + w + " got a slot");
    slots[thread.id] = true;
  }
  var distinct = 0;
  for (var id in slots) distinct++;
  assertEqual(distinct, ST.workers, "one pool thread per worker");
  if (fromOutside) System.print("stress: ready pid=" + System.getPID());

  // Meanwhile the main thread watches the counter, allocates, and signals itself if it can.
  var sent = 0, last = -1, nextSignal = Date.now() + 100;
  while (ST.done < ST.workers) {
    if (Date.now() > ST.deadline + 60000) Assert.fail("workers still running 60 s after the deadline (deadlock?)");
    if (ST.lock.lock(1000) == 1) {
      assertTrue(ST.counter >= last, "the counter never goes back");
      last = ST.counter;
      ST.lock.unlock();
    }
    var scratch = [];
    for (var i = 0; i < 100; i++) scratch.push("main " + i);
    if (selfSignal && Date.now() >= nextSignal && Date.now() < ST.deadline) {
      var r = System.exec("kill -" + (sent % 2 ? "INT" : "TERM") + " " + System.getPID(), null, true);
      assertEqual(r.returnValue, 0, "kill");
      sent++;
      nextSignal = Date.now() + 150;
    }
    System.sleep(20);
  }

  assertEqual(ST.failures, [], "worker failures");
  assertEqual(ST.counter, ST.expected, "the shared counter");
  assertTrue(ST.expected > ST.workers, "every worker made progress");
  assertEqual([ST.lock.lockCount, ST.hog.lockCount], [0, 0], "no lock left held");
  stWaitFor(function () { return ThreadPool.activeCount == 0 && ThreadPool.idleList.length == ST.workers; },
            "the pool threads to go idle", 30000);
  if (selfSignal) {
    stWaitFor(function () { return (ST.controls.SIGTERM || 0) + (ST.controls.SIGINT || 0) > 0; },
              "System.control calls", 10000);
    assertTrue((ST.controls.SIGTERM || 0) + (ST.controls.SIGINT || 0) <= sent, "no more calls than signals");
  }

  var stats = System.heapLockStats();
  assertEqual(typeof stats.holds, "number");
  assertTrue(stats.holds > 0 && stats.longest.length > 0, "heap-lock holds measured");
  var tot = ST.totals, longest = [];
  for (var h = 0; h < stats.longest.length && h < 3; h++)
    longest.push(stats.longest[h].ms.toFixed(1) + " ms at " + (stats.longest[h].file || "?") + ":" + stats.longest[h].line);
  System.print("     " + ST.counter + " locked updates, " + tot.iterations + " iterations, " + tot.lockTimeouts +
               " lock time-outs, " + tot.hogMisses + " timed misses, " + tot.gcs + " collections, " + tot.reads +
               " file rounds, " + tot.execs + " commands");
  System.print("     heap lock: " + stats.holds + " holds, " + stats.over50ms + " over 50 ms; longest " + longest.join(", "));
  System.print("stress: control calls SIGTERM=" + (ST.controls.SIGTERM || 0) + " SIGINT=" + (ST.controls.SIGINT || 0) +
               " self-sent=" + sent);
});
