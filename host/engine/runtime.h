// runtime.h: the engine runtime, its contexts and the request model.
// One Duktape heap (the runtime) with one global object shared by every context. A context is a
// Duktape thread plus its request depth. The request is the heap lock: only one native thread
// runs script code at a time, and threads waiting for it get it in the order they asked;
// blocking natives suspend their request so others can run.
#pragma once

#include <duktape.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include <string>

// A context: one Duktape thread plus its request and native-call state. It is the
// `JSContext` of the native module interface (mjs.h).
struct JSContext {
  duk_context* ctx = nullptr;  // the Duktape thread
  int depth = 0;               // request depth
  duk_thread_state saved{};    // engine state while suspended
  std::string stashKey;        // keeps the thread reachable from the heap stash
  int nativeDepth = 0;         // natives of the module interface running on this context
  duk_idx_t requestMark = 0;   // value-stack top when the outermost request began
  // When not empty, every wait of this context for the heap lock is bounded (hold_watchdog.h)
  // and named by this text in the log line.
  std::string boundedWait;
  // The outcome a native reports: an error message, or an exception (at pendingIdx) to pass on.
  bool pendingError = false;
  std::string pendingMessage;
  bool pendingException = false;
  duk_idx_t pendingIdx = 0;
};

namespace rk2 {

using Context = ::JSContext;

// Runtime heap limit in bytes (32 MiB); RK2_HEAP_LIMIT_MB in the environment overrides it
// for benchmarks that need larger strings.
constexpr size_t kDefaultHeapLimit = 33554432;

// Creates the heap, the root context and the global object; a second call does nothing.
// Returns false (and prints the reason) when the engine cannot be set up.
bool initJSRunTime();
void destroyJSRunTime();

Context* rootContext();
Context* newContext();  // shares the runtime and the global object; null on failure
void destroyContext(Context* cx);

// The context record of a Duktape thread (inside a native call); null when unknown.
Context* contextOf(duk_context* ctx);

void beginRequest(Context* cx);
void endRequest(Context* cx);
// Suspends the request around a blocking call; returns the depth that was suspended.
int suspendRequest(Context* cx);
void resumeRequest(Context* cx, int depth);

// Heap-lock holds: how long one thread kept the engine at a stretch, and where.
struct LockHold {
  double ms = 0;
  std::string file;  // innermost script frame when the hold ended ("" when none)
  int line = 0;
};
struct LockStats {
  LockHold longest[8];  // longest first
  unsigned long holds = 0;        // holds measured
  unsigned long over50ms = 0;     // holds above the 50 ms budget
  LockHold recent[16];            // the latest holds above the budget, oldest first
  int recentCount = 0;
};
constexpr double kLockHoldBudgetMs = 50.0;
LockStats lockStats(bool resetRecent);

// The innermost frame of `ctx` that runs script code: file and line; false when none.
bool innermostScriptFrame(duk_context* ctx, std::string* file, int* line);

// The hold under way (for the hold watchdog, from any thread): the native thread holding the
// heap lock for a script and for how long (ms); false when none does.
bool heapHolder(pthread_t* thread, double* heldMs);
// True on the thread that holds the lock for a script now.
bool heapHeldByThisThread();
// The innermost script frame of the context holding the lock (of the Duktape thread named by
// the innermost RunningThread of the holder, when there is one); call only on the holder's
// thread.
bool innermostHolderFrame(std::string* file, int* line);

// Names the Duktape thread that runs code of this native thread for its lifetime, when it is
// not the context's own (an isolated evaluation).
class RunningThread {
 public:
  explicit RunningThread(duk_context* ctx);
  ~RunningThread();
  RunningThread(const RunningThread&) = delete;
  RunningThread& operator=(const RunningThread&) = delete;

 private:
  duk_context* previous_;
};

// Bytes the heap holds now, and its limit.
size_t heapBytesInUse();
size_t heapLimit();
// Sets the heap limit to `bytes`, never below the limit the runtime started with (32 MiB or
// RK2_HEAP_LIMIT_MB); returns the limit now in effect. Callers hold the heap lock.
size_t setHeapLimit(size_t bytes);

// Thread-local record of the most recent evaluation, for the crash report.
Context* localContext();
const std::string* localScript();

// Evaluates `source` (on the stack top) as global code under `fileName`.
// [ ... source ] -> [ ... result ] on success (returns 0),
// [ ... source ] -> [ ... error ] on failure (returns non-zero).
// The text is compiled from the engine string itself; `sourceCopy` is kept for the crash report.
int evaluateTop(Context* cx, const char* fileName);

// Outermost evaluation of native text: runs `source` and reports an uncaught error through the
// error reporter. Returns true on success.
bool evaluateReported(Context* cx, const char* fileName, const std::string& source);

// Contexts alive now (the root context included).
size_t liveContexts();

// True when this native thread holds the heap lock, or could take it at once (then it holds
// it until releaseHeapForCrash). Used only on the crash path.
bool acquireHeapForCrash();

}  // namespace rk2
