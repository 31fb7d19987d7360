// bench.js: the measuring helpers shared by the script benchmarks (run inside the host by the
// bench/*_bench.sh scripts, which pass this file first): call rates over best-of rounds,
// alternating rounds for fair comparisons, and aligned output.
var Bench = {
  roundMs: 300,
  rounds: 5,

  // Calls fn(n) with growing n until one call lasts roundMs; returns calls per second of the
  // best of `rounds` rounds of that size.
  rate: function (fn) {
    var n = 1, t0, ms;
    for (;;) {
      t0 = Date.now();
      fn(n);
      ms = Date.now() - t0;
      if (ms >= Bench.roundMs / 4) break;
      n *= 2;
    }
    n = Math.max(1, Math.round(n * Bench.roundMs / Math.max(ms, 1)));
    var best = 0;
    for (var r = 0; r < Bench.rounds; r++) {
      t0 = Date.now();
      fn(n);
      ms = Math.max(Date.now() - t0, 1);
      best = Math.max(best, n * 1000 / ms);
    }
    return best;
  },

  // Rates of several functions measured in alternating rounds (so that outside load slows all
  // alike): the best round of each.
  compare: function (fns, n) {
    var best = [];
    for (var i = 0; i < fns.length; i++) best.push(0);
    for (var r = 0; r < Bench.rounds * 2; r++) {
      for (var j = 0; j < fns.length; j++) {
        var t0 = Date.now();
        fns[j](n);
        var ms = Math.max(Date.now() - t0, 1);
        best[j] = Math.max(best[j], n * 1000 / ms);
      }
    }
    return best;
  },

  show: function (label, value, unit) {
    System.print(String.rightPad(label, 64) + String.leftPad(Bench.group(value), 12) + " " + unit);
  },

  group: function (value) {
    return String(Math.round(value)).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  },

  // Rates of two functions in alternating rounds of n calls: the best round of each.
  pair: function (a, b, n) {
    return Bench.compare([a, b], n);
  },

  // Runs `body` (a function of the loop index) n times per call; checks its first result.
  loop: function (body, expected) {
    var first = body(0);
    if (first !== expected) throw new Error("unexpected result " + uneval(first) + ", wanted " + uneval(expected));
    return function (n) {
      for (var i = 0; i < n; i++) body(i);
    };
  }
};
