// system_exec.cpp: placeholder, being written.
#include "system_object.h"
namespace rk2 {
// Each of these natives returns JS_TRUE at once, reading no arguments and setting no result.
JSBool sysExec(JSContext*, JSObject*, uintN, jsval*, jsval*) { return JS_TRUE; }
JSBool sysOpen(JSContext*, JSObject*, uintN, jsval*, jsval*) { return JS_TRUE; }
JSBool sysGetCPULoad(JSContext*, JSObject*, uintN, jsval*, jsval*) { return JS_TRUE; }
JSBool sysDaemonize(JSContext*, JSObject*, uintN, jsval*, jsval*) { return JS_TRUE; }
}  // namespace rk2
