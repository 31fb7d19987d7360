// runtime.cpp: heap with counting allocator, heap lock (requests), contexts and evaluation.
// Invariants:
//  1. Script code runs only on a thread that holds the heap lock (a request with depth > 0).
//  2. A suspended context has released the lock completely and saved its engine state; it
//     touches the heap again only after resumeRequest re-took the lock and restored the state.
//  3. Every context's Duktape thread stays reachable from the heap stash until destroyContext.
//  4. The heap lock goes to waiting threads in the order they asked (FairLock below): no thread
//     that keeps releasing and re-taking it can keep another waiting.
#include "runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "../mjs/mjs_fault.h"  // depends on nothing: the one header of mjs/ the engine uses
#include "bytestring.h"
#include "error_report.h"
#include "hold_watchdog.h"

namespace rk2 {

namespace {

// ---- counting allocator -------------------------------------------------------------------
// Each block carries a 16-byte header holding its size, so frees can be counted and the
// payload keeps malloc's alignment.
constexpr size_t kHeader = 16;
std::atomic<size_t> gInUse{0};
std::atomic<size_t> gLimit{kDefaultHeapLimit};
size_t gStartLimit = kDefaultHeapLimit;  // the floor of setHeapLimit

void* countingAlloc(void*, duk_size_t size) {
  if (mjsfault::fails(mjsfault::kAllocFail)) return nullptr;  // fault point
  if (gInUse.load(std::memory_order_relaxed) + size > gLimit) return nullptr;  // engine collects, retries
  auto* p = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  gInUse.fetch_add(size, std::memory_order_relaxed);
  return p + kHeader;
}

void countingFree(void*, void* ptr) {
  if (!ptr) return;
  auto* p = static_cast<unsigned char*>(ptr) - kHeader;
  size_t size;
  std::memcpy(&size, p, sizeof size);
  gInUse.fetch_sub(size, std::memory_order_relaxed);
  std::free(p);
}

void* countingRealloc(void* udata, void* ptr, duk_size_t size) {
  if (!ptr) return countingAlloc(udata, size);
  if (size == 0) {
    countingFree(udata, ptr);
    return nullptr;
  }
  if (mjsfault::fails(mjsfault::kAllocFail)) return nullptr;  // fault point
  auto* p = static_cast<unsigned char*>(ptr) - kHeader;
  size_t old;
  std::memcpy(&old, p, sizeof old);
  if (size > old && gInUse.load(std::memory_order_relaxed) + (size - old) > gLimit) return nullptr;
  auto* q = static_cast<unsigned char*>(std::realloc(p, size + kHeader));
  if (!q) return nullptr;
  std::memcpy(q, &size, sizeof size);
  gInUse.fetch_add(size, std::memory_order_relaxed);
  gInUse.fetch_sub(old, std::memory_order_relaxed);
  return q + kHeader;
}

void fatalHandler(void*, const char* msg) {
  std::fprintf(stderr, "rk2: fatal engine error: %s\n", msg ? msg : "(no message)");
  std::fflush(stderr);
  std::_Exit(70);
}

// ---- heap lock ----------------------------------------------------------------------------
// FairLock: the heap lock, a ticket lock serving waiting threads in arrival order.
// Invariants:
//  a. A thread's place is fixed by one atomic step, taking the next ticket (next_); the lock
//     belongs to the thread whose ticket equals serving_, and only that thread advances serving_.
//     So a thread that releases and asks again at once takes a ticket behind every thread
//     already waiting, and a waiter is served after at most one hold of each thread that held
//     or waited when it took its ticket: no thread can keep another waiting for ever.
//  b. A waiter sleeps on the slot of its ticket and checks serving_ under that slot's mutex;
//     unlock() advances serving_ before it takes the slot's mutex to wake it, so no wake-up is
//     lost. Tickets sharing a slot (more waiters than slots) only wake each other to re-check.
class FairLock {
 public:
  void lock() {
    unsigned long ticket = next_.fetch_add(1);
    if (serving_.load() == ticket) return;
    Slot& slot = slots_[ticket % kSlots];
    std::unique_lock<std::mutex> guard(slot.mutex);
    slot.cv.wait(guard, [this, ticket] { return serving_.load() == ticket; });
  }

