// blocking_queue.h: a FIFO of entries handed between native threads, optionally bounded, with
// waits that end at a time-out or when the queue is closed. Nothing of the engine inside: the
// script class `Queue` (builtins/queue_class.cpp) keeps one per object, and native threads of
// the host may push into it directly (see queueOf in queue_class.h).
//
// Time-outs are milliseconds: kForever (-1) waits without limit, 0 only tries.
// Invariants:
//  1. items_ and closed_ are touched only with mutex_ held; a waiter re-checks its condition
//     after every wake, so a spurious wake or a wake taken by another waiter is harmless.
//  2. Once closed, the queue stays closed and empty: push and pop return kClosed at once, and
//     close hands the entries still queued back to its caller.
//  3. Every change that can let a waiter proceed notifies it: push wakes one popper, pop wakes
//     one pusher, close wakes all of both.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace rk2 {

// One queued item: a script value parked in its queue object's store (slot >= 0; only the
// script side knows what it is), or bytes a native thread pushed (slot -1), which a script
// receives as a string.
struct QueueEntry {
  long slot = -1;
  std::string bytes;
};

enum class QueueResult { kDone, kTimedOut, kClosed };

class BlockingQueue {
 public:
  static constexpr long kForever = -1;

  explicit BlockingQueue(size_t capacity = 0) : capacity_(capacity) {}  // 0: no limit
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Appends `entry` (moved from only on kDone), waiting up to timeoutMs for room.
  QueueResult push(QueueEntry&& entry, long timeoutMs);
  // Takes the oldest entry into *out, waiting up to timeoutMs for one.
  QueueResult pop(QueueEntry* out, long timeoutMs);
  // Closes the queue, wakes every waiter and returns the entries that were still queued.
  std::deque<QueueEntry> close();

  size_t size() const;
  bool closed() const;
  size_t capacity() const { return capacity_; }

 private:
  // Waits on `cv` until ready() or closed_, or until timeoutMs passed; true when ready().
  template <class Ready>
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, long timeoutMs, Ready ready);

  mutable std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<QueueEntry> items_;
  const size_t capacity_;
  bool closed_ = false;
};

}  // namespace rk2
