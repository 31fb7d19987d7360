// task_bench.js: TaskScheduler costs. (1) the scanner's cost per due task handed to a pool
// thread, against a direct ThreadPool.run of the same job and against running it on the scanner
// (noThread), with the delay from the scan to the action's start; (2) one runTaskList pass over
// 10,000 pending tasks (none due, and one due among them). Run by the script-test executable:
//   build/test/rk2 $PWD/bench/task_bench.js [rounds] [batch]
// The engine's clock counts milliseconds, so costs are totals over whole batches divided by the
// number of tasks.
include("scripts/libs/core/thread.js");
include("scripts/libs/task_scheduler.js");

var TB = {
  rounds: Number(argv[2]) || 10,
  batch: Number(argv[3]) || 200,  // tasks due together per round; the pool keeps this many threads warm
  pending: 10000,

  now: function () {
    return Date.now();
  },

  median: function (a) {
    var s = a.slice().sort(function (x, y) { return x - y; });
    return s.length ? s[Math.floor(s.length / 2)] : NaN;
  },

  waitFor: function (cond) {
    var deadline = Date.now() + 60000;
    while (!cond()) {
      if (Date.now() > deadline) throw new Error("task_bench: timed out");
      System.sleep(1);
    }
  },

  // Microseconds per task for the function returned by `prepare(n, job)`, which hands n jobs
  // out (mean over all rounds, and the best round; preparing is not timed), and the delay from
  // the hand-off to each action's start (ms, median, worst).
  measure: function (label, prepare) {
    var costs = [], delays = [], total = 0;
    for (var r = 0; r < TB.rounds; r++) {
      var state = {started: 0, t0: 0};
      var job = function () {
        delays.push(Date.now() - state.t0);
        state.started++;
      };
      var dispatch = prepare(TB.batch, job);
      state.t0 = Date.now();
      var t0 = TB.now();
      dispatch();
      var spent = TB.now() - t0;
      total += spent;
      costs.push(spent * 1000 / TB.batch);
      TB.waitFor(function () { return state.started == TB.batch; });
      TB.waitFor(function () { return ThreadPool.activeCount == 0; });
      System.sleep(20);
    }
    System.print(label + ": mean " + (total * 1000 / (TB.rounds * TB.batch)).toFixed(1) + " us, best round " +
                 Math.min.apply(null, costs).toFixed(1) + " us per task; start delay median " + TB.median(delays) +
                 " ms, worst " + Math.max.apply(null, delays) + " ms");
  },

  // One runTaskList pass over `count` tasks that are not due (plus one due noThread task when
  // `oneDue`), ms per pass, best and median of `passes`.
  scan: function (count, oneDue, passes) {
    var s = new TaskScheduler(), times = [];
    for (var i = 0; i < count; i++) s.addTask({name: "p" + i, delay: 3600000, action: function () {}});
    for (var p = 0; p < passes; p++) {
      if (oneDue) s.addTask({name: "due", noThread: true, action: function () {}});
      var t0 = Date.now();
      s.runTaskList(Date.now());
      times.push(Date.now() - t0);
    }
    var best = Math.min.apply(null, times);
    System.print("runTaskList over " + count + " pending" + (oneDue ? " + 1 due (noThread)" : "") + ": best " + best +
                 " ms, median " + TB.median(times) + " ms per pass (" + (best * 1000 / count).toFixed(2) + " us per record)");
  }
};

(function () {
  // Warm the pool: `batch` threads alive and idle.
  var warm = {n: 0};
  for (var i = 0; i < TB.batch; i++) ThreadPool.run(function () { warm.n++; System.sleep(300); }, null);
  TB.waitFor(function () { return warm.n == TB.batch && ThreadPool.activeCount == 0; });

  System.print("task_bench: " + TB.rounds + " rounds of " + TB.batch + " tasks due at once, " + ThreadPool.count +
               " idle pool threads");
  TB.measure("ThreadPool.run directly          ", function (n, job) {
    return function () {
      for (var k = 0; k < n; k++) ThreadPool.run(job, null);
    };
  });
  function scheduled(noThread) {
    return function (n, job) {
      var s = new TaskScheduler();
      for (var k = 0; k < n; k++) s.addTask({name: "t" + k, action: job, noThread: noThread});
      return function () {
        s.runTaskList(Date.now());
      };
    };
  }
  TB.measure("TaskScheduler, pool thread       ", scheduled(false));
  TB.measure("TaskScheduler, noThread (scanner)", scheduled(true));

  TB.scan(TB.pending, false, 20);
  TB.scan(TB.pending, true, 20);
  TB.scan(1000, false, 50);
})();
