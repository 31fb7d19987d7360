// mjs.cpp: the native module interface over Duktape: the 36-slot table of mjs.h, the
// trampolines that call JSNative functions, class registration and System.loadModule's loader.
// Invariants:
//  1. Values handed to natives stay on the calling context's value stack until the native
//     returns (or, outside a native, until the context's outermost request ends); that keeps
//     the heap pointers inside jsvals valid.
//  2. No engine error ever unwinds a native's frames: every table call that can raise one runs
//     its engine work in a protected call, records the error, and returns a neutral result.
//     The trampoline raises it once the native has returned (see CallFrame).
//  3. Protected bodies (the lambdas handed to guarded()) own no C++ object: the engine leaves
//     them with a long jump. Conversions that need C++ storage happen around them.
#include "mjs_host.h"
#include "mjs_util.h"

#include <dlfcn.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "bytestring.h"
#include "error_report.h"
#include "runtime.h"

namespace rk2 {

namespace {

#define RK2_PRIVATE DUK_HIDDEN_SYMBOL("mjsPrivate")
#define RK2_PROTOTYPES "mjsPrototypes"  // heap stash: every class prototype, kept for good

// ---- registries of native pointers, addressed by a function's magic number ----------------
// Natives are registered at start-up and when modules load, under the heap lock; a pointer
// registered twice keeps its first number, so reloading a module does not grow the tables.
struct NativeEntry {
  JSNative fn;
  uint8_t nargs;
};
std::vector<NativeEntry> gNatives;
std::vector<JSFinalizeOp> gFinalizers;
std::vector<JSPropertyOp> gPropertyOps;

template <typename T, typename Key>
duk_int_t registerIn(std::vector<T>& table, const T& entry, Key key) {
  for (size_t i = 0; i < table.size(); i++)
    if (key(table[i]) == key(entry)) return static_cast<duk_int_t>(i);
  if (table.size() >= 32767) return -1;  // magic numbers are 16-bit
  table.push_back(entry);
  return static_cast<duk_int_t>(table.size() - 1);
}

duk_int_t registerNative(JSNative fn, uint8_t nargs) {
  return registerIn(gNatives, NativeEntry{fn, nargs}, [](const NativeEntry& e) { return e.fn; });
}
duk_int_t registerPropertyOp(JSPropertyOp op) {
  return registerIn(gPropertyOps, op, [](JSPropertyOp p) { return p; });
}

// Registers the pointers of the tables before any protected body needs their numbers, so
// that the bodies only look them up (a C++ allocation never happens inside one).
void preRegister(const JSPropertySpec* ps, const JSFunctionSpec* fs) {
  for (; ps && ps->name; ps++) {
    if (ps->getter) registerPropertyOp(ps->getter);
    if (ps->setter) registerPropertyOp(ps->setter);
  }
  for (; fs && fs->name; fs++) registerNative(fs->call, fs->nargs);
}

thread_local char tThrowMessage[4096];
thread_local duk_errcode_t tThrowCode = DUK_ERR_ERROR;  // the kind of Error made of tThrowMessage

// ---- the outcome of a native call -----------------------------------------------------------
// A native leaves, besides its result: a reported message (JS_ReportError) or an exception
// offered by a failed evaluation (both raised only when it returns JS_FALSE; the later one
// wins), and possibly an engine error raised inside a table call that had no way to tell the
// native (raised whatever the native returns, since its result rests on a failed step).
// The frames of the natives running on this native thread form a chain; each call saves the
// context's pending outcome and restores it afterwards, so nested natives (a native that
// evaluates script that calls natives, a finaliser run by a collection) leave the outer
// call's outcome alone.
struct CallFrame {
  Context* cx = nullptr;
  CallFrame* outer = nullptr;
  bool engineError = false;        // an error value at engineIdx
  duk_idx_t engineIdx = 0;
  const char* engineMessage = nullptr;  // a failure without an error value (no stack room)
};
thread_local CallFrame* tFrame = nullptr;

class NativeCall {
 public:
  explicit NativeCall(Context* cx)
      : cx_(cx),
        savedError_(cx->pendingError),
        savedMessage_(std::move(cx->pendingMessage)),
        savedException_(cx->pendingException),
        savedIdx_(cx->pendingIdx) {
    cx->pendingError = cx->pendingException = false;
    cx->pendingMessage.clear();
    cx->nativeDepth++;
    frame_.cx = cx;
    frame_.outer = tFrame;
    tFrame = &frame_;
  }
  ~NativeCall() {
    tFrame = frame_.outer;
    cx_->nativeDepth--;
    cx_->pendingError = savedError_;
    cx_->pendingMessage = std::move(savedMessage_);
    cx_->pendingException = savedException_;
    cx_->pendingIdx = savedIdx_;
  }
  NativeCall(const NativeCall&) = delete;
  NativeCall& operator=(const NativeCall&) = delete;
  const CallFrame& frame() const { return frame_; }

