// literal_reader.h: a data-only reader of the literal form that uneval() writes. It accepts
// object and array literals, strings in single or double quotes with the escapes uneval
// writes, numbers (also NaN, Infinity, -0), true, false, null, undefined, (new Date(n)),
// surrounding parentheses and blanks, and nothing else: no code is ever run. Used to read
// package directories, which may come from a file other than our own executable.
#pragma once

#include <duktape.h>

#include <string>

namespace rk2 {

// Parses `text` (bytes) and pushes the value: [ ... ] -> [ ... value ] and returns true;
// on malformed input pushes nothing, sets `error` (with the byte offset) and returns false.
// Object keys become own properties in the order of the text, never prototypes.
bool pushLiteral(duk_context* ctx, const std::string& text, std::string* error);

}  // namespace rk2
