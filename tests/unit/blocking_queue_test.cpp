// blocking_queue_test.cpp: the native side of Queue: the FIFO of os/blocking_queue.h between
// native threads (order, capacity, time-outs, close waking every waiter, one delivery per entry),
// and a native thread pushing bytes into a script's Queue object (queueOf) while the script waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "blocking_queue.h"
#include "mjs_host.h"
#include "queue_class.h"
#include "runtime.h"

namespace {

using rk2::BlockingQueue;
using rk2::QueueEntry;
using rk2::QueueResult;

QueueEntry bytes(const std::string& s) {
  QueueEntry e;
  e.bytes = s;
  return e;
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

TEST(BlockingQueue, KeepsOrderAndCountsEntries) {
  BlockingQueue q;
  for (int i = 0; i < 5; i++) ASSERT_EQ(q.push(bytes(std::to_string(i)), 0), QueueResult::kDone);
  EXPECT_EQ(q.size(), 5u);
  QueueEntry e;
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(q.pop(&e, 0), QueueResult::kDone);
    EXPECT_EQ(e.bytes, std::to_string(i));
  }
  EXPECT_EQ(q.pop(&e, 0), QueueResult::kTimedOut);
  EXPECT_EQ(q.size(), 0u);
}

// Time-outs: 0 only tries; a positive time-out waits at least that long; kForever waits until
// an entry comes (or room is made).
TEST(BlockingQueue, TimeOuts) {
  struct Case {
    long timeoutMs;
    double atLeastMs;
  };
  const Case cases[] = {{0, 0}, {30, 25}, {BlockingQueue::kForever, 80}};
  for (const Case& c : cases) {
    BlockingQueue q(1);
    std::thread producer;
    if (c.timeoutMs == BlockingQueue::kForever) {
      producer = std::thread([&q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        q.push(bytes("late"), BlockingQueue::kForever);
      });
    }
    QueueEntry e;
    auto t0 = std::chrono::steady_clock::now();
    QueueResult r = q.pop(&e, c.timeoutMs);
    double waited = msSince(t0);
    if (producer.joinable()) producer.join();
    EXPECT_EQ(r, c.timeoutMs == BlockingQueue::kForever ? QueueResult::kDone : QueueResult::kTimedOut) << c.timeoutMs;
    EXPECT_GE(waited, c.atLeastMs) << c.timeoutMs;
  }
}

TEST(BlockingQueue, CapacityMakesPushWaitForRoom) {
  BlockingQueue q(2);
  EXPECT_EQ(q.capacity(), 2u);
  ASSERT_EQ(q.push(bytes("a"), 0), QueueResult::kDone);
  ASSERT_EQ(q.push(bytes("b"), 0), QueueResult::kDone);
  QueueEntry c = bytes("c");
  EXPECT_EQ(q.push(std::move(c), 20), QueueResult::kTimedOut);
  EXPECT_EQ(c.bytes, "c") << "a refused entry is left to its caller";
  std::thread consumer([&q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QueueEntry e;
    q.pop(&e, 0);
  });
  EXPECT_EQ(q.push(std::move(c), BlockingQueue::kForever), QueueResult::kDone);
  consumer.join();
  EXPECT_EQ(q.size(), 2u);
}

// close wakes every waiting popper and pusher, hands back what was queued, and refuses from then on.
TEST(BlockingQueue, CloseWakesEveryWaiter) {
  BlockingQueue empty, full(1);
  ASSERT_EQ(full.push(bytes("kept"), 0), QueueResult::kDone);
  std::atomic<int> closedResults{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; i++) {
    waiters.emplace_back([&] {
      QueueEntry e;
      if (empty.pop(&e, BlockingQueue::kForever) == QueueResult::kClosed) closedResults++;
    });
    waiters.emplace_back([&] {
      if (full.push(bytes("x"), BlockingQueue::kForever) == QueueResult::kClosed) closedResults++;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(empty.close().empty());
  auto left = full.close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(closedResults.load(), 8);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].bytes, "kept");
  QueueEntry e;
  EXPECT_EQ(full.pop(&e, BlockingQueue::kForever), QueueResult::kClosed);
  EXPECT_EQ(full.push(bytes("y"), BlockingQueue::kForever), QueueResult::kClosed);
  EXPECT_TRUE(full.closed());
  EXPECT_EQ(full.size(), 0u);
}

// Producers and consumers on a small bounded queue: every entry is delivered exactly once, and
// each consumer sees each producer's entries in the order they were pushed.
TEST(BlockingQueue, ManyProducersAndConsumersDeliverEachEntryOnce) {
  const int kProducers = 4, kConsumers = 3, kEach = 2000;
  BlockingQueue q(8);
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; c++) {
    threads.emplace_back([&q, &got, c] {
      QueueEntry e;
      while (q.pop(&e, BlockingQueue::kForever) == QueueResult::kDone && e.bytes != "end")
        got[c].push_back(std::stoi(e.bytes));
    });
  }
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([&q, p] {
      for (int i = 0; i < kEach; i++) q.push(bytes(std::to_string(p * kEach + i)), BlockingQueue::kForever);
    });
  }
  for (int p = 0; p < kProducers; p++) threads[kConsumers + p].join();
  for (int c = 0; c < kConsumers; c++) q.push(bytes("end"), BlockingQueue::kForever);
  for (int c = 0; c < kConsumers; c++) threads[c].join();
  std::vector<int> seen(kProducers * kEach, 0);
  for (const auto& list : got) {
    std::vector<int> last(kProducers, -1);
    for (int v : list) {
      seen[v]++;
      EXPECT_GT(v, last[v / kEach]) << "order of producer " << v / kEach;
      last[v / kEach] = v;
    }
  }
  for (int v = 0; v < kProducers * kEach; v++) ASSERT_EQ(seen[v], 1) << "entry " << v;
}

// A native thread holding a script Queue's FIFO pushes bytes; the script's pop, waiting without
// limit, receives them as strings, NUL bytes included, after the script's own values in order.
TEST(BlockingQueue, NativeThreadPushesIntoAScriptQueue) {
  ASSERT_TRUE(rk2::initJSRunTime());
  MJavascript* js = rk2::mjsTable();
  JSContext* cx = rk2::rootContext();
  rk2::beginRequest(cx);
  rk2::registerQueue(cx);
  jsval qv = JSVAL_VOID;
  ASSERT_TRUE(js->mjsEvaluate(cx, "queue_test.js", "var nq = new Queue(); nq.push('first'); nq", &qv));
  ASSERT_TRUE(JSVAL_IS_OBJECT(qv));
  std::shared_ptr<BlockingQueue> fifo = rk2::queueOf(cx, JSVAL_TO_OBJECT(qv));
  ASSERT_TRUE(fifo);
  jsval plain = JSVAL_VOID;
  ASSERT_TRUE(js->mjsEvaluate(cx, "queue_test.js", "({})", &plain));
  EXPECT_FALSE(rk2::queueOf(cx, JSVAL_TO_OBJECT(plain))) << "not a Queue";
  std::thread device([fifo] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fifo->push(bytes(std::string("a\0b", 3)), BlockingQueue::kForever);
  });
  jsval out = JSVAL_VOID;
  ASSERT_TRUE(js->mjsEvaluate(cx, "queue_test.js",
                              "var a = nq.pop(-1), b = nq.pop(-1);"
                              "[a, b.length, b.charCodeAt(1), b.charAt(2), nq.size].join(',')",
                              &out));
  device.join();
  EXPECT_STREQ(js->mjsGetStringBytes(cx, out), "first,3,0,b,0");
  rk2::endRequest(cx);
}

}  // namespace