 private:
  Context* cx_;
  CallFrame frame_;
  bool savedError_;
  std::string savedMessage_;
  bool savedException_;
  duk_idx_t savedIdx_;
};

enum Outcome { kNoResult = 0, kResult = 1, kThrowValue = -1, kThrowMessage = -2 };

// What the trampoline does once the native returned `ok` (message into tThrowMessage).
Outcome outcomeOf(Context* cx, const CallFrame& frame, JSBool ok, duk_idx_t* throwIdx) {
  tThrowCode = DUK_ERR_ERROR;
  if (frame.engineMessage) {
    std::snprintf(tThrowMessage, sizeof tThrowMessage, "%s", frame.engineMessage);
    tThrowCode = DUK_ERR_RANGE_ERROR;
    return kThrowMessage;
  }
  if (frame.engineError) {
    *throwIdx = frame.engineIdx;
    return kThrowValue;
  }
  if (ok) return kResult;
  if (cx->pendingException) {
    *throwIdx = cx->pendingIdx;
    return kThrowValue;
  }
  // Reported messages are byte strings: store them in the engine's encoding, cut at a whole
  // character.
  static const char kNativeFailed[] = "native function failed";
  std::string text = bytesToInternal(cx->pendingError ? cx->pendingMessage.data() : kNativeFailed,
                                     cx->pendingError ? cx->pendingMessage.size() : sizeof kNativeFailed - 1);
  size_t n = std::min(text.size(), sizeof tThrowMessage - 1);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  std::memcpy(tThrowMessage, text.data(), n);
  tThrowMessage[n] = '\0';
  return kThrowMessage;
}

bool insideNative(Context* cx) { return tFrame && tFrame->cx == cx; }

duk_ret_t reportUncaughtBody(duk_context* ctx, void* fileName) {
  reportUncaught(ctx, -1, static_cast<const char*>(fileName));  // [ error ]
  return 0;
}

void printReport(const char* message) {
  std::string text = formatErrorReport(message, nullptr);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Prints the error at the stack top through the error reporter (outside a native).
void reportTop(Context* cx, const char* fileName) {
  if (!duk_check_stack(cx->ctx, 4)) {
    printReport("uncaught error (no stack room to describe it)");
    return;
  }
  duk_dup_top(cx->ctx);  // [ ... error error ] -> [ ... error ]
  duk_safe_call(cx->ctx, reportUncaughtBody, const_cast<char*>(fileName), 1, 0);
}

// An engine error at `idx` raised inside a table call: kept for the trampoline (the first one
// counts), or, outside a native, reported now.
void engineFailure(Context* cx, duk_idx_t idx) {
  idx = duk_normalize_index(cx->ctx, idx);
  if (insideNative(cx)) {
    if (!tFrame->engineError && !tFrame->engineMessage) {
      tFrame->engineError = true;
      tFrame->engineIdx = idx;
    }
    return;
  }
  if (idx != duk_get_top_index(cx->ctx)) return;  // always the top in practice
  reportTop(cx, "native module");
}

const char kStackFull[] = "too many values in one native call (value stack full)";

void stackFull(Context* cx) {
  if (insideNative(cx)) {
    if (!tFrame->engineError && !tFrame->engineMessage) tFrame->engineMessage = kStackFull;
    return;
  }
  printReport((std::string("RangeError: ") + kStackFull).c_str());
}

// Room for `n` more values, without raising an error.
bool reserve(Context* cx, duk_idx_t n) {
  if (duk_check_stack(cx->ctx, n)) return true;
  stackFull(cx);
  return false;
}

enum Guarded { kFull = -1, kFailed = 0, kDone = 1 };

// Runs `body` in a protected call: [ ... ] -> [ ... results(nrets) ]. On an engine error the
// first of the nrets values is the error (recorded by engineFailure when `record`); kFull
// means no room was left and nothing was pushed.
template <typename Body>
Guarded guarded(Context* cx, duk_idx_t nrets, Body&& body, bool record = true) {
  using B = std::remove_reference_t<Body>;
  duk_idx_t slots = nrets ? nrets : 1;  // one at least, to catch the error value
  if (!reserve(cx, slots + 8)) return kFull;
  duk_int_t rc = duk_safe_call(
      cx->ctx, [](duk_context* ctx, void* udata) -> duk_ret_t { return (*static_cast<B*>(udata))(ctx); }, &body, 0,
      slots);
  if (rc == DUK_EXEC_SUCCESS) {
    if (!nrets) duk_pop(cx->ctx);
    return kDone;
  }
  if (record) engineFailure(cx, -slots);
  return kFailed;
}

// ---- jsval <-> value stack ------------------------------------------------------------------

void* heapOf(jsval v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v & JSVAL_PAYLOAD_MASK)); }

// Turns the engine's own value kinds that jsvals do not carry (buffers, pointers, light
// functions) into objects, in place. May raise an error: only inside protected code.
void normalize(duk_context* ctx, duk_idx_t idx) {
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_BUFFER:
    case DUK_TYPE_POINTER:
    case DUK_TYPE_LIGHTFUNC: duk_to_object(ctx, idx); break;
    default: break;
  }
}

// The jsval of the (normalised) value at `idx`, which stays on the stack and so stays reachable.
jsval toJsval(duk_context* ctx, duk_idx_t idx) {
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_NULL: return JSVAL_NULL;
    case DUK_TYPE_BOOLEAN: return BOOLEAN_TO_JSVAL(duk_get_boolean(ctx, idx));
    case DUK_TYPE_NUMBER: return DOUBLE_TO_JSVAL(duk_get_number(ctx, idx));
    case DUK_TYPE_STRING:
      return JSVAL_MAKE(JSVAL_TAG_STRING, reinterpret_cast<uintptr_t>(duk_get_heapptr(ctx, idx)));
    case DUK_TYPE_OBJECT: return OBJECT_TO_JSVAL(duk_get_heapptr(ctx, idx));
    default: return JSVAL_VOID;
  }
}

