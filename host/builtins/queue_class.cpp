// queue_class.cpp: the `Queue` class (see queue_class.h), registered through the module table.
// A script value pushed is parked in the object's store (a non-enumerable array, "_store") at a
// slot, and the FIFO carries the slot number; pop reads the slot back and clears it. Bytes that
// native threads push travel in the FIFO itself.
// Invariants:
//  1. Every QueueRecord handed to a script object is in gLive until its finaliser runs; a
//     native accepts `this` only when its private record is in gLive.
//  2. gLive, a record's free slots and the store are touched only with the heap lock held,
//     never while a request is suspended; the FIFO has its own lock and is the only thing a
//     waiting thread touches.
//  3. A slot is in use (not in freeSlots) from the push that fills it until the pop that takes
//     its entry has read it back, or until the entry is refused or dropped by close: a slot is
//     never handed out twice, so each pushed value is delivered at most once, and exactly once
//     unless the queue is closed first.
//  4. A thread waits only with its request suspended, so pushers and poppers never block a
//     thread that holds the heap.
#include "queue_class.h"

#include <climits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mjs_host.h"
#include "mjs_util.h"

namespace rk2 {

namespace {

MJavascript* const js = mjsTable();

constexpr const char* kStore = "_store";

struct QueueRecord {
  std::shared_ptr<BlockingQueue> fifo;
  std::vector<long> freeSlots;  // slots of the store free for reuse (invariant 3)
  long slotCount = 0;           // slots the store has had: 0 .. slotCount - 1
};

std::unordered_set<QueueRecord*> gLive;  // invariant 1; guarded by the heap lock

QueueRecord* recordOf(JSContext* cx, JSObject* obj) {
  if (!obj) return nullptr;
  auto* rec = static_cast<QueueRecord*>(js->JS_GetPrivate(cx, obj));
  return rec && gLive.count(rec) ? rec : nullptr;
}

JSObject* storeOf(JSContext* cx, JSObject* obj) {
  jsval v = js->mjsGetProperty(cx, obj, kStore);
  return JSVAL_IS_OBJECT(v) ? JSVAL_TO_OBJECT(v) : nullptr;
}

// Parks `value` in a free slot of the store; returns the slot.
long parkValue(JSContext* cx, JSObject* store, QueueRecord* rec, jsval value) {
  long slot;
  if (rec->freeSlots.empty()) {
    slot = rec->slotCount++;
  } else {
    slot = rec->freeSlots.back();
    rec->freeSlots.pop_back();
  }
  js->JS_SetElement(cx, store, static_cast<jsint>(slot), &value);
  return slot;
}

// Clears a slot (the value is no longer held) and frees it.
void releaseSlot(JSContext* cx, JSObject* store, QueueRecord* rec, long slot) {
  jsval none = JSVAL_VOID;
  js->JS_SetElement(cx, store, static_cast<jsint>(slot), &none);
  rec->freeSlots.push_back(slot);
}

// A time-out argument as Mutex.lock reads it: absent, undefined or -1 wait without limit;
// 0, other negative values and NaN only try; longer waits are capped at about 24 days.
long timeoutOf(const mjs::Args& a, uintN i) {
  if (!a.has(i)) return BlockingQueue::kForever;
  double t = a.number(i, -1);
  if (t == -1) return BlockingQueue::kForever;
  if (!(t > 0)) return 0;
  return t >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<long>(t);
}

JSBool queueConstruct(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval*) {
  mjs::Args a(cx, argc, argv, "new Queue([capacity])");
  double capacity = a.number(0, 0);
  if (!(capacity >= 0) || capacity > static_cast<double>(INT_MAX))
    return a.usageError();
  if (!obj || js->JS_GetPrivate(cx, obj)) return mjs::fail(cx, "Queue: Unable to create Queue object");
  JSObject* store = js->JS_NewArrayObject(cx, 0, nullptr);
  if (!store || !js->JS_DefineProperty(cx, obj, kStore, OBJECT_TO_JSVAL(store), nullptr, nullptr,
                                       JSPROP_READONLY | JSPROP_PERMANENT))
    return mjs::fail(cx, "Queue: Unable to create Queue object");
  auto rec = std::make_unique<QueueRecord>();
  rec->fifo = std::make_shared<BlockingQueue>(static_cast<size_t>(capacity));
  if (!js->JS_SetPrivate(cx, obj, rec.get())) return mjs::fail(cx, "Queue: Unable to create Queue object");
  gLive.insert(rec.release());  // owned by the object from here on; freed by queueFinalize
  return JS_TRUE;
}

// push(value[, timeoutMs]): true when queued, false when still full after the time-out or
// closed. undefined cannot be pushed: pop gives it for "nothing".
JSBool queuePush(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "Queue.push(<value>, [timeoutMs])");
  if (!a.need(1)) return JS_FALSE;
  if (!a.has(0)) return a.usageError();
  QueueRecord* rec = recordOf(cx, obj);
  JSObject* store = rec ? storeOf(cx, obj) : nullptr;
  if (!store) return mjs::fail(cx, "Queue.push: not a Queue object");
  long timeout = timeoutOf(a, 1);
  QueueEntry entry;
  entry.slot = parkValue(cx, store, rec, a.value(0));
  long slot = entry.slot;
  QueueResult r = rec->fifo->push(std::move(entry), 0);  // room is taken without giving up the heap
  if (r == QueueResult::kTimedOut && timeout != 0) {
    std::shared_ptr<BlockingQueue> fifo = rec->fifo;
    mjs::Unlocked unlocked(cx);  // invariants 2 and 4
    r = fifo->push(std::move(entry), timeout);
  }
  if (r != QueueResult::kDone) releaseSlot(cx, store, rec, slot);
  *rval = BOOLEAN_TO_JSVAL(r == QueueResult::kDone);
  return JS_TRUE;
}

// pop([timeoutMs]): the oldest value, or undefined when none came within the time-out or the
// queue is closed.
JSBool queuePop(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, "Queue.pop([timeoutMs])");
  QueueRecord* rec = recordOf(cx, obj);
  JSObject* store = rec ? storeOf(cx, obj) : nullptr;
  if (!store) return mjs::fail(cx, "Queue.pop: not a Queue object");
  long timeout = timeoutOf(a, 0);
  QueueEntry entry;
  QueueResult r = rec->fifo->pop(&entry, 0);  // a queued value is taken without giving up the heap
  if (r == QueueResult::kTimedOut && timeout != 0) {
    std::shared_ptr<BlockingQueue> fifo = rec->fifo;
    mjs::Unlocked unlocked(cx);  // invariants 2 and 4
    r = fifo->pop(&entry, timeout);
  }
  if (r != QueueResult::kDone) return JS_TRUE;  // *rval stays undefined
  if (entry.slot >= 0 && entry.slot < rec->slotCount) {
    js->JS_GetElement(cx, store, static_cast<jsint>(entry.slot), rval);
    releaseSlot(cx, store, rec, entry.slot);
  } else {
    *rval = mjs::bytesValue(cx, entry.bytes);
  }
  return JS_TRUE;
}

