// mutex_class.h: the built-in `Mutex` class, the one locking primitive scripts have: an
// error-checking POSIX mutex per object, `lock([timeout])` / `unlock()` returning 1 or 0, and the
// shared `lockCount`. Written against the module table (mjs.h) like any module's class; script
// threads themselves live in system_thread.cpp and the pool in scripts/libs/core/thread.js.
#pragma once

#include "mjs.h"

namespace rk2 {

// Registers the global `Mutex` class.
void registerMutex(JSContext* cx);

}  // namespace rk2