// Pushes the value of `v` (never raises an error given one slot of room).
void pushJsval(duk_context* ctx, jsval v) {
  switch (JSVAL_TAG(v)) {
    case JSVAL_TAG_VOID: duk_push_undefined(ctx); return;
    case JSVAL_TAG_BOOLEAN: duk_push_boolean(ctx, JSVAL_TO_BOOLEAN(v)); return;
    case JSVAL_TAG_OBJECT:
    case JSVAL_TAG_STRING:
      if (heapOf(v)) duk_push_heapptr(ctx, heapOf(v));
      else duk_push_null(ctx);
      return;
    default: duk_push_number(ctx, JSVAL_TO_DOUBLE(v)); return;
  }
}

JSObject* objectAt(duk_context* ctx, duk_idx_t idx) {
  return duk_is_object(ctx, idx) ? static_cast<JSObject*>(duk_get_heapptr(ctx, idx)) : nullptr;
}

bool isAscii(const char* s, size_t len) {
  for (size_t i = 0; i < len; i++)
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  return true;
}

// A byte string in the engine's internal form, converted only when it holds bytes >= 0x80.
class InternalText {
 public:
  InternalText(const char* bytes, size_t len) {
    if (!bytes) bytes = "", len = 0;
    if (isAscii(bytes, len)) {
      data_ = bytes;
      size_ = len;
    } else {
      storage_ = bytesToInternal(bytes, len);
      data_ = storage_.data();
      size_ = storage_.size();
    }
  }
  explicit InternalText(const char* bytes) : InternalText(bytes, bytes ? std::strlen(bytes) : 0) {}
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const char* data_;
  size_t size_;
  std::string storage_;
};

// A new string from internal text: its jsval, or JSVAL_VOID when the engine failed.
jsval newString(Context* cx, const char* data, size_t len) {
  if (guarded(cx, 1, [&](duk_context* ctx) -> duk_ret_t {
        duk_push_lstring(ctx, data, len);  // [ str ]
        return 1;
      }) != kDone)
    return JSVAL_VOID;
  return toJsval(cx->ctx, -1);
}

// The value's string form on the stack top: [ ... ] -> [ ... str ] when it had to be made
// (`made`), nothing pushed when `v` already is a string. Its internal text in *s, *len.
bool stringForm(Context* cx, jsval v, const char** s, duk_size_t* len, bool* made) {
  duk_context* ctx = cx->ctx;
  *made = false;
  if (JSVAL_IS_STRING(v)) {
    if (!reserve(cx, 1)) return false;
    duk_push_heapptr(ctx, heapOf(v));
    *s = duk_get_lstring(ctx, -1, len);
    duk_pop(ctx);  // the jsval itself keeps the string alive
    return true;
  }
  if (guarded(cx, 1, [&](duk_context* c) -> duk_ret_t {
        pushJsval(c, v);
        duk_to_string(c, -1);  // [ str ]: ToString may run script code and raise
        return 1;
      }) != kDone)
    return false;
  *s = duk_get_lstring(ctx, -1, len);
  *made = true;
  return true;
}

// A fixed buffer of `size` bytes holding `data`, left on the stack: its address, or null.
void* pushCopy(Context* cx, const void* data, size_t size) {
  void* buf = nullptr;
  if (guarded(cx, 1, [&](duk_context* ctx) -> duk_ret_t {
        buf = duk_push_fixed_buffer(ctx, size);  // [ buf ]
        return 1;
      }) != kDone)
    return nullptr;
  std::memcpy(buf, data, size);
  return buf;
}

// Engine text <-> UTF-16 code units: rk2::internalToChars and rk2::charsToInternal (bytestring.h).

// ---- trampolines --------------------------------------------------------------------------
// Every C++ object of a call lives in the invoke functions, which return before the
// trampoline raises anything, so that the engine's non-local exit crosses no destructor.

// Runs a module's function; a C++ exception leaving it becomes the call's reported error.
template <typename F>
JSBool callCatching(Context* cx, const char* unknown, F f) {
  const char* message;
  std::string what;
  try {
    return f();
  } catch (const std::bad_alloc&) {
    message = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
    message = what.c_str();
  } catch (...) {
    message = unknown;
  }
  cx->pendingError = true;
  cx->pendingException = false;
  cx->pendingMessage = message;
  return JS_FALSE;
}

Outcome invokeNative(Context* cx, NativeEntry entry, duk_idx_t argc, jsval* rval, duk_idx_t* throwIdx) {
  duk_context* ctx = cx->ctx;
  std::vector<jsval> argv(std::max<size_t>(static_cast<size_t>(argc), entry.nargs), JSVAL_VOID);
  for (duk_idx_t i = 0; i < argc; i++) argv[static_cast<size_t>(i)] = toJsval(ctx, i);
  JSObject* obj = objectAt(ctx, argc);  // [ args... this ]
  NativeCall call(cx);
  JSBool ok = callCatching(cx, "native function failed (unknown exception)",
                           [&] { return entry.fn(cx, obj, static_cast<uintN>(argc), argv.data(), rval); });
  return outcomeOf(cx, call.frame(), ok, throwIdx);
}

