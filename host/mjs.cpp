// mjs.cpp: the native module interface over Duktape: the 36-slot table of mjs.h, the
// trampolines that call JSNative functions, class registration and System.loadModule's loader.
// Values handed to natives are kept on the calling context's value stack until the native
// returns (or, outside a native, until the context's outermost request ends), which is what
// keeps the heap pointers inside jsvals valid.
#include "mjs_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "bytestring.h"
#include "error_report.h"
#include "runtime.h"

namespace rk2 {

namespace {

// Hidden-symbol key under which setPrivate stores an object's native pointer; script code cannot
// reach a hidden symbol by name or by enumeration.
#define RK2_PRIVATE DUK_HIDDEN_SYMBOL("mjsPrivate")

// ---- registries of native pointers, addressed by a function's magic number ----------------
// Natives are registered at start-up and when modules load, under the heap lock; a pointer
// registered twice keeps its first number, so reloading a module does not grow the tables.
struct NativeEntry {
  // The native to call; registerIn compares entries by this pointer alone, so the first nargs
  // registered for a given function is the one kept.
  JSNative fn;
  // The least number of argument slots the native expects; invokeNative pads shorter calls with
  // void up to it.
  uint8_t nargs;
};
// Index in this vector is the magic number stored on each trampoline function, so an entry must
// never move or be removed once handed out.
std::vector<NativeEntry> gNatives;
std::vector<JSFinalizeOp> gFinalizers;
std::vector<JSPropertyOp> gPropertyOps;

// Linear search then append: returns the existing index for a known key, otherwise the new last
// index, or -1 once the table is full.
template <typename T, typename Key>
duk_int_t registerIn(std::vector<T>& table, const T& entry, Key key) {
  for (size_t i = 0; i < table.size(); i++)
    if (key(table[i]) == key(entry)) return static_cast<duk_int_t>(i);
  // 32767 is the largest positive 16-bit value, the range a function's magic number can hold.
  if (table.size() >= 32767) return -1;  // magic numbers are 16-bit
  table.push_back(entry);
  return static_cast<duk_int_t>(table.size() - 1);
}

// Message buffer filled by the invoke functions and read by the trampolines after those have
// returned; thread-local so script threads raising errors at once do not overwrite each other's
// text.
thread_local char tThrowMessage[4096];

// Maps an engine thread to its Context record; null when the thread belongs to no known context.
Context* cxOf(duk_context* ctx) { return contextOf(ctx); }

// ---- jsval <-> value stack ------------------------------------------------------------------

// The jsval of the value at `idx`, which stays on the stack and so stays reachable.
jsval toJsval(duk_context* ctx, duk_idx_t idx) {
  // DUK_TYPE_NONE is an index past the stack top, reported as void like undefined.
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_NONE:
    case DUK_TYPE_UNDEFINED: return JSVAL_VOID;
    case DUK_TYPE_NULL: return JSVAL_NULL;
    case DUK_TYPE_BOOLEAN: return BOOLEAN_TO_JSVAL(duk_get_boolean(ctx, idx));
    case DUK_TYPE_NUMBER: return DOUBLE_TO_JSVAL(duk_get_number(ctx, idx));
    case DUK_TYPE_STRING:
      // A string jsval carries the engine's heap pointer under the string tag; pushJsval pushes it
      // back with duk_push_heapptr.
      return JSVAL_MAKE(JSVAL_TAG_STRING, reinterpret_cast<uintptr_t>(duk_get_heapptr(ctx, idx)));
    case DUK_TYPE_OBJECT: break;
    // The conversion replaces the value in its stack slot, so the heap pointer read below is that
    // of the new object.
    default: duk_to_object(ctx, idx); break;  // buffers, pointers, light functions
  }
  return OBJECT_TO_JSVAL(duk_get_heapptr(ctx, idx));
}

void pushJsval(duk_context* ctx, jsval v) {
  // Inverse of toJsval: void, boolean, object and string tags are decoded, and every other tag is
  // taken as a double.
  switch (JSVAL_TAG(v)) {
    case JSVAL_TAG_VOID: duk_push_undefined(ctx); return;
    case JSVAL_TAG_BOOLEAN: duk_push_boolean(ctx, JSVAL_TO_BOOLEAN(v)); return;
    case JSVAL_TAG_OBJECT:
    case JSVAL_TAG_STRING: {
      // The payload is the heap pointer; a zero payload under either tag is pushed as null.
      void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(v & JSVAL_PAYLOAD_MASK));
      if (p) duk_push_heapptr(ctx, p);
      else duk_push_null(ctx);
      return;
    }
    default: duk_push_number(ctx, JSVAL_TO_DOUBLE(v)); return;
  }
}


