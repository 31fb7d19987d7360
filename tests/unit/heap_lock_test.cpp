// heap_lock_test.cpp: the heap lock serves waiting threads in arrival order. Threads that give
// the engine up and ask for it again at once (suspend/resume in a loop) must not keep a thread
// that asks once waiting: it gets the engine within one turn of each thread already waiting.
// Waits are counted in hand-overs of the engine, never in time.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "runtime.h"

namespace {

struct Case {
  const char* name;
  int hammers;  // threads suspending and resuming their request in a loop
  bool nested;  // the asking thread enters a nested request (depth 2) as well
};

const Case kCases[] = {
    {"two hammers", 2, false},
    {"six hammers", 6, false},
    {"six hammers, nested request", 6, true},
};

// Rounds that must count, out of at most kMaxRounds (a loaded machine preempts the asker in
// many rounds; more rounds are run then, rather than judging on too few).
constexpr int kRounds = 400;
constexpr int kMaxRounds = 8000;

// Times this thread was preempted so far (involuntary context switches).
long preemptions() {
  rusage use{};
  getrusage(RUSAGE_THREAD, &use);
  return use.ru_nivcsw;
}

struct Waits {
  long worst = 0;  // hand-overs waited in the worst round that counts
  int counted = 0;  // rounds that count
  int late = 0;     // rounds that count and waited more than `bound` hand-overs
};

// How long (in hand-overs) the asking thread waits for the engine, over kRounds that count, with
// `c.hammers` threads hammering. The count starts just before the asker queues; a round in which
// the asker was preempted (on a loaded machine, maybe before it queued, while the hammers went
// on) does not count.
Waits waits(const Case& c, long bound) {
  std::vector<rk2::Context*> contexts;
  for (int i = 0; i < c.hammers; i++) contexts.push_back(rk2::newContext());
  rk2::Context* asker = rk2::newContext();

  std::atomic<long> grants{0};  // times a hammer got the engine (counted while holding it)
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (rk2::Context* hx : contexts) {
    threads.emplace_back([hx, &grants, &stop, &started] {
      rk2::beginRequest(hx);
      started.fetch_add(1);
      while (!stop.load()) {
        grants.fetch_add(1);
        int depth = rk2::suspendRequest(hx);
        rk2::resumeRequest(hx, depth);  // asks again at once
      }
      rk2::endRequest(hx);
    });
  }
  while (started.load() < c.hammers || grants.load() < 100L * c.hammers) std::this_thread::yield();

  Waits w;
  for (int r = 0; r < kMaxRounds && w.counted < kRounds; r++) {
    long preempted = preemptions();
    long before = grants.load();
    rk2::beginRequest(asker);
    long waited = grants.load() - before;
    if (c.nested) {
      rk2::beginRequest(asker);
      EXPECT_EQ(asker->depth, 2);
      rk2::endRequest(asker);
    }
    rk2::endRequest(asker);
    if (preemptions() != preempted) continue;
    w.counted++;
    w.worst = std::max(w.worst, waited);
    if (waited > bound) w.late++;
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  for (rk2::Context* hx : contexts) rk2::destroyContext(hx);
  rk2::destroyContext(asker);
  return w;
}

TEST(HeapLock, ThreadAskingOnceIsServedWithinOneTurnOfEachWaiter) {
  ASSERT_TRUE(rk2::initJSRunTime());
  for (const Case& c : kCases) {
    // In arrival order the asker waits for the holder and each hammer already queued: one grant
    // per hammer, one more for a hammer that had the engine but not yet counted it, and one for
    // a hand-over in the instant between the count and the asker queueing.
    long bound = c.hammers + 2L;
    Waits w = waits(c, bound);
    // A round can still exceed it without any unfairness when the asker is held up between the
    // count and its queueing without the kernel counting a preemption (interrupt work on its
    // processor, a virtual machine's processor held by its host; seen under load: 11 hand-overs
    // with two hammers): a few such rounds, up to 8 times the bound, are allowed. A lock that
    // lets returning threads pass a waiter (a plain mutex) keeps it waiting for 40 to 5,600.
    EXPECT_LE(w.late * 100, w.counted) << c.name << ": " << w.late << " late rounds, worst " << w.worst;
    EXPECT_LE(w.worst, 8 * bound) << c.name << ": " << w.late << " late rounds";
    EXPECT_GE(w.counted, kRounds) << c.name << ": preempted too often to tell";
  }
  EXPECT_EQ(rk2::liveContexts(), 1u);
  rk2::destroyJSRunTime();
}

// A suspended request leaves the engine to others and comes back at its depth.
TEST(HeapLock, SuspendReleasesEveryLevelAndResumeRestoresIt) {
  ASSERT_TRUE(rk2::initJSRunTime());
  rk2::Context* cx = rk2::newContext();
  rk2::Context* other = rk2::newContext();
  rk2::beginRequest(cx);
  rk2::beginRequest(cx);
  int depth = rk2::suspendRequest(cx);
  EXPECT_EQ(depth, 2);
  std::atomic<bool> ran{false};
  std::thread t([other, &ran] {
    rk2::beginRequest(other);
    ran.store(true);
    rk2::endRequest(other);
  });
  t.join();  // would hang if the suspended request still held the engine
  EXPECT_TRUE(ran.load());
  rk2::resumeRequest(cx, depth);
  EXPECT_EQ(cx->depth, 2);
  EXPECT_TRUE(rk2::heapHeldByThisThread());
  rk2::endRequest(cx);
  rk2::endRequest(cx);
  EXPECT_FALSE(rk2::heapHeldByThisThread());
  rk2::destroyContext(cx);
  rk2::destroyContext(other);
  rk2::destroyJSRunTime();
}

// The process ends normally while another thread still waits for the engine.
TEST(HeapLockDeathTest, ExitWhileAThreadWaitsForTheEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rk2::initJSRunTime();
        rk2::Context* waiter = rk2::newContext();
        rk2::beginRequest(rk2::rootContext());
        std::thread([waiter] { rk2::beginRequest(waiter); }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it queue
        alarm(20);  // a hang in exit ends the child by SIGALRM instead of stalling the test
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
