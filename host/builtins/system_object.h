// system_object.h: the built-in `System` object: a plain object carrying the host's 20 process
// natives (evaluation, console, commands, threads, sleeping, exiting, modules, platform), in
// their registration order. Each native lives with its concern: system_object.cpp (console,
// evaluation, sleep, platform, modules), system_exec.cpp (commands, opener, CPU load, daemon),
// system_thread.cpp (script threads), system_instance.cpp (the installation's lock, the
// process-id file). Script extensions: scripts/libs/core/system.js.
#pragma once

#include "mjs.h"

namespace rk2 {

JSBool sysExec(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval);
JSBool sysOpen(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval);
JSBool sysCreateThread(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval);
JSBool sysGetCPULoad(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval);
JSBool sysDaemonize(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval);
JSBool sysLockInstance(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval);
JSBool sysWritePidFile(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval);

// Defines the global `System` object.
void registerSystem(JSContext* cx);

}  // namespace rk2