JSObject* objectAt(duk_context* ctx, duk_idx_t idx) {
  // Null for any non-object value, so natives receive no pointer for primitives.
  return duk_is_object(ctx, idx) ? static_cast<JSObject*>(duk_get_heapptr(ctx, idx)) : nullptr;
}

// NUL-terminated bytes of the string at `idx`, valid while the stack keeps what is pushed here.
const char* stringBytesAt(duk_context* ctx, duk_idx_t idx) {
  idx = duk_normalize_index(ctx, idx);
  duk_size_t len = 0;
  // duk_to_lstring converts the slot in place, so a non-string value is replaced by its string
  // form.
  const char* s = duk_to_lstring(ctx, idx, &len);
  bool ascii = true;
  for (duk_size_t i = 0; i < len && ascii; i++) ascii = !(static_cast<unsigned char>(s[i]) & 0x80);
  // Bytes below 0x80 read the same in the engine's form and as plain bytes, so no copy is made.
  if (ascii) return s;  // the engine's own text is NUL-terminated and stable
  // Other text is converted to plain bytes and copied into a fixed buffer pushed on the stack,
  // which keeps the returned pointer valid under the invariant above.
  std::string bytes = internalToBytes(s, len);
  auto* buf = static_cast<char*>(duk_push_fixed_buffer(ctx, bytes.size() + 1));
  std::memcpy(buf, bytes.c_str(), bytes.size() + 1);
  return buf;
}

const jschar* stringCharsAt(duk_context* ctx, duk_idx_t idx) {
  duk_size_t len = 0;
  // Decodes the engine's UTF-8-style text into UTF-16 code units, NUL-terminated, in a fixed
  // buffer left on the stack.
  const auto* s = reinterpret_cast<const unsigned char*>(duk_to_lstring(ctx, idx, &len));
  std::vector<jschar> out;
  out.reserve(len + 1);
  for (duk_size_t i = 0; i < len;) {
    unsigned char b = s[i];
    // The sequence length comes from the lead byte alone; continuation bytes are not checked.
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text is shortened to the bytes that remain.
    if (i + n > len) n = len - i;
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; k++) cp = (cp << 6) | (s[i + k] & 0x3F);
    // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD83D then 0xDE00.
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      out.push_back(static_cast<jschar>(0xD800 | (cp >> 10)));
      out.push_back(static_cast<jschar>(0xDC00 | (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<jschar>(cp));
    }
    i += n;
  }
  out.push_back(0);
  auto* buf = static_cast<jschar*>(duk_push_fixed_buffer(ctx, out.size() * sizeof(jschar)));
  std::memcpy(buf, out.data(), out.size() * sizeof(jschar));
  return buf;
}