  // Takes the lock only when it is free (then no one waits); never blocks.
  bool tryLock() {
    unsigned long free = serving_.load();
    return next_.compare_exchange_strong(free, free + 1);
  }

  void unlock() {
    unsigned long next = serving_.fetch_add(1) + 1;
    if (next_.load() == next) return;  // no one holds a later ticket: no one to wake
    Slot& slot = slots_[next % kSlots];
    std::lock_guard<std::mutex> guard(slot.mutex);
    slot.cv.notify_all();
  }

 private:
  static constexpr unsigned long kSlots = 128;
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
  };
  std::atomic<unsigned long> next_{0};     // the ticket the next asking thread takes
  std::atomic<unsigned long> serving_{0};  // the ticket that holds the lock (or takes it next)
  Slot slots_[kSlots];
};

// The lock is never destroyed: threads may still wait for it while the process exits, and a
// condition variable cannot be destroyed under a waiter.
FairLock& heapLock() {
  static FairLock* const lock = new FairLock;
  return *lock;
}

// Recursive per native thread: a thread already inside a request may create contexts.
thread_local int tHeldCount = 0;

void lockHeap() {
  if (tHeldCount++ == 0) heapLock().lock();
}
void unlockHeap() {
  if (--tHeldCount == 0) heapLock().unlock();
}

// ---- contexts -----------------------------------------------------------------------------
duk_context* gHeap = nullptr;     // the heap's initial thread (root context)
duk_context* gFactory = nullptr;  // an idle thread used only to create new threads
Context* gRoot = nullptr;
std::unordered_map<duk_context*, std::unique_ptr<Context>> gContexts;  // guarded by the heap lock
unsigned long gNextKey = 0;

thread_local Context* tLocalCx = nullptr;

// ---- lock-hold measurement ------------------------------------------------------------------
// Measured per request stretch: from taking the heap lock (begin or resume) to giving it up
// (end or suspend). Both ends run with the lock held, so the statistics need no lock of their
// own. The location is looked up only for holds that make the list, so measuring costs one
// clock read at each end.
using Clock = std::chrono::steady_clock;
thread_local Clock::time_point tHoldStart;
LockStats gStats;

// The hold under way, for the hold watchdog (read by other threads): the context and native
// thread holding the lock for a script and since when (steady clock, ns); null when none.
std::atomic<Context*> gHolder{nullptr};
std::atomic<pthread_t> gHolderThread{};
std::atomic<long long> gHolderSince{0};

void holdStarted(Context* cx) {
  tHoldStart = Clock::now();
  gHolderThread.store(pthread_self());
  gHolderSince.store(std::chrono::duration_cast<std::chrono::nanoseconds>(tHoldStart.time_since_epoch()).count());
  gHolder.store(cx);
}

void holdEnded(Context* cx) {
  gHolder.store(nullptr);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - tHoldStart).count();
  gStats.holds++;
  bool over = ms > kLockHoldBudgetMs;
  LockHold* last = &gStats.longest[7];
  if (!over && ms <= last->ms) return;
  LockHold hold;
  hold.ms = ms;
  innermostScriptFrame(cx->ctx, &hold.file, &hold.line);
  if (ms > last->ms) {
    *last = hold;
    std::sort(std::begin(gStats.longest), std::end(gStats.longest),
              [](const LockHold& a, const LockHold& b) { return a.ms > b.ms; });
  }
  if (over) {
    gStats.over50ms++;
    if (gStats.recentCount == 16) {
      std::rotate(std::begin(gStats.recent), std::begin(gStats.recent) + 1, std::end(gStats.recent));
      gStats.recentCount--;
    }
    gStats.recent[gStats.recentCount++] = hold;
  }
}
thread_local std::string tLocalScript;

