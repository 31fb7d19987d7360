// thread.js: ThreadPool, the pool of reusable worker threads, and Thread, one pool slot. Each
// slot with a live native thread (System.createThread) waits on its own doorbell (a Queue) for
// a job, runs it, and ends after maxIdleTime without work; its id then waits on freeList for
// reuse. An idle slot costs no CPU; a job starts as soon as its slot can take the engine.
// Locking is through the host's Mutex; included by scripts/run.js.
//
// Invariants (the lists, pool, job and slotWaiters change only under ThreadPool.mutex):
//  1. An id is in at most one of: idleList, freeList, or "taken" (handed a job, or busy).
//  2. pool[id] exists exactly while the slot has a native thread (from its creation in
//     ThreadPool.run until its retirement in Thread.prototype.retire).
//  3. A slot's job is set before its doorbell rings, and the slot looks at its job after every
//     wake and before every wait: a job handed to an idle slot is never missed (a ring it did
//     not need only costs it one more look).
//  4. While ThreadPool.run waits for a slot it is counted in slotWaiters, and every id made
//     available meanwhile (a slot idle again, a slot retired) rings slotFreed: a waiting run
//     looks again at once, and at least every pollMs.
//  5. Choosing an id and giving it its job is one step under the mutex, and a slot retires only
//     if it has no job when it holds the mutex: a slot is never retired between being chosen
//     and receiving its job, so no job is lost.
include("scripts/libs/utils.js");

// One pool slot; `job` is absent or {fct, arg}; `idle` counts ms waited without a job.
function Thread(id) {
  this.id = id;
  this.active = false;
  this.idle = 0;
  this.threadID = -1;
  this.doorbell = new Queue(1);  // rung by assign (invariant 3); one ring pending at most
}

var ThreadPool = {
  pool: {},
  idleList: [],
  freeList: [],
  count: 0,
  activeCount: 0,
  maxThread: 1000,
  maxIdleTime: 180000,
  mutex: new Mutex(),
  slotWaiters: 0,            // ThreadPool.run calls waiting for a slot (invariant 4)
  slotFreed: new Queue(64),  // rung for them; a full bell drops rings nobody needs

  pollMs: 100,   // ThreadPool.run waiting for a slot looks again at least this often,
  maxRounds: 10, // and gives up after maxRounds such waits ending without a ring

  // Runs fct.call(thread, arg) on a pool thread; returns the Thread, or null when no slot
  // could be had.
  run: function (fct, arg) {
    var pool = ThreadPool, rounds = 0, waiting = false, thread;
    while (rounds < pool.maxRounds) {
      if (!pool.mutex.lock()) {
        // Waiting without limit fails only when this thread already holds the mutex: retrying
        // cannot help.
        pool.logError("ThreadPool", "Unable to get ThreadPool.mutex to get new thread");
        break;
      }
      try {
        if (waiting) pool.slotWaiters--;
        thread = pool.assign(fct, arg);
        waiting = !thread;
        if (waiting) pool.slotWaiters++;
      } finally {
        pool.mutex.unlock();
      }
      if (thread) return thread;
      if (pool.slotFreed.pop(pool.pollMs) === undefined) rounds++;  // a ring is not a round
    }
    if (waiting && pool.mutex.lock()) {
      pool.slotWaiters--;
      pool.mutex.unlock();
    }
    pool.logError("ThreadPool", "Unable to find free slot in ThreadPool after {0} retries", rounds);
    return null;
  },

  // Under the mutex: an id became available; wakes a ThreadPool.run waiting for one
  // (invariant 4).
  ringSlotFreed: function () {
    if (this.slotWaiters > 0) this.slotFreed.push(true, 0);
  },

  // Sets maxIdleTime and rings every idle slot, so that each measures its wait against the new
  // limit at once (an idle slot otherwise looks at the limit only when its wait ends).
  setMaxIdleTime: function (ms) {
    if (!this.mutex.lock()) {
      this.logError("ThreadPool", "Unable to get ThreadPool.mutex to set maxIdleTime");
      return;
    }
    this.maxIdleTime = ms;
    for (var i = 0; i < this.idleList.length; i++) this.pool[this.idleList[i]].doorbell.push(true, 0);
    this.mutex.unlock();
  },

  // Under the mutex: chooses a slot (most recently idle first, then a retired id, then a new
  // id), gives it the job and starts its native thread when it has none. Returns the Thread,
  // or null when every id is in use or the native thread could not be started.
  assign: function (fct, arg) {
    var id;
    if (this.idleList.length) id = this.idleList.pop();
    else if (this.freeList.length) id = this.freeList.pop();
    else if (this.count < this.maxThread) id = ++this.count;
    else return null;
    var thread = this.pool[id];
    var fresh = !thread;
    if (fresh) thread = this.pool[id] = new Thread(id);
    thread.job = {fct: fct, arg: arg};  // set before the thread starts or its doorbell rings
    if (!fresh) thread.doorbell.push(true, 0);
    if (fresh) {
      thread.threadID = System.createThread("ThreadPool.pool[" + id + "].run();");
      if (thread.threadID == -1) {
        delete this.pool[id];
        this.freeList.push(id);
        this.logError("ThreadPool", "Unable to create a native thread for slot #{0}", id);
        return null;
      }
    }
    return thread;
  },

  // error(module, msg, args...) that never throws: the pool threads must outlive a broken
  // logger.
  logError: function (module, msg) {
    try {
      error.apply(null, arguments);
    } catch (e) {
      // the line is lost
    }
  },

  // The readable form of a value for a log line: dump() when the utilities are loaded.
  describe: function (value, depth) {
    try {
      if (typeof dump == "function") return dump(value, depth);
    } catch (e) {
      // fall back below
    }
    if (value instanceof Thread)
      return "Thread #" + value.id + " (threadID " + value.threadID + ", active " + value.active +
             ", idle " + value.idle + " ms, job " + (value.job ? "pending" : "none") + ")";
    if (value instanceof Error)
      return String(value) + (value.fileName ? " (" + value.fileName + ":" + value.lineNumber + ")" : "");
    return String(value);
  }
};

