// queue_class.h: the built-in `Queue` class, a blocking FIFO that hands values between script
// threads, and from native threads to scripts, without polling:
//   var q = new Queue([capacity]);   // capacity: a limit on queued values; 0 or none: no limit
//   q.push(value[, timeoutMs])       // true when queued; false after the time-out when full,
//                                    // or when the queue is closed
//   q.pop([timeoutMs])               // the oldest value, or undefined on time-out or closed
//   q.close()                        // wakes every waiter; push and pop fail at once from then
//   q.size, q.closed                 // values queued now; whether close was called
// Time-outs are milliseconds as for Mutex.lock: none, undefined or -1 wait without limit, 0 only
// tries. Waiting releases the heap lock. Any script value except undefined can be pushed: it
// stays in the one shared heap, held by the queue object until popped. Written against the
// module table (mjs.h, mjs_util.h) like any module's class; the FIFO itself is os/blocking_queue.h.
#pragma once

#include <memory>

#include "blocking_queue.h"
#include "mjs.h"

namespace rk2 {

// Registers the global `Queue` class.
void registerQueue(JSContext* cx);

// The FIFO of a `Queue` object, null when `obj` is not one; call with the request active. A
// native thread may keep it and push QueueEntry{-1, bytes} at any time, without the engine (a
// script's pop then gets those bytes as a string; entries with a slot are the script side's
// own). Entries pushed after the object was collected are dropped with the FIFO.
std::shared_ptr<BlockingQueue> queueOf(JSContext* cx, JSObject* obj);

}  // namespace rk2