// Raises the outcome of a call, or pushes its result.
duk_ret_t finishCall(duk_context* ctx, Outcome outcome, jsval rval, duk_idx_t throwIdx) {
  switch (outcome) {
    case kThrowValue: duk_dup(ctx, throwIdx); return duk_throw(ctx);
    case kThrowMessage: return duk_error(ctx, tThrowCode, "%s", tThrowMessage);
    case kResult:
      duk_require_stack(ctx, 1);
      pushJsval(ctx, rval);
      return 1;
    default: return 0;
  }
}

duk_ret_t nativeTrampoline(duk_context* ctx) {
  NativeEntry entry = gNatives[static_cast<size_t>(duk_get_current_magic(ctx))];
  Context* cx = contextOf(ctx);
  if (!cx) return duk_error(ctx, DUK_ERR_ERROR, "native function called from an unknown context");
  duk_idx_t argc = duk_get_top(ctx);
  for (duk_idx_t i = 0; i < argc; i++) normalize(ctx, i);
  duk_push_this(ctx);  // [ args... this ]
  jsval rval = JSVAL_VOID;
  duk_idx_t throwIdx = 0;
  Outcome outcome = invokeNative(cx, entry, argc, &rval, &throwIdx);
  return finishCall(ctx, outcome, rval, throwIdx);
}

// [ obj heapDestruct ]: the class finaliser of the object. The engine runs finalisers on its
// heap thread (the root context's), on whichever native thread triggered the collection and
// inside that thread's request; errors they leave are dropped.
void invokeFinalizer(Context* cx, JSFinalizeOp op, JSObject* obj) {
  NativeCall call(cx);
  try {
    op(cx, obj);
  } catch (...) {
  }
}

duk_ret_t finalizerTrampoline(duk_context* ctx) {
  JSFinalizeOp op = gFinalizers[static_cast<size_t>(duk_get_current_magic(ctx))];
  JSObject* obj = objectAt(ctx, 0);
  Context* cx = contextOf(ctx);
  if (cx) {
    invokeFinalizer(cx, op, obj);
  } else {  // an engine thread of its own: give the finaliser a context record for it
    Context local;
    local.ctx = ctx;
    invokeFinalizer(&local, op, obj);
  }
  duk_push_pointer(ctx, nullptr);  // never finalised twice
  duk_put_prop_string(ctx, 0, RK2_PRIVATE);
  return 0;
}

// [ value? this fn key ]
Outcome invokePropertyOp(Context* cx, JSPropertyOp op, bool setter, jsval* v, duk_idx_t* throwIdx) {
  duk_context* ctx = cx->ctx;
  JSObject* obj = objectAt(ctx, -3);
  jsval id = toJsval(ctx, -1);
  *v = setter ? toJsval(ctx, 0) : JSVAL_VOID;
  NativeCall call(cx);
  JSBool ok = callCatching(cx, "property operation failed (unknown exception)", [&] { return op(cx, obj, id, v); });
  if (!ok && !cx->pendingError && !cx->pendingException) {
    cx->pendingError = true;
    cx->pendingMessage = "property operation failed";
  }
  Outcome outcome = outcomeOf(cx, call.frame(), ok, throwIdx);
  return outcome == kResult && setter ? kNoResult : outcome;
}

duk_ret_t propertyTrampoline(duk_context* ctx, bool setter) {
  JSPropertyOp op = gPropertyOps[static_cast<size_t>(duk_get_current_magic(ctx))];
  Context* cx = contextOf(ctx);
  if (!cx) return duk_error(ctx, DUK_ERR_ERROR, "property operation called from an unknown context");
  if (setter) normalize(ctx, 0);
  duk_push_this(ctx);
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("key"));  // [ value? this fn key ]
  jsval v = JSVAL_VOID;
  duk_idx_t throwIdx = 0;
  Outcome outcome = invokePropertyOp(cx, op, setter, &v, &throwIdx);
  return finishCall(ctx, outcome, v, throwIdx);
}

duk_ret_t getterTrampoline(duk_context* ctx) { return propertyTrampoline(ctx, false); }
duk_ret_t setterTrampoline(duk_context* ctx) { return propertyTrampoline(ctx, true); }

// Pushes a function calling `fn`: [ ... ] -> [ ... fn ].
void pushNativeFunction(duk_context* ctx, JSNative fn, uint8_t nargs, const char* name) {
  duk_int_t magic = registerNative(fn, nargs);
  if (magic < 0) (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "too many native functions");
  duk_push_c_function(ctx, nativeTrampoline, DUK_VARARGS);
  duk_set_magic(ctx, -1, magic);
  duk_push_string(ctx, "name");
  duk_push_string(ctx, name);
  duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_FORCE);
}

// Pushes a getter or setter function for `op` (undefined for NULL); `key` is the property
// name, on the stack at keyIdx.
void pushPropertyOp(duk_context* ctx, JSPropertyOp op, bool setter, duk_idx_t keyIdx) {
  if (!op) {
    duk_push_undefined(ctx);
    return;
  }
  duk_int_t magic = registerPropertyOp(op);
  if (magic < 0) (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "too many property operations");
  duk_push_c_function(ctx, setter ? setterTrampoline : getterTrampoline, setter ? 1 : 0);
  duk_set_magic(ctx, -1, magic);
  duk_dup(ctx, keyIdx);
  duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("key"));
}

duk_uint_t attributeFlags(uintN attrs) {
  duk_uint_t flags = DUK_DEFPROP_FORCE;
  flags |= (attrs & JSPROP_ENUMERATE) ? DUK_DEFPROP_SET_ENUMERABLE : DUK_DEFPROP_CLEAR_ENUMERABLE;
  flags |= (attrs & JSPROP_PERMANENT) ? DUK_DEFPROP_CLEAR_CONFIGURABLE : DUK_DEFPROP_SET_CONFIGURABLE;
  return flags;
}