// The body of every pool thread: runs jobs as they arrive, waiting on its doorbell in between
// (the engine is given away while it waits); returns (ending the native thread) when the slot
// retires.
Thread.prototype.run = function () {
  var pool = ThreadPool;
  for (;;) {
    if (this.job) {
      this.runJob();
      continue;
    }
    var t0 = Date.now();
    this.doorbell.pop(Math.max(0, pool.maxIdleTime - this.idle));
    this.idle += Date.now() - t0;
    if (this.job || this.idle < pool.maxIdleTime) continue;  // a job, or a ring without one
    var depth = System.sleep(0);
    if (depth > 42)
      pool.logError("ThreadPool", "contextDepth error (depth={0}) while waiting for job on thread:\n{1}",
                    depth, pool.describe(this, 3));
    if (this.retire()) return;
    this.idle = 0;  // not retired: a job came, or the mutex failed (then wait maxIdleTime again)
  }
};

Thread.prototype.runJob = function () {
  var pool = ThreadPool, job = this.job;
  if (pool.mutex.lock()) {
    this.idle = 0;
    this.active = true;
    pool.activeCount++;
    pool.mutex.unlock();
  } else {
    pool.logError("ThreadPool", "Unable to get mutex lock on ThreadPool");
  }
  try {
    job.fct.call(this, job.arg);
  } catch (e) {
    pool.logError("Thread run", "exception: {0}\nthread: {1}", pool.describe(e), pool.describe(this, 2));
  }
  if (pool.mutex.lock()) {
    delete this.job;
    this.active = false;
    pool.activeCount--;
    pool.idleList.push(this.id);
    pool.ringSlotFreed();
    pool.mutex.unlock();
  } else {
    // Only possible when the job left the mutex locked by this thread: the job must still not
    // run twice, but the shared lists are not touched.
    pool.logError("ThreadPool", "Unable to get mutex lock on ThreadPool");
    delete this.job;
    this.active = false;
  }
};

// Ends the slot unless a job arrived: true when the slot is retired (its id on freeList).
Thread.prototype.retire = function () {
  var pool = ThreadPool;
  if (!pool.mutex.lock()) {
    pool.logError("ThreadPool", "Unable to get ThreadPool.lock to delete thread #{0}", this.id);
    return false;
  }
  var retired = !this.job;
  if (retired) {
    delete pool.pool[this.id];
    var at = pool.idleList.indexOf(this.id);
    if (at >= 0) pool.idleList.splice(at, 1);
    pool.freeList.push(this.id);
    pool.ringSlotFreed();
  }
  pool.mutex.unlock();
  return retired;
};