void pushChars(duk_context* ctx, const jschar* chars) {
  std::string utf8;
  for (; *chars; chars++) {
    // Values up to 0xFFFF take at most three bytes, so no four-byte branch is needed.
    uint32_t c = *chars;  // each code unit on its own: surrogates stay as they are
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      utf8.push_back(static_cast<char>(0xE0 | (c >> 12)));
      utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  // The length is given explicitly, so the string ends at the terminating zero unit of `chars`,
  // not at any zero byte.
  duk_push_lstring(ctx, utf8.data(), utf8.size());
}

// ---- trampolines --------------------------------------------------------------------------

enum InvokeResult { kNoResult = 0, kResult = 1, kThrowValue = -1, kThrowMessage = -2 };

// Calls the native; every C++ object lives in here, so that the engine's non-local exit in
// the trampoline below crosses no destructor.
int invokeNative(duk_context* ctx, const NativeEntry& entry) {
  // Runs before any argument is converted, so an unknown context raises a plain error with nothing
  // pushed.
  Context* cx = cxOf(ctx);
  if (!cx) {
    std::snprintf(tThrowMessage, sizeof tThrowMessage, "native function called from an unknown context");
    return kThrowMessage;
  }
  duk_idx_t argc = duk_get_top(ctx);
  // Padding example: a native with nargs 3 called with one argument gets argv {a, void, void} and
  // argc 1.
  std::vector<jsval> argv(std::max<size_t>(static_cast<size_t>(argc), entry.nargs), JSVAL_VOID);
  for (duk_idx_t i = 0; i < argc; i++) argv[static_cast<size_t>(i)] = toJsval(ctx, i);
  // `this` is pushed after the arguments, so argument indices 0..argc-1 stay valid.
  duk_push_this(ctx);  // [ args... this ]
  JSObject* obj = objectAt(ctx, -1);
  duk_require_stack(ctx, 16);

  // Cleared so that a flag left by an earlier call cannot be mistaken for this native's failure.
  cx->pendingError = false;
  cx->pendingException = false;
  // Non-zero depth makes mjsEvaluate and reportErrorV store failures for this trampoline instead
  // of reporting them.
  cx->nativeDepth++;
  jsval rval = JSVAL_VOID;
  JSBool ok;
  try {
    ok = entry.fn(cx, obj, static_cast<uintN>(argc), argv.data(), &rval);
  } catch (const std::bad_alloc&) {
    ok = JS_FALSE;
    cx->pendingError = true;
    cx->pendingMessage = "out of memory";
  } catch (const std::exception& e) {
    ok = JS_FALSE;
    cx->pendingError = true;
    cx->pendingMessage = e.what();
  }
  cx->nativeDepth--;
  // A failed evaluation made inside the native takes precedence over a reported message; with
  // neither, a generic message is used.
  if (!ok) {
    if (cx->pendingException) {
      cx->pendingException = false;
      // The error value stays where mjsEvaluate left it; a copy on top is what the trampoline
      // throws.
      duk_dup(ctx, cx->pendingIdx);
      return kThrowValue;
    }
    std::snprintf(tThrowMessage, sizeof tThrowMessage, "%s",
                  cx->pendingError ? cx->pendingMessage.c_str() : "native function failed");
    cx->pendingError = false;
    return kThrowMessage;
  }
  // The result is pushed here, after the native has returned, and the trampoline returns 1 to hand
  // it back.
  pushJsval(ctx, rval);
  return kResult;
}

duk_ret_t nativeTrampoline(duk_context* ctx) {
  // The magic set in pushNativeFunction selects the entry; duk_throw and duk_error never return,
  // which is why invokeNative must already be finished.
  int rc = invokeNative(ctx, gNatives[static_cast<size_t>(duk_get_current_magic(ctx))]);
  if (rc == kThrowValue) return duk_throw(ctx);
  if (rc == kThrowMessage) return duk_error(ctx, DUK_ERR_ERROR, "%s", tThrowMessage);
  return rc;
}

// [ obj heapDestruct ]: the class finaliser of the object.
duk_ret_t finalizerTrampoline(duk_context* ctx) {
  // Finalisers share one trampoline; the magic set in mjsInitClass picks the class's function.
  JSFinalizeOp op = gFinalizers[static_cast<size_t>(duk_get_current_magic(ctx))];
  Context* cx = cxOf(ctx);
  // A collection can run on an engine thread with no context record; the root context stands in.
  if (!cx) cx = rootContext();
  JSObject* obj = objectAt(ctx, 0);
  cx->nativeDepth++;
  op(cx, obj);
  cx->nativeDepth--;
  duk_push_pointer(ctx, nullptr);  // never finalised twice
  duk_put_prop_string(ctx, 0, RK2_PRIVATE);
  return 0;
}

// Shared by getters and setters; the property name comes from the hidden "key" property that
// pushPropertyOp stored on the trampoline function.
int invokePropertyOp(duk_context* ctx, JSPropertyOp op, bool setter) {
  Context* cx = cxOf(ctx);
  if (!cx) return kNoResult;
  duk_push_this(ctx);
  JSObject* obj = objectAt(ctx, -1);
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("key"));  // [ ... this fn key ]
  jsval id = toJsval(ctx, -1);
  // For a setter the stack is [ value this fn key ], so a top above 3 means a value was passed at
  // index 0.
  jsval v = setter && duk_get_top(ctx) > 3 ? toJsval(ctx, 0) : JSVAL_VOID;
  cx->pendingError = cx->pendingException = false;
  cx->nativeDepth++;
  JSBool ok = op(cx, obj, id, &v);
  cx->nativeDepth--;
  if (!ok) {
    std::snprintf(tThrowMessage, sizeof tThrowMessage, "%s",
                  cx->pendingError ? cx->pendingMessage.c_str() : "property operation failed");
    return kThrowMessage;
  }
  // A setter pushes nothing, so the assignment expression keeps its own value.
  if (setter) return kNoResult;
  pushJsval(ctx, v);
  return kResult;
}

duk_ret_t getterTrampoline(duk_context* ctx) {
  int rc = invokePropertyOp(ctx, gPropertyOps[static_cast<size_t>(duk_get_current_magic(ctx))], false);
  if (rc == kThrowMessage) return duk_error(ctx, DUK_ERR_ERROR, "%s", tThrowMessage);
  return rc;
}

