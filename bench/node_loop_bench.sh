#!/usr/bin/env bash
# node_loop_bench.sh: the standing CPU and memory cost of the acquisition loop. (1) The real
# packaged agent (build/out/rk2 -start) in a fresh installation directory with the scripted
# test driver and N nodes of class "test" seeded in db/rk2.db, against the same agent with no
# node (bench/node_loop_bench.py): CPU time as percent of one core over one polling period,
# VmRSS and memory per node. (2) Where that time goes, measured in the script-test executable
# on the same number of nodes, each with the test driver's two tasks: one loop pass with nothing
# due, a checker refusal, a Mutex lock/unlock pair, the watchdog pass, a garbage collection, the
# idle pool threads (as many as the agent had), and the loop running as NodeManager.loop runs it
# (a pass, then its wait) with every node idle, with the checker refusals spread as in the
# agent, and with those refusals and the idle threads together (their contention for the heap
# lock).
#
# usage: bench/node_loop_bench.sh [build dir] [nodes] [seconds] [-- options of node_loop_bench.py]
#   build dir  the CMake build tree holding out/rk2 and test/rk2 (default: build/ beside bench/)
#   nodes      nodes seeded (default 1000)
#   seconds    measuring window of the agent (default 60: one polling period, so that every
#              node's data session falls in it once)
# Takes about 4 minutes for 1,000 nodes (settling, the two windows, the breakdown).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
name=node_loop_bench
source "$here/lib/node_env.sh"
nodes=${2:-1000}
seconds=${3:-60}
shift $(($# < 3 ? $# : 3))
[ "${1:-}" = "--" ] && shift
[[ $nodes =~ ^[1-9][0-9]*$ && $seconds =~ ^[1-9][0-9]*$ ]] || die "nodes and seconds are positive numbers"

work=$(mktemp -d "${TMPDIR:-/tmp}/rk2_node_loop_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- (1) the agent --------------------------------------------------------------------------------
"$python" "$here/node_loop_bench.py" "$agent" "$driver" --nodes "$nodes" --seconds "$seconds" \
  --work "$work" "$@" | tee "$work/agent.txt"
# The agent's pool threads beyond those it runs with no node: the breakdown keeps as many idle.
pool=$(awk '$1 == "threads:" {print $2 - $6}' "$work/agent.txt")
pool=${pool:-0}

# ---- (2) where the time goes ----------------------------------------------------------------------
cat >"$work/loop_parts.js" <<'EOF'
// loop_parts.js (written by bench/node_loop_bench.sh): the parts of the acquisition loop's
// standing cost on `nodes` nodes shaped as the test driver leaves them once settled.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/core/thread.js");
include("scripts/managers/node_manager.js");

var Steps = {
  args: argv.filter(function (a, i) { return i > 0 && !/\.js$/.test(a); }),
  ticks: 100,

  cpu: function () {  // process CPU seconds (every thread)
    var f = new File(), text = "";
    if (f.open("/proc/self/stat", "rb")) {
      text = f.read(4096);
      f.close();
    }
    var fields = text.substring(text.lastIndexOf(")") + 2).split(" ");
    return (Number(fields[11]) + Number(fields[12])) / Steps.ticks;
  },

  // ms per call of fn, over calls made for at least minMs.
  per: function (fn, minMs) {
    var n = 0, t0 = Date.now(), t;
    do {
      fn();
      n++;
      t = Date.now() - t0;
    } while (t < minMs);
    return t / n;
  },

  // One row: the measured value and its unit (both blank for a row that is itself a share),
  // then the share of one core it makes.
  show: function (label, value, unit, share) {
    System.print(String.rightPad("  " + label, 58) + String.leftPad(value, 10) + " " + String.rightPad(unit, 14) +
                 (share === undefined ? "" : String.leftPad(share.toFixed(2), 6) + " % of a core"));
  }
};

(function () {
  var NM = NodeManager, n = Number(Steps.args[0]), pool = Number(Steps.args[1]);
  Steps.ticks = Number(Steps.args[2]) || 100;
  // The test driver's checker: getProductInfo only while a reset is pending, getData only when
  // none is and the node is managed; once settled every getProductInfo call is a refusal.
  var driver = {id: "bench", eventList: NM.commonEventList(), taskList: [], init: function () {},
                getProductInfo: function () {}, getData: function () {},
                checker: function (task) {
                  var node = task.args[0];
                  if (!node.state) return true;
                  if (task.actionName == "getProductInfo") return node.state.reset === true;
                  return node.state.reset === false && node.state.managed === true;
                }};
  NM.driverList.bench = driver;
  var product = [], now = Date.now();
  for (var i = 0; i < n; i++) {
    var node = {nodeID: "ups-" + i, nodeClass: "bench", status: {"System.Tag": "DEV,UPS,MNG", "System.Status": 1},
                event: {}, data: {pollingRate: 60000, lastError: false}, index: {}, driver: driver,
                state: {reset: false, managed: true, dataValid: true}, taskList: new TaskScheduler(),
                lock: new Mutex()};
    NM.storeNode(node);
    product.push(NM.addNodeTask({node: node, actionName: "getProductInfo", checker: driver.checker, interval: 60000,
                                 delay: 3600000}));
    NM.addNodeTask({node: node, actionName: "getData", checker: driver.checker, interval: 60000, delay: 3600000});
  }
  System.print("where the time goes (script-test executable, " + n + " nodes with the test driver's two tasks):");

  NM.loopPass(Date.now());  // every list scanned once: each is filed at its own date
  var pass = Steps.per(function () { NM.loopPass(Date.now()); }, 2000);
  Steps.show("loop pass, nothing due (at most every 100 ms)", (pass * 1000).toFixed(1), "us per pass",
             pass * 10 / 1000 * 100);

  var refusal = Steps.per(function () {
    for (var k = 0; k < product.length; k++) {
      product[k].date = 0;
      var list = NM.nodeList["ups-" + k].taskList;
      if (typeof list.wake == "function") list.wake();  // a date edited outside the scheduler
    }
    NM.loopPass(Date.now());
  }, 2000);
  var perRefusal = Math.max(refusal - pass, 0) * 1000 / n;
  Steps.show("checker refusal (each node's every 5 s)", perRefusal.toFixed(1), "us each", perRefusal * n / 5 / 1e4);

  var m = new Mutex(), pairs = 20000;
  var pair = Steps.per(function () {
    for (var k = 0; k < pairs; k++) {
      m.lock();
      m.unlock();
    }
  }, 1000) * 1000 / pairs;
  Steps.show("Mutex lock + unlock (each scan that reads a list takes one)", pair.toFixed(2), "us per pair");

  NM.checkAllCommunication();
  var watchdog = Steps.per(function () { NM.checkAllCommunication(); }, 1000);
  Steps.show("watchdog pass (every 30 s)", watchdog.toFixed(1), "ms per pass", watchdog / 30000 * 100);

  var gc = Steps.per(function () { System.gc(); }, 1000);
  Steps.show("System.gc() of this heap (every 30 s)", gc.toFixed(1), "ms each", gc / 30000 * 100);

  // Every product task's next date: spread over the checker's 5 s as in the agent (each node
  // refused once every 5 s, 200 a second for 1,000 nodes), or an hour away (every node idle).
  function dateProducts(spread) {
    var now = Date.now();
    for (var k = 0; k < product.length; k++) {
      product[k].date = spread ? now + Math.floor(k * 5000 / product.length) : now + 3600000;
      NM.nodeList["ups-" + k].taskList.wake();
    }
    NM.loopPass(Date.now());
  }

  // Process CPU (% of a core) over `seconds`: the acquisition loop as NodeManager.loop runs it
  // (a pass, then NodeManager.loopWait) when `loop` is "idle" (nothing due) or "refusals"
  // (spread refusals), else 100 ms sleeps only.
  function cpuOver(seconds, loop) {
    if (loop) dateProducts(loop == "refusals");
    var c0 = Steps.cpu(), t0 = Date.now();
    while (Date.now() - t0 < seconds * 1000) {
      if (loop) {
        NM.loopPass(Date.now());
        NM.loopWait();
      } else {
        System.sleep(100);
      }
    }
    return 100 * (Steps.cpu() - c0) / ((Date.now() - t0) / 1000);
  }
  // The lowest of three alternating rounds of each case, so that load from elsewhere (which
  // only adds) weighs least.
  function lowest(cases, seconds) {
    var best = [];
    for (var c = 0; c < cases.length; c++) best.push(Infinity);
    for (var r = 0; r < 3; r++)
      for (c = 0; c < cases.length; c++) best[c] = Math.min(best[c], cpuOver(seconds, cases[c]));
    return best;
  }
  var alone = lowest([false, "idle", "refusals"], 4), base = alone[0];
  Steps.show("the loop itself, every node idle (pass + wait)", "", "", alone[1] - base);
  Steps.show("the loop with the refusals spread (200/s at 1,000 nodes)", "", "", alone[2] - base);
  if (pool > 0) {
    // Idle pool threads: they wait on their doorbells (a Queue) and should cost nothing.
    var started = {n: 0};
    for (var t = 0; t < pool; t++) ThreadPool.run(function () { started.n++; System.sleep(300); }, null);
    while (started.n < pool || ThreadPool.activeCount > 0) System.sleep(50);
    var withPool = lowest([false, "refusals"], 4), idle = withPool[0] - base;
    Steps.show("idle pool threads (" + ThreadPool.count + " as in the agent)",
               (idle * 1000 / ThreadPool.count).toFixed(1), "m% each", idle);
    Steps.show("the loop with the refusals, and the idle pool threads", "", "", withPool[1] - base);
  }
})();
EOF
cp "$exe" "$work/rk2"  # runs in $work (its own directory); nothing is written into the build tree
out=$("$work/rk2" "$work/loop_parts.js" "$nodes" "$pool" "$(getconf CLK_TCK)" 2>&1) || {
  echo "$out" >&2
  die "the breakdown failed"
}
grep -v '^0 passed, 0 failed$' <<<"$out"
