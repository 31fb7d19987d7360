// mutex_class.cpp: the `Mutex` class (see mutex_class.h), registered through the module table.
// Invariants:
//  1. Every MutexRecord handed to a script object is in gLive until its finaliser runs; a
//     native accepts `this` only when its private record is in gLive, so a foreign object's
//     record is never taken for a lock.
//  2. gLive and lockCount are touched only with the heap lock held (natives with their request
//     active, finalisers inside the collector), never while a request is suspended.
//  3. A thread waits for a lock only with its request suspended (no table call meanwhile), so a
//     lock holder waiting for the heap is never blocked by a waiter holding the heap.
//  4. A record is freed only when its lock is free or held by the finalising thread itself; a
//     lock held by another thread when its object is collected is left allocated on purpose
//     (destroying a held mutex is undefined, and no script can reach it to unlock it any more).
#include "mutex_class.h"

#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <memory>
#include <unordered_set>

#include "mjs_host.h"
#include "mjs_util.h"

namespace rk2 {

namespace {

MJavascript* const js = mjsTable();

struct MutexRecord {
  pthread_mutex_t mutex;
  double lockCount = 0;  // successful locks minus successful unlocks, never below 0
};

std::unordered_set<MutexRecord*> gLive;  // invariant 1; guarded by the heap lock

MutexRecord* recordOf(JSContext* cx, JSObject* obj) {
  if (!obj) return nullptr;
  auto* rec = static_cast<MutexRecord*>(js->JS_GetPrivate(cx, obj));
  return rec && gLive.count(rec) ? rec : nullptr;
}

// lockCount is enumerable and read-only for scripts; the record holds the true count.
void publishCount(JSContext* cx, JSObject* obj, const MutexRecord* rec) {
  js->JS_DefineProperty(cx, obj, "lockCount", js->mjsSetNumber(cx, rec->lockCount), nullptr, nullptr,
                        JSPROP_ENUMERATE | JSPROP_READONLY);
}

void sleepOneMs() {
  struct timespec ts = {0, 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

constexpr long kWaitForever = -1;

// The number of retries `lock` makes after its first try, or kWaitForever.
long retriesOf(const mjs::Args& a) {
  if (!a.has(0)) return kWaitForever;
  double t = a.number(0, -1);
  if (t == -1) return kWaitForever;
  if (!(t > 0)) return 0;  // 0, other negative values, NaN: one try
  return t >= static_cast<double>(LONG_MAX) ? LONG_MAX : static_cast<long>(t);
}

JSBool mutexConstruct(JSContext* cx, JSObject* obj, uintN, jsval*, jsval*) {
  auto rec = std::make_unique<MutexRecord>();
  pthread_mutexattr_t attr;
  bool made = obj && !js->JS_GetPrivate(cx, obj) && pthread_mutexattr_init(&attr) == 0;
  if (made) {
    made = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
           pthread_mutex_init(&rec->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
  }
  if (!made) return mjs::fail(cx, "Mutex: Unable to create Mutex object");
  MutexRecord* raw = rec.get();
  if (!js->JS_SetPrivate(cx, obj, raw)) {
    pthread_mutex_destroy(&raw->mutex);
    return mjs::fail(cx, "Mutex: Unable to create Mutex object");
  }
  gLive.insert(rec.release());  // owned by the object from here on; freed by mutexFinalize
  double handle = static_cast<double>(reinterpret_cast<uintptr_t>(&raw->mutex));
  js->JS_DefineProperty(cx, obj, "handle", js->mjsSetNumber(cx, handle), nullptr, nullptr,
                        JSPROP_ENUMERATE | JSPROP_READONLY);
  publishCount(cx, obj, raw);
  return JS_TRUE;
}

// lock([timeout]): 1 when acquired, 0 when not. Without a timeout (or undefined, or -1) waits
// without limit; the owner locking again gets 0 at once (EDEADLK of the error-checking kind).
// With a timeout: one try, then while it fails and retries remain, sleep 1 ms and try again.
JSBool mutexLock(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  *rval = js->mjsSetNumber(cx, 0);
  MutexRecord* rec = recordOf(cx, obj);
  if (!rec) return JS_TRUE;  // lock never throws
  long retries = retriesOf(mjs::Args(cx, argc, argv));
  int rc = pthread_mutex_trylock(&rec->mutex);  // a free lock is taken without giving up the heap
  if (rc != 0 && retries != 0) {
    mjs::Unlocked unlocked(cx);  // invariant 3
    if (retries == kWaitForever) {
      rc = pthread_mutex_lock(&rec->mutex);
    } else {
      for (; rc != 0 && retries > 0; retries--) {
        sleepOneMs();
        rc = pthread_mutex_trylock(&rec->mutex);
      }
    }
  }
  if (rc != 0) return JS_TRUE;
  rec->lockCount += 1;  // request active again: serialised by the heap lock
  publishCount(cx, obj, rec);
  *rval = js->mjsSetNumber(cx, 1);
  return JS_TRUE;
}

// unlock(): 1 when the calling thread held the lock and released it, else 0.
JSBool mutexUnlock(JSContext* cx, JSObject* obj, uintN, jsval*, jsval* rval) {
  *rval = js->mjsSetNumber(cx, 0);
  MutexRecord* rec = recordOf(cx, obj);
  if (!rec || pthread_mutex_unlock(&rec->mutex) != 0) return JS_TRUE;
  if (rec->lockCount > 0) rec->lockCount -= 1;
  publishCount(cx, obj, rec);
  *rval = js->mjsSetNumber(cx, 1);
  return JS_TRUE;
}

void mutexFinalize(JSContext* cx, JSObject* obj) {
  auto* raw = static_cast<MutexRecord*>(js->JS_GetPrivate(cx, obj));
  if (!raw || gLive.erase(raw) == 0) return;  // the prototype, or not ours
  std::unique_ptr<MutexRecord> rec(raw);
  bool free;
  if (pthread_mutex_trylock(&rec->mutex) == 0) {
    pthread_mutex_unlock(&rec->mutex);
    free = true;
  } else {
    free = pthread_mutex_unlock(&rec->mutex) == 0;  // held by this thread: release it ourselves
  }
  if (!free) {
    (void)rec.release();  // invariant 4: held by another thread, left allocated on purpose
    return;
  }
  pthread_mutex_destroy(&rec->mutex);
}

JSFunctionSpec kMutexMethods[] = {
    {"lock", mutexLock, 1, 0, 0},
    {"unlock", mutexUnlock, 0, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

}  // namespace

void registerMutex(JSContext* cx) {
  js->mjsInitClass(cx, "Mutex", mutexConstruct, 0, nullptr, kMutexMethods, nullptr, nullptr, mutexFinalize);
}

}  // namespace rk2
