// native.h: how the host's built-in classes define native functions.
// A native is a plain C++ function that returns true on success (its result, if any, pushed
// on the value stack) or false after reportError(). A trampoline calls it, catches C++
// exceptions, and only then raises the script error, so the engine's non-local exit never
// crosses a C++ frame that owns resources.
#pragma once

#include <duktape.h>

namespace rk2 {

using HostFn = bool (*)(duk_context* ctx);

struct NativeSpec {
  const char* name;
  HostFn fn;
};

// Records the error message of the current native call (printf style); returns false.
bool reportError(duk_context* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Makes the call throw the value on the stack top (an exception to pass on); returns false.
bool rethrowTop(duk_context* ctx);

// Checks that at least `needed` arguments were passed; otherwise reports
// "Native function format error: <usage>" and returns false.
bool checkArgs(duk_context* ctx, int needed, const char* usage);

// True when argument `i` is present and not undefined.
bool hasArg(duk_context* ctx, int i);

// Defines the natives of `specs` (terminated by a null name) on the object at `objIdx`.
// The functions take any number of arguments; each checks its own count.
void defineNatives(duk_context* ctx, duk_idx_t objIdx, const NativeSpec* specs);

// Pushes a native function (not yet attached to any object): [ ... ] -> [ ... fn ].
void pushNative(duk_context* ctx, HostFn fn, const char* name);

}  // namespace rk2