// Defines a property on the object at `objIdx`; value or accessors from the arguments; the
// name is internal text.
void defineProperty(duk_context* ctx, duk_idx_t objIdx, const char* name, size_t nameLen, jsval value,
                    JSPropertyOp getter, JSPropertyOp setter, uintN attrs) {
  objIdx = duk_normalize_index(ctx, objIdx);
  duk_uint_t flags = attributeFlags(attrs);
  duk_push_lstring(ctx, name, nameLen);  // [ ... key ]
  duk_idx_t keyIdx = duk_get_top_index(ctx);
  if (getter || setter) {
    pushPropertyOp(ctx, getter, false, keyIdx);  // [ ... key getter|undefined ]
    pushPropertyOp(ctx, setter, true, keyIdx);   // [ ... key getter|undefined setter|undefined ]
    if (getter) flags |= DUK_DEFPROP_HAVE_GETTER;
    if (setter) flags |= DUK_DEFPROP_HAVE_SETTER;
    if (!getter) duk_remove(ctx, -2);
    if (!setter) duk_pop(ctx);
  } else {
    pushJsval(ctx, value);  // [ ... key value ]
    flags |= DUK_DEFPROP_HAVE_VALUE;
    flags |= (attrs & JSPROP_READONLY) ? DUK_DEFPROP_CLEAR_WRITABLE : DUK_DEFPROP_SET_WRITABLE;
  }
  duk_def_prop(ctx, objIdx, flags);
}

void defineFunctions(duk_context* ctx, duk_idx_t objIdx, const JSFunctionSpec* fs) {
  objIdx = duk_normalize_index(ctx, objIdx);
  for (; fs && fs->name; fs++) {
    pushNativeFunction(ctx, fs->call, fs->nargs, fs->name);
    duk_put_prop_string(ctx, objIdx, fs->name);
  }
}

void defineProperties(duk_context* ctx, duk_idx_t objIdx, const JSPropertySpec* ps) {
  for (; ps && ps->name; ps++)
    defineProperty(ctx, objIdx, ps->name, std::strlen(ps->name), JSVAL_VOID, ps->getter, ps->setter, ps->flags);
}

// ---- the 36 slots ---------------------------------------------------------------------------

jsval mjsGetProperty(JSContext* cx, JSObject* obj, const char* name) {
  if (!obj || !name) return JSVAL_VOID;
  InternalText key(name);
  if (guarded(cx, 1, [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heapptr(ctx, obj);
        duk_push_lstring(ctx, key.data(), key.size());
        duk_get_prop(ctx, -2);  // [ obj value ]: getters may raise
        normalize(ctx, -1);
        return 1;
      }) != kDone)
    return JSVAL_VOID;
  return toJsval(cx->ctx, -1);
}

const char* mjsGetStringBytes(JSContext* cx, jsval v) {
  const char* s = nullptr;
  duk_size_t len = 0;
  bool made = false;
  if (!stringForm(cx, v, &s, &len, &made)) return "";
  if (isAscii(s, len)) return s;  // the engine's own text is NUL-terminated and stable
  std::string bytes = internalToBytes(s, len);
  auto* buf = static_cast<const char*>(pushCopy(cx, bytes.c_str(), bytes.size() + 1));
  if (!buf) return "";
  if (made) duk_remove(cx->ctx, -2);  // [ ... str buf ] -> [ ... buf ]
  return buf;
}

const jschar* mjsGetStringChars(JSContext* cx, jsval v) {
  static const jschar kEmpty[1] = {0};
  const char* s = nullptr;
  duk_size_t len = 0;
  bool made = false;
  if (!stringForm(cx, v, &s, &len, &made)) return kEmpty;
  std::vector<jschar> chars = internalToChars(s, len);
  auto* buf = static_cast<const jschar*>(pushCopy(cx, chars.data(), chars.size() * sizeof(jschar)));
  if (!buf) return kEmpty;
  if (made) duk_remove(cx->ctx, -2);  // [ ... str buf ] -> [ ... buf ]
  return buf;
}

size_t mjsGetStringLength(JSContext* cx, jsval v) {
  duk_context* ctx = cx->ctx;
  if (JSVAL_IS_STRING(v)) {
    if (!reserve(cx, 1)) return 0;
    duk_push_heapptr(ctx, heapOf(v));
    size_t n = duk_get_length(ctx, -1);
    duk_pop(ctx);
    return n;
  }
  const char* s;
  duk_size_t len;
  bool made;
  if (!stringForm(cx, v, &s, &len, &made)) return 0;
  size_t n = duk_get_length(ctx, -1);
  duk_pop(ctx);
  return n;
}

