// uneval.h: the global uneval() and the toSource() methods of the standard prototypes, over the
// engine's literal writer (uneval_writer.h, which also gives unevalValue to native code).
#pragma once

#include <duktape.h>

#include "uneval_writer.h"

namespace rk2 {

// Defines the global `uneval(v)` and the non-enumerable `toSource()` methods on the standard
// prototypes (Object, Array, String, Number, Boolean, Date, RegExp, Function, Error).
// x.toSource() gives uneval(x) for objects; a primitive's method writes its wrapper object:
// (5).toSource() is "(new Number(5))".
void registerUneval(duk_context* ctx);

}  // namespace rk2