duk_ret_t setterTrampoline(duk_context* ctx) {
  int rc = invokePropertyOp(ctx, gPropertyOps[static_cast<size_t>(duk_get_current_magic(ctx))], true);
  if (rc == kThrowMessage) return duk_error(ctx, DUK_ERR_ERROR, "%s", tThrowMessage);
  return rc;
}

// Pushes a function calling `fn`: [ ... ] -> [ ... fn ].
void pushNativeFunction(duk_context* ctx, JSNative fn, uint8_t nargs, const char* name) {
  // Functions sharing a native share one magic number; the key lambda compares only the function
  // pointer.
  duk_int_t magic = registerIn(gNatives, NativeEntry{fn, nargs}, [](const NativeEntry& e) { return e.fn; });
  if (magic < 0) (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "too many native functions");
  // DUK_VARARGS hands every argument to the trampoline, which sets argc from the stack top.
  duk_push_c_function(ctx, nativeTrampoline, DUK_VARARGS);
  duk_set_magic(ctx, -1, magic);
  duk_push_string(ctx, "name");
  duk_push_string(ctx, name);
  // DUK_DEFPROP_FORCE is needed because a function's own "name" property is not writable.
  duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_FORCE);
}

// Pushes a getter or setter function for `op` (undefined for NULL).
void pushPropertyOp(duk_context* ctx, JSPropertyOp op, bool setter, const char* name) {
  if (!op) {
    duk_push_undefined(ctx);
    return;
  }
  duk_int_t magic = registerIn(gPropertyOps, op, [](JSPropertyOp p) { return p; });
  // Getter takes no arguments and setter one, matching the [ value? this fn key ] layout
  // invokePropertyOp reads.
  duk_push_c_function(ctx, setter ? setterTrampoline : getterTrampoline, setter ? 1 : 0);
  duk_set_magic(ctx, -1, magic);
  duk_push_string(ctx, name);
  duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("key"));
}

// Example: JSPROP_ENUMERATE | JSPROP_PERMANENT gives an enumerable, non-configurable property;
// FORCE lets an existing property be redefined.
duk_uint_t attributeFlags(uintN attrs) {
  duk_uint_t flags = DUK_DEFPROP_FORCE;
  flags |= (attrs & JSPROP_ENUMERATE) ? DUK_DEFPROP_SET_ENUMERABLE : DUK_DEFPROP_CLEAR_ENUMERABLE;
  flags |= (attrs & JSPROP_PERMANENT) ? DUK_DEFPROP_CLEAR_CONFIGURABLE : DUK_DEFPROP_SET_CONFIGURABLE;
  return flags;
}

// Defines a property on the object at `objIdx`; value or accessors from the arguments.
void defineProperty(duk_context* ctx, duk_idx_t objIdx, const char* name, jsval value, JSPropertyOp getter,
                    JSPropertyOp setter, uintN attrs) {
  objIdx = duk_normalize_index(ctx, objIdx);
  duk_uint_t flags = attributeFlags(attrs);
  duk_push_string(ctx, name);  // [ ... key ]
  if (getter || setter) {
    pushPropertyOp(ctx, getter, false, name);
    pushPropertyOp(ctx, setter, true, name);
    if (getter) flags |= DUK_DEFPROP_HAVE_GETTER;
    if (setter) flags |= DUK_DEFPROP_HAVE_SETTER;
    // Both functions are pushed first so each case has one layout: with only a setter, [ key
    // undefined setter ] loses the undefined; with only a getter, the trailing undefined is
    // popped.
    if (!getter) duk_remove(ctx, -2);
    if (!setter) duk_pop(ctx);
  } else {
    pushJsval(ctx, value);
    flags |= DUK_DEFPROP_HAVE_VALUE;
    flags |= (attrs & JSPROP_READONLY) ? DUK_DEFPROP_CLEAR_WRITABLE : DUK_DEFPROP_SET_WRITABLE;
  }
  duk_def_prop(ctx, objIdx, flags);
}

void defineFunctions(duk_context* ctx, duk_idx_t objIdx, const JSFunctionSpec* fs) {
  // Made absolute because each pushed function moves the stack top, which would shift a negative
  // index.
  objIdx = duk_normalize_index(ctx, objIdx);
  for (; fs && fs->name; fs++) {
    pushNativeFunction(ctx, fs->call, fs->nargs, fs->name);
    duk_put_prop_string(ctx, objIdx, fs->name);
  }
}

