// uneval.cpp: the global uneval() and the toSource() methods of the standard prototypes,
// registered as module-table natives (mjs.h) over the engine's literal writer
// (engine/uneval_writer.h).
#include "uneval.h"

#include <cstdint>
#include <string>

#include "mjs_host.h"
#include "runtime.h"

namespace rk2 {

namespace {

using Kind = UnevalForm;

// Hands the text of the value at `idx` (a normalised index) to the calling script, or the
// error the walk raised, which the trampoline passes on unchanged (as it does for a failed
// evaluation inside a native). Either stays on the stack until the native returns.
JSBool finish(JSContext* cx, duk_idx_t idx, Kind kind, jsval* rval) {
  duk_context* ctx = cx->ctx;
  bool ok;
  {
    std::string text;
    ok = unevalWrite(ctx, idx, kind, &text) && pushUnevalText(ctx, text);  // [ ... text|error ]
  }
  if (!ok) {
    cx->pendingException = true;
    cx->pendingError = false;  // the later failure wins
    cx->pendingIdx = duk_get_top_index(ctx);
    return JS_FALSE;
  }
  // A string jsval carries the engine's heap pointer of the string (mjs.h value encoding).
  *rval = JSVAL_MAKE(JSVAL_TAG_STRING, reinterpret_cast<uintptr_t>(duk_get_heapptr(ctx, -1)));
  return JS_TRUE;
}

// uneval(v). A native's arguments are at the bottom of its call's stack: [ args... this ].
JSBool unevalNative(JSContext* cx, JSObject*, uintN argc, jsval*, jsval* rval) {
  if (argc > 0) return finish(cx, 0, kAuto, rval);
  duk_push_undefined(cx->ctx);  // [ this undefined ]
  return finish(cx, duk_get_top_index(cx->ctx), kAuto, rval);
}

// x.toSource() for the prototype of kind K; `this` as it is, primitives included.
template <Kind K>
JSBool toSourceNative(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  duk_push_this(cx->ctx);  // [ ... this ]
  return finish(cx, duk_get_top_index(cx->ctx), K, rval);
}

const struct {
  const char* ctor;
  JSNative fn;
  Kind kind;
} kPrototypes[] = {
    {"Object", toSourceNative<kObject>, kObject},       {"Array", toSourceNative<kArray>, kArray},
    {"String", toSourceNative<kString>, kString},       {"Number", toSourceNative<kNumber>, kNumber},
    {"Boolean", toSourceNative<kBoolean>, kBoolean},    {"Date", toSourceNative<kDate>, kDate},
    {"RegExp", toSourceNative<kRegExp>, kRegExp},       {"Function", toSourceNative<kFunction>, kFunction},
    {"Error", toSourceNative<kError>, kError},
};

// A table function named `name` calling `fn`, made on a holder object of its own.
jsval makeFunction(JSContext* cx, const char* name, JSNative fn, uint8_t nargs) {
  MJavascript* js = mjsTable();
  JSObject* holder = js->mjsNewObject(cx, nullptr);
  JSFunctionSpec spec[] = {{name, fn, nargs, 0, 0}, {nullptr, nullptr, 0, 0, 0}};
  js->JS_DefineFunctions(cx, holder, spec);
  return js->mjsGetProperty(cx, holder, name);
}

// Defines obj[name] = fn as a method: writable, configurable, not enumerable.
void defineMethod(JSContext* cx, JSObject* obj, const char* name, jsval fn) {
  mjsTable()->JS_DefineProperty(cx, obj, name, fn, nullptr, nullptr, 0);
}

}  // namespace

void registerUneval(duk_context* ctx) {
  Context* cx = contextOf(ctx);
  if (!cx) (void)duk_error(ctx, DUK_ERR_ERROR, "registerUneval: not a context of the runtime");
  MJavascript* js = mjsTable();
  duk_idx_t top = duk_get_top(ctx);
  JSObject* global = js->JS_GetGlobalObject(cx);
  defineMethod(cx, global, "uneval", makeFunction(cx, "uneval", unevalNative, 1));
  for (const auto& p : kPrototypes) {
    JSObject* ctor = JSVAL_TO_OBJECT(js->mjsGetProperty(cx, global, p.ctor));
    JSObject* proto = JSVAL_TO_OBJECT(js->mjsGetProperty(cx, ctor, "prototype"));
    jsval fn = makeFunction(cx, "toSource", p.fn, 0);
    duk_push_heapptr(ctx, JSVAL_TO_OBJECT(fn));  // [ ... fn ]: mark it as ours, with its form
    duk_push_int(ctx, p.kind);
    duk_put_prop_string(ctx, -2, kUnevalFormKey);
    duk_pop(ctx);
    defineMethod(cx, proto, "toSource", fn);
  }
  duk_set_top(ctx, top);  // what the table calls left on the stack; the definitions keep it
}

}  // namespace rk2