// close(): drops the values still queued and wakes every waiting push and pop.
JSBool queueClose(JSContext* cx, JSObject* obj, uintN, jsval*, jsval*) {
  QueueRecord* rec = recordOf(cx, obj);
  JSObject* store = rec ? storeOf(cx, obj) : nullptr;
  if (!store) return mjs::fail(cx, "Queue.close: not a Queue object");
  for (const QueueEntry& e : rec->fifo->close())
    if (e.slot >= 0 && e.slot < rec->slotCount) releaseSlot(cx, store, rec, e.slot);
  return JS_TRUE;
}

JSBool queueSize(JSContext* cx, JSObject* obj, jsval, jsval* vp) {
  QueueRecord* rec = recordOf(cx, obj);
  *vp = mjs::numberValue(cx, rec ? static_cast<double>(rec->fifo->size()) : 0);
  return JS_TRUE;
}

JSBool queueClosed(JSContext* cx, JSObject* obj, jsval, jsval* vp) {
  QueueRecord* rec = recordOf(cx, obj);
  *vp = BOOLEAN_TO_JSVAL(rec && rec->fifo->closed());
  return JS_TRUE;
}

void queueFinalize(JSContext* cx, JSObject* obj) {
  auto* raw = static_cast<QueueRecord*>(js->JS_GetPrivate(cx, obj));
  if (!raw || gLive.erase(raw) == 0) return;  // the prototype, or not ours
  delete raw;  // the FIFO lives on while a native thread still holds it (queueOf)
}

JSFunctionSpec kQueueMethods[] = {
    {"push", queuePush, 2, 0, 0},
    {"pop", queuePop, 1, 0, 0},
    {"close", queueClose, 0, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

JSPropertySpec kQueueProperties[] = {
    {"size", 0, JSPROP_READONLY, queueSize, nullptr},
    {"closed", 0, JSPROP_READONLY, queueClosed, nullptr},
    {nullptr, 0, 0, nullptr, nullptr},
};

}  // namespace

void registerQueue(JSContext* cx) {
  js->mjsInitClass(cx, "Queue", queueConstruct, 1, kQueueProperties, kQueueMethods, nullptr, nullptr, queueFinalize);
}

std::shared_ptr<BlockingQueue> queueOf(JSContext* cx, JSObject* obj) {
  QueueRecord* rec = recordOf(cx, obj);
  return rec ? rec->fifo : nullptr;
}

}  // namespace rk2