void defineProperties(duk_context* ctx, duk_idx_t objIdx, const JSPropertySpec* ps) {
  // Only accessors or void values come from a spec table; constant values go through
  // jsDefineProperty.
  for (; ps && ps->name; ps++) defineProperty(ctx, objIdx, ps->name, JSVAL_VOID, ps->getter, ps->setter, ps->flags);
}

// ---- the 36 slots ---------------------------------------------------------------------------

jsval mjsGetProperty(JSContext* cx, JSObject* obj, const char* name) {
  if (!obj) return JSVAL_VOID;
  duk_context* ctx = cx->ctx;
  // Room for the object and the value read from it.
  duk_require_stack(ctx, 2);
  duk_push_heapptr(ctx, obj);
  duk_get_prop_string(ctx, -1, name);  // [ ... obj value ]
  // Only the value is left on the stack, which keeps it reachable while the native uses the jsval.
  duk_remove(ctx, -2);
  return toJsval(ctx, -1);
}

const char* mjsGetStringBytes(JSContext* cx, jsval v) {
  duk_require_stack(cx->ctx, 2);
  pushJsval(cx->ctx, v);
  return stringBytesAt(cx->ctx, -1);
}

const jschar* mjsGetStringChars(JSContext* cx, jsval v) {
  duk_require_stack(cx->ctx, 2);
  pushJsval(cx->ctx, v);
  return stringCharsAt(cx->ctx, -1);
}

size_t mjsGetStringLength(JSContext* cx, jsval v) {
  if (JSVAL_IS_STRING(v)) {
    pushJsval(cx->ctx, v);
    // duk_get_length of a string is its length in characters, not in bytes.
    size_t n = duk_get_length(cx->ctx, -1);
    duk_pop(cx->ctx);
    return n;
  }
  duk_require_stack(cx->ctx, 1);
  pushJsval(cx->ctx, v);
  duk_to_string(cx->ctx, -1);  // kept: its bytes may be in use
  return duk_get_length(cx->ctx, -1);
}

double mjsGetNumber(JSContext* cx, jsval v) {
  // Numbers are read straight from the jsval; other kinds are converted on the stack and popped,
  // since a double needs no anchor.
  if (JSVAL_IS_NUMBER(v)) return JSVAL_TO_DOUBLE(v);
  pushJsval(cx->ctx, v);
  double d = duk_to_number(cx->ctx, -1);
  duk_pop(cx->ctx);
  return d;
}

double mjsGetPropertyNumber(JSContext* cx, JSObject* obj, const char* name, double def) {
  jsval v = mjsGetProperty(cx, obj, name);
  return JSVAL_IS_VOID(v) ? def : mjsGetNumber(cx, v);
}

const char* mjsGetPropertyBytes(JSContext* cx, JSObject* obj, const char* name, const char* def) {
  jsval v = mjsGetProperty(cx, obj, name);
  return JSVAL_IS_VOID(v) ? def : mjsGetStringBytes(cx, v);
}

const jschar* mjsGetPropertyChars(JSContext* cx, JSObject* obj, const char* name, const jschar* def) {
  jsval v = mjsGetProperty(cx, obj, name);
  return JSVAL_IS_VOID(v) ? def : mjsGetStringChars(cx, v);
}

jsval mjsSetString(JSContext* cx, const char* bytes, const jschar* chars) {
  duk_require_stack(cx->ctx, 1);
  // Bytes take precedence over chars when both are given; with neither the result is the empty
  // string.
  if (bytes) pushBytes(cx->ctx, bytes, std::strlen(bytes));
  else if (chars) pushChars(cx->ctx, chars);
  else duk_push_string(cx->ctx, "");
  return toJsval(cx->ctx, -1);
}

jsval mjsSetStringN(JSContext* cx, const char* bytes, size_t length) {
  duk_require_stack(cx->ctx, 1);
  // A null `bytes` gives an empty string whatever `length` says.
  pushBytes(cx->ctx, bytes ? bytes : "", bytes ? length : 0);
  return toJsval(cx->ctx, -1);
}

jsval mjsSetNumber(JSContext*, double d) { return DOUBLE_TO_JSVAL(d); }

JSBool mjsEvaluate(JSContext* cx, const char* fileName, const char* source, jsval* rval) {
  if (!cx) cx = rootContext();
  duk_context* ctx = cx->ctx;
  duk_require_stack(ctx, 4);
  pushBytes(ctx, source, std::strlen(source));  // [ ... source ]
  // On success evaluateTop leaves the result on top; otherwise the error value is left there.
  if (evaluateTop(cx, fileName) == 0) {  // [ ... result ]
    if (rval) *rval = toJsval(ctx, -1);
    return JS_TRUE;
  }
  if (cx->nativeDepth > 0) {  // a native passes the exception on by returning JS_FALSE
    cx->pendingException = true;
    // The error stays on the stack at this index; invokeNative copies it from there to throw it if
    // the native then returns JS_FALSE.
    cx->pendingIdx = duk_get_top_index(ctx);
  } else {
    // Outside any native nobody can pass the error on, so it is reported and dropped.
    reportUncaught(ctx, -1, fileName);
    duk_pop(ctx);
  }
  if (rval) *rval = JSVAL_VOID;
  return JS_FALSE;
}

