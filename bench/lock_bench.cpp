// lock_bench.cpp: how fast two script threads hand work back and forth: round trips per second
// between the main thread and a System.createThread partner, once through a Mutex plus
// System.sleep(0), once through the heap lock alone (sleep(0) only), and a one-thread floor.
// Plain program on the real runtime (System, Mutex, File registered); see bench/README.md.
//
// usage: lock_bench [milliseconds per measurement (default 2000)] [rounds (default 3)]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_class.h"
#include "mjs_host.h"
#include "mutex_class.h"
#include "runtime.h"
#include "system_object.h"

namespace {

// The measuring script. A round trip: the main thread flips LB.turn to 1, the partner flips it
// back to 0, and the main thread sees it again. Each side checks its turn once per loop and then
// gives the engine away with sleep(0).
const char* const kScript = R"JS(
var LB = {
  // mode -> how one side looks at the turn; `me` flips `from` to `to`
  modes: {
    mutex: function (from, to) {
      var flipped = false;
      if (LB.m.lock() == 1) {
        if (LB.turn == from) { LB.turn = to; flipped = true; }
        LB.m.unlock();
      }
      System.sleep(0);
      return flipped;
    },
    heap: function (from, to) {
      var flipped = false;
      if (LB.turn == from) { LB.turn = to; flipped = true; }
      System.sleep(0);
      return flipped;
    }
  },

  partner: function (mode) {
    var step = LB.modes[mode];
    LB.up = true;
    while (!LB.stop) step(1, 0);
    LB.down = true;
  },

  // Round trips per second over `ms` milliseconds; `alone` flips both ways on this thread.
  measure: function (mode, ms, alone) {
    var step = LB.modes[mode];
    LB.m = new Mutex();
    LB.turn = 0;
    LB.stop = false;
    LB.up = LB.down = false;
    if (!alone) {
      if (System.createThread("LB.partner('" + mode + "');") == -1) throw new Error("no thread");
      while (!LB.up) System.sleep(1);
    }
    var trips = 0, loops = 0, t0 = Date.now(), end = t0 + ms, now = t0;
    while (now < end) {
      if (step(0, 1)) trips++;
      if (alone) step(1, 0);
      if ((++loops & 63) == 0) now = Date.now();
    }
    var elapsed = Date.now() - t0;
    LB.stop = true;
    while (!alone && !LB.down) System.sleep(1);
    return trips * 1000 / elapsed;
  }
};
)JS";

struct Case {
  const char* label;
  const char* mode;
  bool alone;
};

// One row per measurement.
const Case kCases[] = {
    {"two threads, Mutex + sleep(0)", "mutex", false},
    {"two threads, heap lock alone (sleep(0))", "heap", false},
    {"one thread, Mutex + sleep(0) both turns (floor)", "mutex", true},
};

}  // namespace

int main(int argc, char** argv) {
  int ms = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (ms <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: lock_bench [ms per measurement] [rounds]\n");
    return 2;
  }
  if (!rk2::initJSRunTime()) return 1;
  rk2::Context* root = rk2::rootContext();
  rk2::beginRequest(root);
  rk2::registerSystem(root);
  rk2::registerMutex(root);
  rk2::registerFile(root);
  MJavascript* js = rk2::mjsTable();
  jsval ignored;
  if (!js->mjsEvaluate(root, "lock_bench", kScript, &ignored)) return 1;

  std::printf("round trips per second, best of %d rounds of %d ms\n", rounds, ms);
  for (const Case& c : kCases) {
    double best = 0;
    std::vector<double> all;
    for (int r = 0; r < rounds; r++) {
      std::string call = std::string("LB.measure('") + c.mode + "', " + std::to_string(ms) + ", " +
                         (c.alone ? "true" : "false") + ")";
      jsval v;
      if (!js->mjsEvaluate(root, "lock_bench", call.c_str(), &v)) return 1;
      double rate = js->mjsGetNumber(root, v);
      all.push_back(rate);
      if (rate > best) best = rate;
    }
    std::printf("  %-50s %12.0f   (rounds:", c.label, best);
    for (double a : all) std::printf(" %.0f", a);
    std::printf(")\n");
  }
  std::fflush(stdout);
  // Partner threads have left their loops but may still be releasing their contexts: end the
  // process without tearing the runtime down under them.
  std::_Exit(0);
}
