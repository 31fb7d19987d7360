// native.cpp: trampolines for host natives (see native.h).
#include "native.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <new>
#include <vector>

namespace rk2 {

namespace {

// Natives are addressed by the function's magic number (an index into this table).
std::vector<HostFn>& table() {
  // The table is a function-local static, so it exists before the first registration at start-up.
  // Each native's index in it is its magic number, and this file only ever appends to it.
  static std::vector<HostFn> fns;
  return fns;
}

// Per-thread state of the current native call: reportError and rethrowTop set it, invoke clears it
// first, and snprintf truncates messages at 2048 bytes.
thread_local char tError[2048];
thread_local bool tHasError = false;
thread_local bool tRethrow = false;

// Runs the native; 1 = result pushed, 0 = no result, -1 = failed (message in tError).
int invoke(duk_context* ctx, HostFn fn) {
  tHasError = false;
  tRethrow = false;
  // The top before the call shows whether the native pushed a result. For example, top 2 before
  // and 3 after gives 1, so the engine returns that value; an unchanged top gives 0, which is
  // undefined to the script.
  duk_idx_t top = duk_get_top(ctx);
  try {
    if (!fn(ctx)) {
      // A native that failed without reportError still gets a message, so the script error is
      // never empty.
      if (!tHasError) std::snprintf(tError, sizeof tError, "native function failed");
      return -1;
    }
  } catch (const std::bad_alloc&) {
    std::snprintf(tError, sizeof tError, "out of memory");
    return -1;
  } catch (const std::exception& e) {
    std::snprintf(tError, sizeof tError, "%s", e.what());
    return -1;
  }
  return duk_get_top(ctx) > top ? 1 : 0;
}

// Every native shares this one C function, and the magic selects its table entry. invoke has
// returned, with its try blocks left, before duk_throw or duk_error make their non-local exit.
// With tRethrow set, the value already on the stack top is thrown unchanged instead of a new
// Error.
duk_ret_t trampoline(duk_context* ctx) {
  duk_int_t magic = duk_get_current_magic(ctx);
  int rc = invoke(ctx, table()[static_cast<size_t>(magic)]);
  if (rc < 0 && tRethrow) (void)duk_throw(ctx);
  if (rc < 0) (void)duk_error(ctx, DUK_ERR_ERROR, "%s", tError);
  return rc;
}

}  // namespace

// The message waits in the per-thread buffer until the trampoline raises it. Returning false lets
// a native write `return reportError(...)`.
bool reportError(duk_context*, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(tError, sizeof tError, fmt, ap);
  va_end(ap);
  tHasError = true;
  return false;
}

// The value stays on the stack for the trampoline to throw; setting tHasError also suppresses the
// generic message.
bool rethrowTop(duk_context*) {
  tRethrow = true;
  tHasError = true;
  return false;
}

bool checkArgs(duk_context* ctx, int needed, const char* usage) {
  if (duk_get_top(ctx) >= needed) return true;
  return reportError(ctx, "Native function format error: %s", usage);
}

bool hasArg(duk_context* ctx, int i) {
  return duk_get_top(ctx) > i && !duk_is_undefined(ctx, i);
}

// The magic is the table size before the push, so the third registered native gets 2. The name
// property needs FORCE because a function's own name property is not writable.
void pushNative(duk_context* ctx, HostFn fn, const char* name) {
  auto& fns = table();
  duk_int_t magic = static_cast<duk_int_t>(fns.size());
  fns.push_back(fn);  // registration happens at start-up, before threads exist
  duk_push_c_function(ctx, trampoline, DUK_VARARGS);
  duk_set_magic(ctx, -1, magic);
  duk_push_string(ctx, "name");
  duk_push_string(ctx, name);
  duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_FORCE);
}

void defineNatives(duk_context* ctx, duk_idx_t objIdx, const NativeSpec* specs) {
  objIdx = duk_normalize_index(ctx, objIdx);
  for (; specs->name; specs++) {
    pushNative(ctx, specs->fn, specs->name);
    duk_put_prop_string(ctx, objIdx, specs->name);
  }
}

}  // namespace rk2