jsval* mjsEnumerate(JSContext* cx, JSObject* obj) {
  duk_context* ctx = cx->ctx;
  std::vector<jsval> values;
  if (obj) {
    duk_require_stack(ctx, 4);
    duk_push_heapptr(ctx, obj);
    // Flags 0 enumerate enumerable string keys, inherited ones included, as a for-in loop does.
    duk_enum(ctx, -1, 0);  // [ ... obj enum ]
    while (duk_next(ctx, -1, 1)) {  // [ ... obj enum key value ]
      duk_remove(ctx, -2);
      duk_insert(ctx, -3);  // [ ... value obj enum ]: the value stays on the stack
      values.push_back(toJsval(ctx, -3));
      // Each value stays on the stack, so room is checked again before the next key and value are
      // pushed.
      duk_require_stack(ctx, 4);
    }
    duk_pop_2(ctx);
  }
  // JSVAL_VOID ends the list, so an object with no properties yields a one-element array.
  values.push_back(JSVAL_VOID);
  // Allocated with duk_alloc, the same allocator engineFree releases.
  auto* out = static_cast<jsval*>(duk_alloc(ctx, values.size() * sizeof(jsval)));
  if (!out) return nullptr;
  std::memcpy(out, values.data(), values.size() * sizeof(jsval));
  return out;
}

JSObject* mjsInitClass(JSContext* cx, const char* name, JSNative constructor, uintN nargs, JSPropertySpec* ps,
                       JSFunctionSpec* fs, JSPropertySpec* staticPs, JSFunctionSpec* staticFs,
                       JSFinalizeOp finalize) {
  duk_context* ctx = cx->ctx;
  duk_require_stack(ctx, 8);
  duk_push_global_object(ctx);  // [ global ]
  if (constructor) {
    pushNativeFunction(ctx, constructor, static_cast<uint8_t>(nargs), name);
  } else {
    // Without a native constructor the class gets a function that does nothing, so `new Name()`
    // still makes an object inheriting the prototype.
    duk_push_c_function(ctx, [](duk_context*) -> duk_ret_t { return 0; }, 0);
  }
  duk_push_object(ctx);  // [ global ctor proto ]
  defineProperties(ctx, -1, ps);
  defineFunctions(ctx, -1, fs);
  if (finalize) {
    duk_int_t magic = registerIn(gFinalizers, finalize, [](JSFinalizeOp f) { return f; });
    duk_push_c_function(ctx, finalizerTrampoline, 2);
    duk_set_magic(ctx, -1, magic);
    // Set on the prototype, the finaliser is found by every instance through its prototype chain.
    duk_set_finalizer(ctx, -2);
  }
  duk_push_string(ctx, "constructor");
  duk_dup(ctx, -3);
  // No enumerable flag is given, so "constructor" is not enumerable on the prototype.
  duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_CONFIGURABLE);
  // Taken before the put below pops the prototype from the stack.
  JSObject* proto = objectAt(ctx, -1);
  duk_put_prop_string(ctx, -2, "prototype");  // [ global ctor ]
  defineProperties(ctx, -1, staticPs);
  defineFunctions(ctx, -1, staticFs);
  // The class becomes a global named `name`, replacing any earlier global of that name.
  duk_put_prop_string(ctx, -2, name);  // [ global ]
  duk_pop(ctx);
  return proto;  // reachable: global -> constructor -> prototype
}

JSObject* mjsNewObject(JSContext* cx, JSObject* proto) {
  duk_context* ctx = cx->ctx;
  duk_require_stack(ctx, 2);
  duk_push_object(ctx);
  if (proto) {
    duk_push_heapptr(ctx, proto);
    duk_set_prototype(ctx, -2);
  }
  // The new object stays on the stack, which keeps it alive while the native has no other
  // reference to it.
  return objectAt(ctx, -1);  // kept on the stack
}

