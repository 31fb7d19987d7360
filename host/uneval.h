// uneval.h: the literal source form of script values, as the old engine's uneval() wrote it:
// ({a:1, 'b c':"x"}), [1, "a"], (new Date(0)), (new Error("m", "f", 3)), (function () {...}).
// Package directories and configuration dumps rely on this exact text; literal_reader.h reads
// its data part back. The forms chosen where the old engine differs (cycles, functions,
// getters) are described at the top of uneval.cpp.
#pragma once

#include <duktape.h>

#include <string>

namespace rk2 {

// The literal form of the value at `idx` (a byte string: characters above U+00FF are written
// as \u escapes, so every character of the engine's text fits in one byte). Returns an empty
// string when the value cannot be written (nested deeper than 1000 objects, a getter or a
// toSource() that throws, memory exhausted); the stack is left as it was.
std::string unevalValue(duk_context* ctx, duk_idx_t idx);

// Defines the global `uneval(v)` and the non-enumerable `toSource()` methods on the standard
// prototypes (Object, Array, String, Number, Boolean, Date, RegExp, Function, Error).
// x.toSource() gives uneval(x) for objects; a primitive's method writes its wrapper object:
// (5).toSource() is "(new Number(5))".
void registerUneval(duk_context* ctx);

}  // namespace rk2