// Makes a new Duktape thread sharing the global object; caller holds the heap lock.
Context* makeContext() {
  auto owned = std::make_unique<Context>();
  Context* cx = owned.get();
  duk_push_thread(gFactory);  // factory: [ thread ]
  cx->ctx = duk_get_context(gFactory, -1);
  cx->stashKey = "rk2ctx" + std::to_string(++gNextKey);
  duk_push_heap_stash(gFactory);  // [ thread stash ]
  duk_dup(gFactory, -2);          // [ thread stash thread ]
  duk_put_prop_string(gFactory, -2, cx->stashKey.c_str());
  duk_pop_2(gFactory);
  gContexts[cx->ctx] = std::move(owned);
  return cx;
}

}  // namespace

bool initJSRunTime() {
  if (gHeap) return true;
  mjsfault::plan().reportRejected(stderr);
  if (const char* mb = std::getenv("RK2_HEAP_LIMIT_MB")) {
    long v = std::strtol(mb, nullptr, 10);
    if (v > 0) gLimit = static_cast<size_t>(v) * 1024 * 1024;
  }
  gStartLimit = gLimit;
  gHeap = duk_create_heap(countingAlloc, countingRealloc, countingFree, nullptr, fatalHandler);
  if (!gHeap) {
    std::fprintf(stderr, "rk2: unable to create the engine runtime\n");
    return false;
  }
  lockHeap();
  auto root = std::make_unique<Context>();
  root->ctx = gHeap;
  gRoot = root.get();
  gContexts[gHeap] = std::move(root);
  duk_push_thread(gHeap);  // [ factory ]
  gFactory = duk_get_context(gHeap, -1);
  duk_push_heap_stash(gHeap);  // [ factory stash ]
  duk_dup(gHeap, -2);
  duk_put_prop_string(gHeap, -2, "rk2factory");
  duk_pop_2(gHeap);
  unlockHeap();
  return true;
}

void destroyJSRunTime() {
  if (!gHeap) return;
  duk_destroy_heap(gHeap);  // finalizers still find their context records
  lockHeap();
  gContexts.clear();
  gRoot = nullptr;
  unlockHeap();
  gHeap = nullptr;
  gFactory = nullptr;
}

Context* rootContext() { return gRoot; }

Context* newContext() {
  if (!gHeap) return nullptr;
  lockHeap();
  Context* cx = makeContext();
  unlockHeap();
  return cx;
}

void destroyContext(Context* cx) {
  if (!cx || cx == gRoot) return;
  lockHeap();
  duk_push_heap_stash(gFactory);
  duk_del_prop_string(gFactory, -1, cx->stashKey.c_str());
  duk_pop(gFactory);
  if (tLocalCx == cx) tLocalCx = nullptr;
  gContexts.erase(cx->ctx);  // frees the record
  unlockHeap();
}

Context* contextOf(duk_context* ctx) {
  auto it = gContexts.find(ctx);
  return it == gContexts.end() ? nullptr : it->second.get();
}

// Takes the heap lock for `cx`, within the hold bound when the context asks for it.
void lockHeapFor(Context* cx) {
  if (cx->boundedWait.empty()) {
    heapLock().lock();
    return;
  }
  HoldWatchdog watchdog(cx->boundedWait, holdBoundSeconds());
  heapLock().lock();
}

void beginRequest(Context* cx) {
  if (cx->depth++ == 0) {
    if (tHeldCount++ == 0) lockHeapFor(cx);
    holdStarted(cx);
    cx->requestMark = duk_get_top(cx->ctx);
  }
}

void endRequest(Context* cx) {
  if (cx->depth > 0 && --cx->depth == 0) {
    // Values made for natives outside any call live until the outermost request ends.
    if (cx->nativeDepth == 0 && duk_get_top(cx->ctx) > cx->requestMark) duk_set_top(cx->ctx, cx->requestMark);
    holdEnded(cx);
    unlockHeap();
  }
}

int suspendRequest(Context* cx) {
  int depth = cx->depth;
  if (depth == 0) return 0;
  holdEnded(cx);
  duk_suspend(cx->ctx, &cx->saved);
  cx->depth = 0;
  // A native thread holds the lock through its one running context: release it entirely.
  tHeldCount = 0;
  heapLock().unlock();
  return depth;
}

