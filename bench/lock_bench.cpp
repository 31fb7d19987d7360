// lock_bench.cpp: how fast two script threads hand work back and forth: round trips per second
// between the main thread and a System.createThread partner, once through a Mutex plus
// System.sleep(0), once through the heap lock alone (sleep(0) only), and a one-thread floor.
// Then native threads that only give the heap lock up and ask for it again: turns per second,
// the cost of one, and the longest a thread waited (goal: one turn of each other thread, plus a
// few taken in the instant between the count and the thread queueing). Plain program on the real runtime (System, Mutex, File registered); see bench/README.md.
//
// usage: lock_bench [milliseconds per measurement (default 2000)] [rounds (default 3)]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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

// Native threads suspending and resuming their request in a loop for `ms` milliseconds. A turn
// is one taking of the heap lock; a thread's wait is counted in turns of other threads between
// asking and getting it. Waits during which the asking thread was preempted are left out (the
// others go on meanwhile, however fair the lock).
struct Turns {
  double perSecond = 0;
  long worstWait = 0;
};

long preemptions() {
  rusage use{};
  getrusage(RUSAGE_THREAD, &use);
  return use.ru_nivcsw;
}

Turns measureTurns(int threads, int ms) {
  std::vector<rk2::Context*> contexts;
  for (int i = 0; i < threads; i++) contexts.push_back(rk2::newContext());
  std::vector<long> worst(threads, 0);  // each written only by its thread, read after join
  std::atomic<long> turns{0};           // counted while holding the lock
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) {
    pool.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      rk2::Context* cx = contexts[i];
      rk2::beginRequest(cx);
      while (!stop.load()) {
        long mine = turns.fetch_add(1) + 1;
        int depth = rk2::suspendRequest(cx);
        long preempted = preemptions();
        long before = turns.load();
        rk2::resumeRequest(cx, depth);
        long waited = turns.load() - before;
        if (preemptions() == preempted && before >= mine) worst[i] = std::max(worst[i], waited);
      }
      rk2::endRequest(cx);
    });
  }
  auto t0 = std::chrono::steady_clock::now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  stop.store(true);
  for (std::thread& t : pool) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (rk2::Context* cx : contexts) rk2::destroyContext(cx);
  Turns t;
  t.perSecond = turns.load() / s;
  t.worstWait = *std::max_element(worst.begin(), worst.end());
  return t;
}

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

  // The script threads are done; the root request gives the engine up for the native rows.
  int depth = rk2::suspendRequest(root);
  std::printf("native threads suspending and resuming in a loop, %d rounds of %d ms\n", rounds, ms);
  std::printf("  %-8s %14s %12s %42s\n", "threads", "turns/s", "us/turn", "worst wait in turns (goal <= threads + 4)");
  for (int threads : {2, 8, 32}) {
    Turns best;
    long worst = 0;
    for (int r = 0; r < rounds; r++) {
      Turns t = measureTurns(threads, ms);
      best.perSecond = std::max(best.perSecond, t.perSecond);
      worst = std::max(worst, t.worstWait);
    }
    std::printf("  %-8d %14.0f %12.2f %42ld%s\n", threads, best.perSecond, 1e6 / best.perSecond, worst,
                worst <= threads + 4 ? "" : "  ABOVE GOAL");
  }
  rk2::resumeRequest(root, depth);
  std::fflush(stdout);
  // Partner threads have left their loops but may still be releasing their contexts: end the
  // process without tearing the runtime down under them.
  std::_Exit(0);
}
