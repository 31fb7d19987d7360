// blocking_queue.cpp: the blocking FIFO of blocking_queue.h.
#include "blocking_queue.h"

#include <chrono>
#include <utility>

namespace rk2 {

template <class Ready>
bool BlockingQueue::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, long timeoutMs,
                              Ready ready) {
  // Including closed_ lets close wake every waiter, but the result still requires ready() and an
  // open queue. Only kForever waits without limit, and any other value not above 0 checks once
  // without waiting.
  auto done = [&] { return closed_ || ready(); };
  if (timeoutMs == kForever) {
    cv.wait(lock, done);
  } else if (timeoutMs > 0) {
    cv.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs), done);
  }
  return !closed_ && ready();
}

QueueResult BlockingQueue::push(QueueEntry&& entry, long timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A capacity of 0 means unbounded.
  if (!waitUntil(lock, notFull_, timeoutMs, [this] { return capacity_ == 0 || items_.size() < capacity_; }))
    return closed_ ? QueueResult::kClosed : QueueResult::kTimedOut;
  items_.push_back(std::move(entry));
  // Unlocking before notify keeps the woken popper from blocking on a mutex still held.
  lock.unlock();
  notEmpty_.notify_one();
  return QueueResult::kDone;
}

QueueResult BlockingQueue::pop(QueueEntry* out, long timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!waitUntil(lock, notEmpty_, timeoutMs, [this] { return !items_.empty(); }))
    return closed_ ? QueueResult::kClosed : QueueResult::kTimedOut;
  *out = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  notFull_.notify_one();
  return QueueResult::kDone;
}

std::deque<QueueEntry> BlockingQueue::close() {
  std::deque<QueueEntry> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // Swapping hands the remaining entries to the caller and leaves the closed queue empty. The
    // notifications run after the lock is released.
    left.swap(items_);
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  return left;
}

size_t BlockingQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

bool BlockingQueue::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

}  // namespace rk2
