// format_bench.js: throughput of S and dump on typical records, the cost of a trace line
// written to a file, and the cost of trace tags with debug mode off (a tagged function called
// in a loop against the same function without tags). Run inside the host by
// bench/format_bench.sh; prints its figures.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
if (File.exist("scripts/libs/settings.js")) include("scripts/libs/settings.js");

// Bench (rate, compare, pair, show, group, loop) comes from bench/lib/bench.js.

// ---- S --------------------------------------------------------------------------------------------
var task = {name: "acquisition", slot: 3, thread: 140213};
var sRate = Bench.rate(function (n) {
  for (var i = 0; i < n; i++) {
    S("Run task: '{0}' on thread[{1}] / #{2}", task.name, task.slot, task.thread);
    S("Node {name} slot {slot}: {thread}", task);
    S("Network configuration: '{0}' [{1}]", "host-" + (i & 7), "127.0.0.1");
  }
});
Bench.show("S: formatted lines per second (3 typical formats)", sRate * 3, "lines/s");

// ---- dump ------------------------------------------------------------------------------------------
var record = {
  nodeID: "node/1f2e3d4c5b6a7980", name: "UPS 1500 rack", status: 3, online: true, load: 42.5,
  battery: {charge: 100, runtime: 3540, voltage: 27.3, state: "charging"},
  outlets: [{id: 1, on: true, name: "Group 1"}, {id: 2, on: false, name: "Group \"B\"\n"}],
  address: {ip: "127.0.0.1", port: 5001}, lastSeen: new Date(0), comment: "a \\ backslash"
};
var sample = dump(record, 3);
var sampleLines = sample.split("\r\n").length - 1;
var dumpRate = Bench.rate(function (n) {
  for (var i = 0; i < n; i++) dump(record, 3);
});
Bench.show("dump(node record, 3): dumps per second", dumpRate, "dumps/s");
Bench.show("dump(node record, 3): output lines per second (" + sampleLines + " per dump)", dumpRate * sampleLines, "lines/s");

if (typeof loadUserFile == "function" && File.exist("scripts/configs/default_cfg.js")) {
  var defaults = loadUserFile("scripts/configs/default_cfg.js");
  if (defaults) {
    var cfgText = dump(defaults, 10);
    var cfgLines = cfgText.split("\r\n").length - 1;
    var cfgRate = Bench.rate(function (n) {
      for (var i = 0; i < n; i++) dump(defaults, 10);
    });
    Bench.show("dump(main configuration defaults, 10): files per second", cfgRate, "files/s");
    Bench.show("  output lines per second (" + cfgLines + " per file, " + cfgText.length + " bytes)", cfgRate * cfgLines,
               "lines/s");
  }
}

// ---- trace into a file -----------------------------------------------------------------------------
var traceDir = "/tmp/rk2_format_bench_" + System.getPID();
File.createDir(traceDir);
Debug.maxKBytes = 1 << 20;
openTrace(traceDir + "/bench_{0}.log");
var traceRate = Bench.rate(function (n) {
  for (var i = 0; i < n; i++) trace("FormatBench", "value {0} of {1}", i, "bench");
});
Bench.show("trace to a file (open, append, close per line)", traceRate, "lines/s");
Debug.traceFile = undefined;
File.removeDirectory(traceDir);

// ---- trace cost with debug mode off ------------------------------------------------------------------
// The same function without tags, with tags as comments (preprocessor off), and with tags
// expanded but their id off (preprocessor on, as in debug mode for a quiet module).
var body = [
  "function (frame) {",
  "  var sum = 0;",
  "  for (var i = 0; i < frame.length; i++) sum = (sum + frame[i] * (i + 1)) & 0xffff;",
  "  //#DBG:Bench:frame of {frame.length} bytes, sum {sum}",
  "  var state = sum > 1000 ? 'high' : 'low';",
  "  //#DBG:Bench:state {state:1}",
  "  return state.length + sum;",
  "}"
].join("\n");
var plain = body.replace(/^\s*\/\/#DBG:.*$/mg, "");
var fns = {};
P.parsingOption = {};
fns.untagged = System.evaluate("untagged.js", "(" + P.parse(plain) + ")");
fns.comments = System.evaluate("comments.js", "(" + P.parse(body) + ")");
P.parsingOption = {DBG: true};
var expanded = P.parse(body);
fns.expanded = System.evaluate("expanded.js", "(" + expanded + ")");
P.parsingOption = {};
Debug.enabled = false;
fns.debugCall = function (frame) {
  var sum = 0;
  for (var i = 0; i < frame.length; i++) sum = (sum + frame[i] * (i + 1)) & 0xffff;
  debug("Bench", "frame of {0} bytes, sum {1}", frame.length, sum);
  var state = sum > 1000 ? "high" : "low";
  debug("Bench", "state {0}", state);
  return state.length + sum;
};
var frame = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16];
function loop(fn) {
  return function (n) {
    for (var i = 0; i < n; i++) fn(frame);
  };
}
var probeRate = Bench.rate(loop(fns.untagged));
var n = Math.max(1, Math.round(probeRate * Bench.roundMs / 1000));
var rates = Bench.compare([loop(fns.untagged), loop(fns.comments), loop(fns.expanded), loop(fns.debugCall)], n);
System.print("");
System.print("trace cost with debug mode off (calls per second, best of " + Bench.rounds * 2 + " alternating rounds):");
Bench.show("  function without tags", rates[0], "calls/s");
Bench.show("  same with 2 DBG tags, preprocessor off (comments)", rates[1], "calls/s");
Bench.show("  same with 2 DBG tags expanded, id off (P.checkID)", rates[2], "calls/s");
Bench.show("  same with 2 debug() calls, debug mode off", rates[3], "calls/s");
System.print("  ratio tags as comments / untagged:   " + (rates[1] / rates[0]).toFixed(3) + " (time ratio " +
             (rates[0] / rates[1]).toFixed(3) + ")");
System.print("  ratio tags expanded, off / untagged: " + (rates[2] / rates[0]).toFixed(3) + " (time ratio " +
             (rates[0] / rates[2]).toFixed(3) + ")");
System.print("  ratio debug() calls / untagged:      " + (rates[3] / rates[0]).toFixed(3) + " (time ratio " +
             (rates[0] / rates[3]).toFixed(3) + ")");
