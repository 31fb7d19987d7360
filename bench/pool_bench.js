// pool_bench.js: ThreadPool hand-off costs, run by bench/pool_bench.sh inside the script-test
// executable. Two modes (argv[2]):
//   latency [seconds]  a chain of jobs: each job's first line records the time and hands the next
//                      job to the pool with ThreadPool.run; the mean time from run to the next
//                      job's first line is the chain's length over its hops (the engine's clock
//                      counts milliseconds, so single hops are only seen to the millisecond).
//   idle [threads]     brings up that many pool threads and lets them go idle, printing a line
//                      when the shell may sample (before: "base", no pool thread; then "idle"),
//                      and waits for the files "go" and "stop" between the phases.
include("scripts/libs/core/thread.js");

var PB = {
  waitFor: function (cond, what) {
    var deadline = Date.now() + 120000;
    while (!cond()) {
      if (Date.now() > deadline) throw new Error("pool_bench: timed out waiting for " + what);
      System.sleep(5);
    }
  },

  // The chain: hops, the times of each job's first line, and when it must stop.
  chain: {hops: 0, times: [], deadline: 0, done: false, failed: false},

  hop: function () {
    var c = PB.chain, now = Date.now();
    c.times.push(now);
    c.hops++;
    if (now >= c.deadline) {
      c.done = true;
      return;
    }
    if (!ThreadPool.run(PB.hop, null)) {
      c.failed = true;
      c.done = true;
    }
  },

  latency: function (seconds) {
    // Warm-up: the chain's two slots exist and are idle.
    PB.chain = {hops: 0, times: [], deadline: Date.now() + 300, done: false, failed: false};
    ThreadPool.run(PB.hop, null);
    PB.waitFor(function () { return PB.chain.done && ThreadPool.activeCount == 0; }, "the warm-up chain");
    System.sleep(200);
    var c = PB.chain = {hops: 0, times: [], deadline: Date.now() + seconds * 1000, done: false, failed: false};
    var t0 = Date.now();
    ThreadPool.run(PB.hop, null);
    PB.waitFor(function () { return c.done; }, "the chain");
    if (c.failed) throw new Error("pool_bench: ThreadPool.run returned null");
    var hops = c.times.length, spans = [c.times[0] - t0], worst = 0, over1 = 0;
    for (var i = 1; i < hops; i++) spans.push(c.times[i] - c.times[i - 1]);
    for (var k = 0; k < spans.length; k++) {
      worst = Math.max(worst, spans[k]);
      if (spans[k] > 1) over1++;
    }
    var meanMs = (c.times[hops - 1] - t0) / hops;
    System.print("run -> first line of the job: " + hops + " hops in " + (c.times[hops - 1] - t0) + " ms: mean " +
                 (meanMs * 1000).toFixed(1) + " us per hop (goal under 1 ms: " + (meanMs < 1 ? "met" : "NOT met") +
                 "); hops seen over 1 ms: " + over1 + ", worst " + worst + " ms; pool slots " + ThreadPool.count);
  },

  idle: function (threads) {
    function waitFile(name) { while (!File.exist(name)) System.sleep(200); }
    System.print("base");
    waitFile("go");
    var gate = {open: false, started: 0};
    for (var i = 0; i < threads; i++) {
      if (!ThreadPool.run(function () { gate.started++; while (!gate.open) System.sleep(20); }, null))
        throw new Error("pool_bench: no slot for job " + i);
    }
    PB.waitFor(function () { return gate.started == threads; }, "every job to start");
    gate.open = true;
    PB.waitFor(function () { return ThreadPool.idleList.length == threads && ThreadPool.activeCount == 0; },
               "every slot to be idle");
    System.sleep(500);
    System.print("idle " + ThreadPool.count);
    waitFile("stop");
    System.exit(0);
  }
};

(function () {
  var mode = argv[2];
  if (mode == "latency") PB.latency(Number(argv[3]) || 3);
  else if (mode == "idle") PB.idle(Number(argv[3]) || 100);
  else throw new Error("pool_bench: mode latency or idle");
})();
