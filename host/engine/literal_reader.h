// literal_reader.h: a data-only reader of the literal form that uneval() writes. It accepts
// object and array literals (holes included), strings in single or double quotes with the
// escapes uneval writes, numbers (also hex, NaN, Infinity, -0), true, false, null, undefined,
// (void 0), (new Date(n)), surrounding parentheses and blanks, and nothing else: no code is
// ever run. Used to read package directories, which may come from a file other than our own
// executable. The grammar is spelled out at the top of literal_reader.cpp.
#pragma once

#include <duktape.h>

#include <string>

namespace rk2 {

// Parses `text` (bytes: each byte is one character, so strings read back as the byte strings
// uneval wrote) and pushes the value: [ ... ] -> [ ... value ] and returns true. On malformed
// input (anything else, trailing text, nesting deeper than 1000 objects and arrays) pushes
// nothing, sets `error` to "literal: <what> at offset <byte offset>" and returns false; a full
// heap fails the same way. Object keys become own data properties in the order of the text,
// never prototypes ("__proto__" is an ordinary key). Safe to call without a catchpoint.
bool pushLiteral(duk_context* ctx, const std::string& text, std::string* error);

}  // namespace rk2
