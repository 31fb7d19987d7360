// uneval_writer.h: the literal source form of script values, as the old engine's uneval() wrote
// it: ({a:1, 'b c':"x"}), [1, "a"], (new Date(0)), (new Error("m", "f", 3)), (function () {...}).
// Package directories and configuration dumps rely on this exact text; literal_reader.h reads
// its data part back. The forms chosen where the old engine differs (cycles, functions,
// getters) are described at the top of uneval_writer.cpp. builtins/uneval.h registers it as
// uneval() and toSource().
#pragma once

#include <duktape.h>

#include <string>

namespace rk2 {

// Which form a value is written in: kAuto decides by the value (uneval); the others are the
// forms of the toSource() methods of the standard prototypes.
enum UnevalForm : int {
  kAuto = 0,
  kObject,
  kArray,
  kString,
  kNumber,
  kBoolean,
  kDate,
  kRegExp,
  kFunction,
  kError,
};

// Hidden property of our toSource() functions holding their UnevalForm: the writer recognises
// them by it.
extern const char* const kUnevalFormKey;

// The literal form of the value at `idx` (a byte string: characters above U+00FF are written
// as \u escapes, so every character of the engine's text fits in one byte). Returns an empty
// string when the value cannot be written (nested deeper than 1000 objects, a getter or a
// toSource() that throws, memory exhausted); the stack is left as it was.
std::string unevalValue(duk_context* ctx, duk_idx_t idx);

// Writes the value at `idx` (a normalised index) in `form` into *out. On failure returns false
// and leaves the error the walk raised on the stack top.
bool unevalWrite(duk_context* ctx, duk_idx_t idx, UnevalForm form, std::string* out);

// Pushes a text written by unevalWrite as a script string; a full heap leaves its error on the
// stack top instead and returns false.
bool pushUnevalText(duk_context* ctx, const std::string& bytes);

}  // namespace rk2