jsval mjsSetPointer(JSContext* cx, void* pointer) {
  char text[32];
  // "%p" output is read back by strtoull with base 0, which accepts its 0x prefix; null is written
  // as a fixed "0x0".
  if (pointer) std::snprintf(text, sizeof text, "%p", pointer);
  else std::snprintf(text, sizeof text, "0x0");
  return mjsSetString(cx, text, nullptr);
}

void* mjsGetPointer(JSContext* cx, jsval v) {
  const char* s = mjsGetStringBytes(cx, v);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(std::strtoull(s, nullptr, 0)));
}

void* mjsGetPropertyPointer(JSContext* cx, JSObject* obj, const char* name, void* def) {
  jsval v = mjsGetProperty(cx, obj, name);
  return JSVAL_IS_VOID(v) ? def : mjsGetPointer(cx, v);
}

JSObject* getGlobalObject(JSContext* cx) {
  duk_push_global_object(cx->ctx);
  JSObject* global = objectAt(cx->ctx, -1);
  duk_pop(cx->ctx);
  return global;  // always reachable
}

void* engineMalloc(JSContext* cx, size_t nbytes) {
  // A request for zero bytes asks for one, so success is always a non-null pointer.
  void* p = duk_alloc(cx->ctx, nbytes ? nbytes : 1);
  if (!p) {
    cx->pendingError = true;
    cx->pendingMessage = "out of memory";
  }
  return p;
}

void engineFree(JSContext* cx, void* p) { duk_free(cx->ctx, p); }

JSObject* newArrayObject(JSContext* cx, jsint length, jsval* vector) {
  duk_context* ctx = cx->ctx;
  duk_require_stack(ctx, 3);
  duk_push_array(ctx);
  for (jsint i = 0; vector && i < length; i++) {
    pushJsval(ctx, vector[i]);
    duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
  }
  // With no vector only the length is set, giving an array of `length` holes.
  if (!vector && length > 0) {
    duk_push_int(ctx, length);
    duk_put_prop_string(ctx, -2, "length");
  }
  return objectAt(ctx, -1);
}

JSBool setElement(JSContext* cx, JSObject* obj, jsint index, jsval* vp) {
  // Negative indices are refused before the conversion to an unsigned array index.
  if (!obj || index < 0) return JS_FALSE;
  duk_context* ctx = cx->ctx;
  duk_require_stack(ctx, 2);
  duk_push_heapptr(ctx, obj);
  pushJsval(ctx, *vp);
  duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(index));
  duk_pop(ctx);
  return JS_TRUE;
}

JSBool getElement(JSContext* cx, JSObject* obj, jsint index, jsval* vp) {
  *vp = JSVAL_VOID;
  // *vp is already void, so a caller that ignores the result still reads void on refusal.
  if (!obj || index < 0) return JS_FALSE;
  duk_context* ctx = cx->ctx;
  duk_require_stack(ctx, 2);
  duk_push_heapptr(ctx, obj);
  duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(index));
  duk_remove(ctx, -2);
  *vp = toJsval(ctx, -1);
  return JS_TRUE;
}

JSBool getArrayLength(JSContext* cx, JSObject* obj, jsuint* lengthp) {
  if (!obj) return JS_FALSE;
  duk_push_heapptr(cx->ctx, obj);
  *lengthp = static_cast<jsuint>(duk_get_length(cx->ctx, -1));
  duk_pop(cx->ctx);
  return JS_TRUE;
}

JSBool jsDefineProperty(JSContext* cx, JSObject* obj, const char* name, jsval value, JSPropertyOp getter,
                        JSPropertyOp setter, uintN attrs) {
  if (!obj) return JS_FALSE;
  duk_require_stack(cx->ctx, 4);
  duk_push_heapptr(cx->ctx, obj);
  defineProperty(cx->ctx, -1, name, value, getter, setter, attrs);
  duk_pop(cx->ctx);
  return JS_TRUE;
}

JSBool jsDefineFunctions(JSContext* cx, JSObject* obj, JSFunctionSpec* fs) {
  if (!obj) return JS_FALSE;
  duk_require_stack(cx->ctx, 4);
  duk_push_heapptr(cx->ctx, obj);
  defineFunctions(cx->ctx, -1, fs);
  duk_pop(cx->ctx);
  return JS_TRUE;
}

JSBool setPrivate(JSContext* cx, JSObject* obj, void* data) {
  if (!obj) return JS_FALSE;
  duk_push_heapptr(cx->ctx, obj);
  duk_push_pointer(cx->ctx, data);
  // Overwrites any previous pointer; the finaliser trampoline later sets it to null.
  duk_put_prop_string(cx->ctx, -2, RK2_PRIVATE);
  duk_pop(cx->ctx);
  return JS_TRUE;
}