void resumeRequest(Context* cx, int depth) {
  if (depth == 0) return;
  lockHeapFor(cx);
  tHeldCount = 1;
  holdStarted(cx);
  cx->depth = depth;
  duk_resume(cx->ctx, &cx->saved);
}

LockStats lockStats(bool resetRecent) {
  LockStats copy = gStats;
  if (resetRecent) gStats.recentCount = 0;
  return copy;
}

bool innermostScriptFrame(duk_context* ctx, std::string* file, int* line) {
  for (duk_int_t level = -1; level > -10000; level--) {
    duk_inspect_callstack_entry(ctx, level);  // [ ... entry|undefined ]
    if (duk_is_undefined(ctx, -1)) {
      duk_pop(ctx);
      return false;
    }
    duk_get_prop_string(ctx, -1, "function");  // [ ... entry fn ]
    duk_get_prop_string(ctx, -1, "fileName");  // [ ... entry fn fileName ]
    bool script = duk_is_string(ctx, -1) && !duk_is_c_function(ctx, -2);
    if (script) {
      duk_size_t len;
      const char* s = duk_get_lstring(ctx, -1, &len);
      *file = internalToBytes(s, len);
      duk_get_prop_string(ctx, -3, "lineNumber");
      *line = duk_get_int(ctx, -1);
      duk_pop(ctx);
    }
    duk_pop_3(ctx);
    if (script) return true;
  }
  return false;
}

bool heapHolder(pthread_t* thread, double* heldMs) {
  if (!gHolder.load()) return false;
  *thread = gHolderThread.load();
  long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  *heldMs = static_cast<double>(now - gHolderSince.load()) / 1e6;
  return true;
}

bool heapHeldByThisThread() { return tHeldCount > 0 && gHolder.load() && pthread_equal(gHolderThread.load(), pthread_self()); }

namespace {
thread_local duk_context* tRunningThread = nullptr;  // see RunningThread
}

RunningThread::RunningThread(duk_context* ctx) : previous_(tRunningThread) { tRunningThread = ctx; }
RunningThread::~RunningThread() { tRunningThread = previous_; }

bool innermostHolderFrame(std::string* file, int* line) {
  Context* cx = gHolder.load();
  if (!cx) return false;
  return innermostScriptFrame(tRunningThread ? tRunningThread : cx->ctx, file, line);
}

size_t heapBytesInUse() { return gInUse.load(); }
size_t heapLimit() { return gLimit; }
size_t setHeapLimit(size_t bytes) {
  gLimit = std::max(bytes, gStartLimit);
  return gLimit;
}

Context* localContext() { return tLocalCx; }
const std::string* localScript() { return &tLocalScript; }

int evaluateTop(Context* cx, const char* fileName) {
  duk_context* ctx = cx->ctx;
  tLocalCx = cx;
  {
    duk_size_t len = 0;
    const char* s = duk_get_lstring(ctx, -1, &len);
    tLocalScript.assign(s ? s : "", s ? len : 0);
  }
  pushBytes(ctx, fileName, std::strlen(fileName));  // [ ... source fileName ]
  if (duk_pcompile(ctx, DUK_COMPILE_EVAL) != 0) {  // [ ... error ]
    annotateSyntaxError(ctx, -1, internalToBytes(tLocalScript.data(), tLocalScript.size()));
    return 1;
  }
  return duk_pcall(ctx, 0);                                  // [ ... result|error ]
}

bool evaluateReported(Context* cx, const char* fileName, const std::string& source) {
  duk_context* ctx = cx->ctx;
  pushBytes(ctx, source);  // [ ... source ]
  int rc = evaluateTop(cx, fileName);
  if (rc != 0) reportUncaught(ctx, -1, fileName);
  duk_pop(ctx);
  return rc == 0;
}


size_t liveContexts() {
  lockHeap();
  size_t n = gContexts.size();
  unlockHeap();
  return n;
}

bool acquireHeapForCrash() {
  if (tHeldCount > 0) return true;
  if (!heapLock().tryLock()) return false;
  tHeldCount = 1;
  return true;
}

}  // namespace rk2
