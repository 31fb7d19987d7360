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

// Opens the shared library at `path` and calls its initModule; false with the loader's
// reason in `error` when the library cannot be opened or has no initModule.
bool loadModule(JSContext* cx, const char* path, std::string* error);

}  // namespace rk2