double mjsGetNumber(JSContext* cx, jsval v) {
  if (JSVAL_IS_NUMBER(v)) return JSVAL_TO_DOUBLE(v);
  if (JSVAL_IS_BOOLEAN(v)) return JSVAL_TO_BOOLEAN(v) ? 1 : 0;
  if (JSVAL_IS_VOID(v)) return NAN;
  if (JSVAL_IS_NULL(v)) return 0;
  if (guarded(cx, 1, [&](duk_context* ctx) -> duk_ret_t {
        pushJsval(ctx, v);
        duk_to_number(ctx, -1);  // [ number ]: valueOf may run script code and raise
        return 1;
      }) != kDone)
    return NAN;
  double d = duk_get_number(cx->ctx, -1);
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

jsval mjsSetStringN(JSContext* cx, const char* bytes, size_t length) {
  InternalText text(bytes ? bytes : "", bytes ? length : 0);
  return newString(cx, text.data(), text.size());
}

jsval mjsSetString(JSContext* cx, const char* bytes, const jschar* chars) {
  if (bytes) return mjsSetStringN(cx, bytes, std::strlen(bytes));
  if (!chars) return newString(cx, "", 0);
  std::string text = charsToInternal(chars);
  return newString(cx, text.data(), text.size());
}

jsval mjsSetNumber(JSContext*, double d) { return DOUBLE_TO_JSVAL(d); }

JSBool mjsEvaluate(JSContext* cx, const char* fileName, const char* source, jsval* rval) {
  if (!cx) cx = rootContext();
  if (rval) *rval = JSVAL_VOID;
  if (!fileName) fileName = "";
  InternalText text(source);
  int rc = 1;
  Guarded g = guarded(
      cx, 1,
      [&](duk_context* ctx) -> duk_ret_t {
        duk_push_lstring(ctx, text.data(), text.size());  // [ source ]
        rc = evaluateTop(cx, fileName);                    // [ result|error ]
        return 1;
      },
      false);
  if (g == kFull) return JS_FALSE;
  duk_context* ctx = cx->ctx;
  if (g == kDone && rc == 0) {
    if (rval) *rval = toJsval(ctx, -1);  // kept on the stack
    return JS_TRUE;
  }
  if (cx->nativeDepth > 0) {  // a native passes the exception on by returning JS_FALSE
    cx->pendingException = true;
    cx->pendingError = false;  // the later failure wins
    cx->pendingIdx = duk_get_top_index(ctx);
  } else {
    reportTop(cx, fileName);
    duk_pop(ctx);
  }
  return JS_FALSE;
}

jsval* mjsEnumerate(JSContext* cx, JSObject* obj) {
  duk_context* ctx = cx->ctx;
  duk_size_t n = 0;
  // The values are collected into an array left on the stack: it keeps them reachable.
  if (obj && guarded(cx, 1, [&](duk_context* c) -> duk_ret_t {
        duk_push_array(c);         // [ list ]
        duk_push_heapptr(c, obj);  // [ list obj ]
        duk_enum(c, -1, 0);        // [ list obj enum ]
        for (duk_uarridx_t i = 0; duk_next(c, -1, 1); i++) {  // [ list obj enum key value ]
          normalize(c, -1);
          duk_put_prop_index(c, -5, i);  // [ list obj enum key ]
          duk_pop(c);
        }
        duk_pop_2(c);  // [ list ]
        return 1;
      }) == kDone)
    n = duk_get_length(ctx, -1);
  auto* out = static_cast<jsval*>(duk_alloc(ctx, (n + 1) * sizeof(jsval)));
  if (!out) return nullptr;
  for (duk_size_t i = 0; i < n; i++) {
    duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(i));  // [ ... list value ]
    out[i] = toJsval(ctx, -1);
    duk_pop(ctx);
  }
  out[n] = JSVAL_VOID;
  return out;
}

JSObject* mjsInitClass(JSContext* cx, const char* name, JSNative constructor, uintN nargs, JSPropertySpec* ps,
                       JSFunctionSpec* fs, JSPropertySpec* staticPs, JSFunctionSpec* staticFs,
                       JSFinalizeOp finalize) {
  if (!name) return nullptr;
  preRegister(ps, fs);
  preRegister(staticPs, staticFs);
  if (constructor) registerNative(constructor, static_cast<uint8_t>(nargs));
  duk_int_t finalizerMagic = finalize ? registerIn(gFinalizers, finalize, [](JSFinalizeOp f) { return f; }) : -1;
  JSObject* proto = nullptr;
  if (guarded(cx, 0, [&](duk_context* ctx) -> duk_ret_t {
        duk_require_stack(ctx, 12);
        duk_push_global_object(ctx);  // [ global ]
        if (constructor) {
          pushNativeFunction(ctx, constructor, static_cast<uint8_t>(nargs), name);
        } else {
          duk_push_c_function(ctx, [](duk_context*) -> duk_ret_t { return 0; }, 0);
        }
        duk_push_object(ctx);  // [ global ctor proto ]
        defineProperties(ctx, -1, ps);
        defineFunctions(ctx, -1, fs);
        if (finalize) {
          if (finalizerMagic < 0) (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "too many finalisers");
          duk_push_c_function(ctx, finalizerTrampoline, 2);
          duk_set_magic(ctx, -1, finalizerMagic);
          duk_set_finalizer(ctx, -2);
        }
        duk_push_string(ctx, "constructor");
        duk_dup(ctx, -3);
        duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_CONFIGURABLE);
        // The module keeps the prototype's address for the rest of the process: so does the
        // heap stash, whatever scripts do to the constructor on the global object.
        duk_push_heap_stash(ctx);  // [ global ctor proto stash ]
        if (!duk_get_prop_string(ctx, -1, RK2_PROTOTYPES)) {  // [ global ctor proto stash list|undefined ]
          duk_pop(ctx);
          duk_push_array(ctx);
          duk_dup_top(ctx);
          duk_put_prop_string(ctx, -3, RK2_PROTOTYPES);
        }
        duk_dup(ctx, -3);  // [ global ctor proto stash list proto ]
        duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(duk_get_length(ctx, -2)));
        duk_pop_2(ctx);  // [ global ctor proto ]
        proto = objectAt(ctx, -1);
        duk_put_prop_string(ctx, -2, "prototype");  // [ global ctor ]
        defineProperties(ctx, -1, staticPs);
        defineFunctions(ctx, -1, staticFs);
        duk_put_prop_string(ctx, -2, name);  // [ global ]
        duk_pop(ctx);
        return 0;
      }) != kDone)
    return nullptr;
  return proto;
}