void* getPrivate(JSContext* cx, JSObject* obj) {
  if (!obj) return nullptr;
  duk_push_heapptr(cx->ctx, obj);
  duk_get_prop_string(cx->ctx, -1, RK2_PRIVATE);
  // duk_get_pointer yields null when no pointer was stored, so objects never given a record read
  // as null.
  void* p = duk_get_pointer(cx->ctx, -1);
  duk_pop_2(cx->ctx);
  return p;
}

void reportErrorV(JSContext* cx, const char* format, va_list ap) {
  char buf[4096];
  // Messages longer than the 4096-byte buffer are truncated by vsnprintf.
  std::vsnprintf(buf, sizeof buf, format, ap);
  // Inside a native the message waits for the trampoline, which raises it only if the native
  // returns JS_FALSE.
  if (cx && cx->nativeDepth > 0) {
    cx->pendingError = true;
    cx->pendingMessage = buf;
    return;
  }
  std::string text = formatErrorReport(buf, nullptr);  // outside a native: report it now
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void jsReportError(JSContext* cx, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  reportErrorV(cx, format, ap);
  va_end(ap);
}

JSContext* mjsNewContext() { return newContext(); }
void mjsDestroyContext(JSContext* cx) { destroyContext(cx); }
void mjsBeginRequest(JSContext* cx) { beginRequest(cx); }
jsrefcount mjsSuspendRequest(JSContext* cx) { return suspendRequest(cx); }
void mjsResumeRequest(JSContext* cx, jsrefcount depth) { resumeRequest(cx, depth); }
void mjsEndRequest(JSContext* cx) { endRequest(cx); }

// Positional initialisation: the order of entries must be the order of the MJavascript fields,
// since modules call the slots by position.
MJavascript gTable = {
    mjsGetProperty,     mjsGetStringBytes,  mjsGetStringChars,  mjsGetStringLength,    mjsGetNumber,
    mjsGetPropertyNumber, mjsGetPropertyBytes, mjsGetPropertyChars, mjsSetString,      mjsSetStringN,
    mjsSetNumber,       mjsEvaluate,        mjsEnumerate,       mjsInitClass,          mjsNewObject,
    mjsSetPointer,      mjsGetPointer,      mjsGetPropertyPointer, getGlobalObject,    engineMalloc,
    engineFree,         newArrayObject,     setElement,         getElement,            getArrayLength,
    jsDefineProperty,   jsDefineFunctions,  setPrivate,         getPrivate,            jsReportError,
    mjsNewContext,      mjsDestroyContext,  mjsBeginRequest,    mjsSuspendRequest,     mjsResumeRequest,
    mjsEndRequest,
};

std::mutex gModulesMutex;  // dlopen itself is thread-safe; this keeps the message order

}  // namespace

MJavascript* mjsTable() { return &gTable; }

// The new object becomes parent[name] and is returned for the caller to fill further.
JSObject* mjsDefineObject(JSContext* cx, JSObject* parent, const char* name, JSFunctionSpec* fs) {
  duk_context* ctx = cx->ctx;
  duk_require_stack(ctx, 4);
  duk_push_heapptr(ctx, parent);
  duk_push_object(ctx);  // [ parent obj ]
  defineFunctions(ctx, -1, fs);
  JSObject* obj = objectAt(ctx, -1);
  duk_put_prop_string(ctx, -2, name);
  duk_pop(ctx);
  return obj;  // reachable from parent
}

// Opens a shared library, finds its initModule and hands it the table; errors go to `error` as
// text.
bool loadModule(JSContext* cx, const char* path, std::string* error) {
  void* handle;
  {
    // The request is suspended before the mutex is taken, so a thread waiting for another module
    // to load holds no heap lock meanwhile.
    jsrefcount depth = suspendRequest(cx);  // opening runs the library's constructors
    std::lock_guard<std::mutex> hold(gModulesMutex);
    handle = dlopen(path, RTLD_LAZY);
    resumeRequest(cx, depth);
  }
  if (!handle) {
    const char* why = dlerror();
    *error = why ? why : "unknown error";
    return false;
  }
  // Clears any earlier message, so a dlerror after a null dlsym speaks of this lookup.
  dlerror();
  auto init = reinterpret_cast<MjsInitModule>(dlsym(handle, "initModule"));
  if (!init) {
    const char* why = dlerror();
    *error = why ? why : "initModule not found";
    return false;  // the library stays loaded, like every library once opened
  }
  // The module registers its classes through the table; a module loaded again keeps its existing
  // magic numbers.
  init(cx, &gTable);
  return true;
}

}  // namespace rk2
