// mjs_host.h: the host's side of the native module interface (mjs.h): the table itself, the
// module loader, and a helper for plain objects of natives such as `System`.
#pragma once

#include <string>

#include "mjs.h"

namespace rk2 {

// The one table handed to modules and used by the host's own classes.
MJavascript* mjsTable();

// Defines parent[name] = a plain enumerable object carrying the functions of `fs`; returns it.
JSObject* mjsDefineObject(JSContext* cx, JSObject* parent, const char* name, JSFunctionSpec* fs);

// For host natives that work on the engine directly: the jsval of the value at `idx` (which
// stays on the stack), and passing the value on the stack top on as the native's exception
// (returns JS_FALSE, to be returned by the native).
jsval mjsValueAt(JSContext* cx, int idx);
JSBool mjsThrowTop(JSContext* cx);

// Opens the shared library at `path` and calls its initModule; false with the loader's
// reason in `error` when the library cannot be opened or has no initModule.
bool loadModule(JSContext* cx, const char* path, std::string* error);

}  // namespace rk2