JSObject* mjsNewObject(JSContext* cx, JSObject* proto) {
  if (guarded(cx, 1, [&](duk_context* ctx) -> duk_ret_t {
        duk_push_object(ctx);  // [ obj ]
        if (proto) {
          duk_push_heapptr(ctx, proto);
          duk_set_prototype(ctx, -2);
        }
        return 1;
      }) != kDone)
    return nullptr;
  return objectAt(cx->ctx, -1);  // kept on the stack
}

jsval mjsSetPointer(JSContext* cx, void* pointer) {
  char text[32];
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
  if (!reserve(cx, 1)) return nullptr;
  duk_push_global_object(cx->ctx);
  JSObject* global = objectAt(cx->ctx, -1);
  duk_pop(cx->ctx);
  return global;  // always reachable
}

void* engineMalloc(JSContext* cx, size_t nbytes) {
  void* p = duk_alloc(cx->ctx, nbytes ? nbytes : 1);
  if (!p) {
    cx->pendingError = true;
    cx->pendingException = false;
    cx->pendingMessage = "out of memory";
  }
  return p;
}

void engineFree(JSContext* cx, void* p) { duk_free(cx->ctx, p); }

JSObject* newArrayObject(JSContext* cx, jsint length, jsval* vector) {
  if (guarded(cx, 1, [&](duk_context* ctx) -> duk_ret_t {
        duk_push_array(ctx);  // [ array ]
        for (jsint i = 0; vector && i < length; i++) {
          pushJsval(ctx, vector[i]);
          duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
        }
        if (!vector && length > 0) {
          duk_push_int(ctx, length);
          duk_put_prop_string(ctx, -2, "length");
        }
        return 1;
      }) != kDone)
    return nullptr;
  return objectAt(cx->ctx, -1);
}

JSBool setElement(JSContext* cx, JSObject* obj, jsint index, jsval* vp) {
  if (!obj || index < 0 || !vp) return JS_FALSE;
  return guarded(cx, 0, [&](duk_context* ctx) -> duk_ret_t {
           duk_push_heapptr(ctx, obj);
           pushJsval(ctx, *vp);
           duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(index));  // setters may raise
           return 0;
         }) == kDone;
}

JSBool getElement(JSContext* cx, JSObject* obj, jsint index, jsval* vp) {
  if (!vp) return JS_FALSE;
  *vp = JSVAL_VOID;
  if (!obj || index < 0) return JS_FALSE;
  if (guarded(cx, 1, [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heapptr(ctx, obj);
        duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(index));  // [ obj value ]
        normalize(ctx, -1);
        return 1;
      }) != kDone)
    return JS_FALSE;
  *vp = toJsval(cx->ctx, -1);
  return JS_TRUE;
}

JSBool getArrayLength(JSContext* cx, JSObject* obj, jsuint* lengthp) {
  if (!obj || !lengthp) return JS_FALSE;
  if (guarded(cx, 1, [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heapptr(ctx, obj);
        duk_push_number(ctx, static_cast<double>(duk_get_length(ctx, -1)));  // [ obj length ]
        return 1;
      }) != kDone)
    return JS_FALSE;
  *lengthp = static_cast<jsuint>(duk_get_number(cx->ctx, -1));
  duk_pop(cx->ctx);
  return JS_TRUE;
}

JSBool jsDefineProperty(JSContext* cx, JSObject* obj, const char* name, jsval value, JSPropertyOp getter,
                        JSPropertyOp setter, uintN attrs) {
  if (!obj || !name) return JS_FALSE;
  if (getter) registerPropertyOp(getter);
  if (setter) registerPropertyOp(setter);
  InternalText key(name);
  return guarded(cx, 0, [&](duk_context* ctx) -> duk_ret_t {
           duk_push_heapptr(ctx, obj);
           defineProperty(ctx, -1, key.data(), key.size(), value, getter, setter, attrs);
           return 0;
         }) == kDone;
}

JSBool jsDefineFunctions(JSContext* cx, JSObject* obj, JSFunctionSpec* fs) {
  if (!obj) return JS_FALSE;
  preRegister(nullptr, fs);
  return guarded(cx, 0, [&](duk_context* ctx) -> duk_ret_t {
           duk_push_heapptr(ctx, obj);
           defineFunctions(ctx, -1, fs);
           return 0;
         }) == kDone;
}

JSBool setPrivate(JSContext* cx, JSObject* obj, void* data) {
  if (!obj) return JS_FALSE;
  return guarded(cx, 0, [&](duk_context* ctx) -> duk_ret_t {
           duk_push_heapptr(ctx, obj);
           duk_push_pointer(ctx, data);
           duk_put_prop_string(ctx, -2, RK2_PRIVATE);
           return 0;
         }) == kDone;
}

