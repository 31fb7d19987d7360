// uneval.h: the literal source form of script values, as the old engine's uneval() wrote it:
// ({a:1, 'b c':"x"}), [1, "a"], (new Date(0)), (new Error("m", "f", 3)), (function () {...}).
// Package directories and configuration dumps rely on this exact text.
#pragma once

#include <duktape.h>

#include <string>

namespace rk2 {

// The literal form of the value at `idx` (a byte string).
std::string unevalValue(duk_context* ctx, duk_idx_t idx);

// Defines the global `uneval(v)` and the non-enumerable `toSource()` methods on the standard
// prototypes (Object, Array, String, Number, Boolean, Date, RegExp, Function, Error).
void registerUneval(duk_context* ctx);

}  // namespace rk2
