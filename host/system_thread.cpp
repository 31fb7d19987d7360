// system_thread.cpp: placeholder, being written.
#include "system_object.h"
namespace rk2 {
JSBool sysCreateThread(JSContext*, JSObject*, uintN, jsval*, jsval*) { return JS_TRUE; }
}  // namespace rk2