// The object's own record: one inherited from a prototype (an object made with
// Object.create(instance)) is not the object's, or a method or finaliser would free another
// object's record.
void* getPrivate(JSContext* cx, JSObject* obj) {
  if (!obj || !reserve(cx, 4)) return nullptr;
  duk_context* ctx = cx->ctx;
  duk_push_heapptr(ctx, obj);
  duk_get_prop_string(ctx, -1, RK2_PRIVATE);  // [ obj record ]: a hidden key runs no script code
  void* p = duk_get_pointer(ctx, -1);
  duk_pop(ctx);
  if (p) {
    duk_get_prototype(ctx, -1);  // [ obj proto ]
    if (duk_is_object(ctx, -1)) {
      duk_get_prop_string(ctx, -1, RK2_PRIVATE);  // [ obj proto inherited ]
      if (duk_get_pointer(ctx, -1) == p) p = nullptr;
      duk_pop(ctx);
    }
    duk_pop(ctx);
  }
  duk_pop(ctx);
  return p;
}

void reportErrorV(JSContext* cx, const char* format, va_list ap) {
  char buf[4096];
  std::vsnprintf(buf, sizeof buf, format ? format : "", ap);
  if (cx && cx->nativeDepth > 0) {
    cx->pendingError = true;
    cx->pendingException = false;  // the later failure wins
    cx->pendingMessage = buf;
    return;
  }
  printReport(buf);  // outside a native: report it now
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

// In the order of mjs.h, one slot per line: slots of the same signature (31, 32, 35) would
// compile in each other's place.
MJavascript gTable = {
    /*  0 */ mjsGetProperty,
    /*  1 */ mjsGetStringBytes,
    /*  2 */ mjsGetStringChars,
    /*  3 */ mjsGetStringLength,
    /*  4 */ mjsGetNumber,
    /*  5 */ mjsGetPropertyNumber,
    /*  6 */ mjsGetPropertyBytes,
    /*  7 */ mjsGetPropertyChars,
    /*  8 */ mjsSetString,
    /*  9 */ mjsSetStringN,
    /* 10 */ mjsSetNumber,
    /* 11 */ mjsEvaluate,
    /* 12 */ mjsEnumerate,
    /* 13 */ mjsInitClass,
    /* 14 */ mjsNewObject,
    /* 15 */ mjsSetPointer,
    /* 16 */ mjsGetPointer,
    /* 17 */ mjsGetPropertyPointer,
    /* 18 */ getGlobalObject,
    /* 19 */ engineMalloc,
    /* 20 */ engineFree,
    /* 21 */ newArrayObject,
    /* 22 */ setElement,
    /* 23 */ getElement,
    /* 24 */ getArrayLength,
    /* 25 */ jsDefineProperty,
    /* 26 */ jsDefineFunctions,
    /* 27 */ setPrivate,
    /* 28 */ getPrivate,
    /* 29 */ jsReportError,
    /* 30 */ mjsNewContext,
    /* 31 */ mjsDestroyContext,
    /* 32 */ mjsBeginRequest,
    /* 33 */ mjsSuspendRequest,
    /* 34 */ mjsResumeRequest,
    /* 35 */ mjsEndRequest,
};

// The helper layer (mjs_util.h) of the host's own natives calls this table.
const bool kHelpersBound = (mjs::bind(&gTable), true);

std::mutex gModulesMutex;  // dlopen itself is thread-safe; this keeps the message order

}  // namespace

MJavascript* mjsTable() { return &gTable; }

JSObject* mjsDefineObject(JSContext* cx, JSObject* parent, const char* name, JSFunctionSpec* fs) {
  preRegister(nullptr, fs);
  JSObject* obj = nullptr;
  if (guarded(cx, 0, [&](duk_context* ctx) -> duk_ret_t {
        duk_push_heapptr(ctx, parent);
        duk_push_object(ctx);  // [ parent obj ]
        defineFunctions(ctx, -1, fs);
        obj = objectAt(ctx, -1);
        duk_put_prop_string(ctx, -2, name);  // [ parent ]
        duk_pop(ctx);
        return 0;
      }) != kDone)
    return nullptr;
  return obj;  // reachable from parent
}

bool loadModule(JSContext* cx, const char* path, std::string* error) {
  // A name without a slash would make the loader search the system's library path; every
  // relative module path is relative to the installation directory (the working directory).
  std::string file = path;
  if (file.find('/') == std::string::npos) file = "./" + file;
  void* handle;
  {
    jsrefcount depth = suspendRequest(cx);  // opening runs the library's constructors
    std::lock_guard<std::mutex> hold(gModulesMutex);
    handle = dlopen(file.c_str(), RTLD_LAZY);
    resumeRequest(cx, depth);
  }
  if (!handle) {
    const char* why = dlerror();
    *error = why ? why : "unknown error";
    return false;
  }
  dlerror();
  auto init = reinterpret_cast<MjsInitModule>(dlsym(handle, "initModule"));
  if (!init) {
    const char* why = dlerror();
    *error = why ? why : "initModule not found";
    return false;  // the library stays loaded, like every library once opened
  }
  init(cx, &gTable);
  return true;
}

jsval mjsValueAt(JSContext* cx, int idx) { return toJsval(cx->ctx, idx); }

JSBool mjsThrowTop(JSContext* cx) {
  cx->pendingException = true;
  cx->pendingError = false;
  cx->pendingIdx = duk_get_top_index(cx->ctx);
  return JS_FALSE;
}

}  // namespace rk2
