// mjs_util.h: the helper layer of natives, over the module table (mjs.h) and nothing else:
// argument checks and conversions (Args), fields of options objects (Options), the request
// released around blocking work (Unlocked, unlocked), error reports (fail, failErrno), result
// objects (record) and classes whose objects own a native record (PrivateClass).
// Header-only, so that a module includes it beside mjs.h; the host's built-ins (System, File,
// Mutex) use the same helpers. tests/module/skel.cpp shows them in a whole module.
//
// The table: a module calls mjs::bind(table) in its initModule before anything else and
// reaches the table through mjs::table() from then on (it keeps no pointer of its own); the
// host binds its own table when it starts (mjs.cpp). Each program image (the host, every
// module library, built with hidden symbols) has its own binding.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "mjs.h"

namespace mjs {

// ---- the table ------------------------------------------------------------------------------
inline MJavascript* gTable = nullptr;
inline void bind(MJavascript* table) { gTable = table; }
inline MJavascript* table() { return gTable; }

// ---- errors ---------------------------------------------------------------------------------

// Reports a printf-style message as the native's error and returns JS_FALSE, for
// `return mjs::fail(cx, "...", ...);`. The script sees an Error with that message.
inline JSBool fail(JSContext* cx, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline JSBool fail(JSContext* cx, const char* format, ...) {
  char small[256];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) < sizeof small) {
    gTable->JS_ReportError(cx, "%s", small);
    return JS_FALSE;
  }
  std::string text(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, format);
  std::vsnprintf(&text[0], text.size(), format, ap);
  va_end(ap);
  gTable->JS_ReportError(cx, "%s", text.c_str());
  return JS_FALSE;
}

// The system's text for an error number (strerror_r in either of its two C library forms).
inline const char* errorText(int rc, const char* buf, int err) {
  if (rc == 0) return buf;
  static thread_local char unknown[48];
  std::snprintf(unknown, sizeof unknown, "Unknown error %d", err);
  return unknown;
}
inline const char* errorText(const char* text, const char*, int) { return text; }

// Reports "<what>: <the system's text for err>" and returns JS_FALSE; pass errno as it was
// right after the failed call.
inline JSBool failErrno(JSContext* cx, const char* what, int err) {
  char buf[128];
  return fail(cx, "%s: %s", what, errorText(strerror_r(err, buf, sizeof buf), buf, err));
}

// ---- arguments ------------------------------------------------------------------------------

// The arguments of one native call, with the usage text its format errors show.
//   mjs::Args a(cx, argc, argv, "Thing.open(<path>, [mode])");
//   if (!a.need(1)) return JS_FALSE;
// Index i past argc reads as undefined. Conversions may run script code (a toString); each
// converts the value once, so take an argument once and keep the result.
//
// The byte rule: a string gives all its bytes, NUL bytes included; any other value is
// converted to its string form once and taken up to its first NUL byte (the table can tell
// the length of a converted value only by converting it a second time, which could run a
// toString again and answer differently).
class Args {
 public:
  Args(JSContext* cx, uintN argc, jsval* argv, const char* usage = "")
      : cx_(cx), argv_(argv), argc_(argc), usage_(usage) {}

  // False, with the error "Native function format error: <usage>", when fewer than n came.
  bool need(uintN n) const { return argc_ >= n || usageError(); }

  // Reports "Native function format error: <usage>" (arguments missing or of the wrong kind);
  // returns JS_FALSE.
  JSBool usageError() const {
    gTable->JS_ReportError(cx_, "Native function format error: %s", usage_);
    return JS_FALSE;
  }

  JSContext* context() const { return cx_; }
  uintN count() const { return argc_; }
  jsval value(uintN i) const { return i < argc_ ? argv_[i] : JSVAL_VOID; }
  // Present and not undefined.
  bool has(uintN i) const { return i < argc_ && !JSVAL_IS_VOID(argv_[i]); }
  // Argument i when it is an object (not null), else NULL:
  //   JSObject* setup = a.object(0);
  //   if (!setup) return a.usageError();
  JSObject* object(uintN i) const { return JSVAL_IS_PRIMITIVE(value(i)) ? nullptr : JSVAL_TO_OBJECT(value(i)); }

  // The bytes of argument i by the byte rule, NUL-terminated at data()[size()], valid until
  // the native returns (no copy).
  std::string_view view(uintN i) const { return bytesOf(cx_, value(i)); }
  // The same bytes as a copy, for use after the native returns or with the request released.
  std::string bytes(uintN i) const { return std::string(view(i)); }

  // A path or name handed to the system: false (out untouched) when the bytes hold a NUL,
  // because the system would see only the part before it, another file.
  bool path(uintN i, std::string* out) const {
    std::string_view s = view(i);
    if (s.find('\0') != std::string_view::npos) return false;
    out->assign(s.data(), s.size());
    return true;
  }

  // The number of argument i, `def` when it is absent or undefined (NaN stays NaN).
  double number(uintN i, double def) const { return has(i) ? gTable->mjsGetNumber(cx_, argv_[i]) : def; }

  // A flag given as a number: `def` when absent or undefined, else true when the number is
  // non-zero (true gives 1; NaN, as of a word, counts as zero).
  bool flag(uintN i, bool def) const {
    if (!has(i)) return def;
    double d = gTable->mjsGetNumber(cx_, argv_[i]);
    return d == d && d != 0;
  }

  // The bytes of any value by the byte rule (see above).
  static std::string_view bytesOf(JSContext* cx, jsval v) {
    if (JSVAL_IS_VOID(v)) return "undefined";  // its string form, without a table call
    const char* s = gTable->mjsGetStringBytes(cx, v);
    if (!s) return std::string_view();
    return std::string_view(s, JSVAL_IS_STRING(v) ? gTable->mjsGetStringLength(cx, v) : std::strlen(s));
  }

 private:
  JSContext* cx_;
  jsval* argv_;
  uintN argc_;
  const char* usage_;
};

// ---- options objects ------------------------------------------------------------------------

// The fields of an options object (an argument such as a setup {port, baudRate} or a request
// {length, timeout}), own or inherited, by the byte rule of Args; a field holding undefined is
// absent. Reading a field may run script code (a getter, a toString): read each one once.
//   mjs::Options setup(cx, a.object(0));
//   std::string port(setup.view("port", "/dev/ttyS0"));
//   double rate = setup.number("baudRate", 2400);
class Options {
 public:
  Options(JSContext* cx, JSObject* obj) : cx_(cx), obj_(obj) {}

  JSObject* object() const { return obj_; }
  // The field's value (undefined when absent).
  jsval value(const char* key) const { return gTable->mjsGetProperty(cx_, obj_, key); }
  // The field's bytes (absent: "undefined", the string form of its value), valid until the
  // native returns.
  std::string_view view(const char* key) const { return Args::bytesOf(cx_, value(key)); }
  // The same, or `absent` when the field is absent.
  std::string_view view(const char* key, std::string_view absent) const {
    jsval v = value(key);
    return JSVAL_IS_VOID(v) ? absent : Args::bytesOf(cx_, v);
  }
  // A copy of the field's bytes in *out; false (out untouched) when the field is absent or null.
  bool bytes(const char* key, std::string* out) const {
    jsval v = value(key);
    if (JSVAL_IS_VOID(v) || JSVAL_IS_NULL(v)) return false;
    out->assign(Args::bytesOf(cx_, v));
    return true;
  }
  // The field's number, `def` when it is absent (null gives 0, NaN stays NaN).
  double number(const char* key, double def) const { return gTable->mjsGetPropertyNumber(cx_, obj_, key, def); }

 private:
  JSContext* cx_;
  JSObject* obj_;
};

// ---- blocking work --------------------------------------------------------------------------

// The calling context's request released for the lifetime of the object (around I/O, waits,
// sleeps), taken back when it ends, also by an exception. Nothing in the scope may call the
// table: work on copies made before and make results after.
class Unlocked {
 public:
  explicit Unlocked(JSContext* cx) : cx_(cx), depth_(gTable->JS_SuspendRequest(cx)) {}
  ~Unlocked() { gTable->JS_ResumeRequest(cx_, depth_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

  // The request depth released (what slot 33 returned).
  jsrefcount depth() const { return depth_; }

  // For a callback inside the scope that needs the engine: takes the request back, runs
  // `work` (which may call the table), and releases the request again, also by an exception.
  template <class F>
  auto locked(F&& work) -> decltype(work()) {
    struct Again {
      Unlocked* scope;
      ~Again() { scope->depth_ = gTable->JS_SuspendRequest(scope->cx_); }
    };
    gTable->JS_ResumeRequest(cx_, depth_);
    Again again{this};
    return std::forward<F>(work)();
  }

 private:
  JSContext* cx_;
  jsrefcount depth_;
};

// Runs `work` with the request released and returns its result: copy the arguments in (the
// lambda captures), work, copy the result out; no table call inside.
//   int rc = mjs::unlocked(cx, [&] { return ::fsync(fd); });
template <class F>
auto unlocked(JSContext* cx, F&& work) -> decltype(work()) {
  Unlocked scope(cx);
  return std::forward<F>(work)();
}

// ---- results --------------------------------------------------------------------------------

inline jsval numberValue(JSContext* cx, double d) { return gTable->mjsSetNumber(cx, d); }
// A string of exactly these bytes, NUL bytes included.
inline jsval bytesValue(JSContext* cx, std::string_view s) { return gTable->mjsSetStringN(cx, s.data(), s.size()); }

// A new plain object with these properties in this order (enumeration follows it), each
// defined with `attrs`; NULL when the engine could not make it.
//   *rval = OBJECT_TO_JSVAL(mjs::record(cx, {{"size", mjs::numberValue(cx, n)}, {"name", v}}));
inline JSObject* record(JSContext* cx, std::initializer_list<std::pair<const char*, jsval>> fields,
                        uintN attrs = JSPROP_ENUMERATE) {
  JSObject* o = gTable->mjsNewObject(cx, nullptr);
  if (!o) return nullptr;
  for (const auto& f : fields) gTable->JS_DefineProperty(cx, o, f.first, f.second, nullptr, nullptr, attrs);
  return o;
}

// ---- native-backed classes ------------------------------------------------------------------

// What registers a class (slot 13): the name of its constructor on the global object, which is
// also the class's name in the standard error of PrivateClass::need; the constructor and the
// count of arguments it always gets; the instance methods (on the prototype) and the class
// functions (on the constructor, NULL for none), each table ending with a NULL name.
struct ClassSpec {
  const char* name;
  JSNative constructor;
  uintN nargs;
  JSFunctionSpec* methods;
  JSFunctionSpec* statics;
};

// A script class whose objects each own one native record of type Record (a C++ object the
// module defines), from the constructor until the object is collected or the runtime ends:
//   using SerialClass = mjs::PrivateClass<Record>;
//   constructor   auto record = std::make_unique<Record>();
//                 if (!SerialClass::attach(cx, obj, record)) return mjs::fail(cx, "...");
//   method        Record* record = SerialClass::need(cx, obj, "Serial.read");
//                 if (!record) return JS_FALSE;   // "Serial.read: Serial not initialized"
//   initModule    classSerial = SerialClass::init(cx, {"Serial", serialConstruct, 0, methods, nullptr});
// The record is the object's own (slot 28): an object made with Object.create(instance), or
// another object a method is called on, has none. Record's destructor must not call the
// table: it runs inside the finaliser, or with the request released (attach).
template <class Record>
class PrivateClass {
 public:
  // Registers the class with `finalize` as its finaliser; returns the prototype (NULL when the
  // engine failed), for the module's exported class variable.
  static JSObject* init(JSContext* cx, const ClassSpec& spec) {
    name_ = spec.name;
    return gTable->mjsInitClass(cx, spec.name, spec.constructor, spec.nargs, nullptr, spec.methods, nullptr,
                                spec.statics, finalize);
  }

  // The record of `obj` (the `this` of a native), NULL when it has none or obj is NULL.
  static Record* of(JSContext* cx, JSObject* obj) {
    return obj ? static_cast<Record*>(gTable->JS_GetPrivate(cx, obj)) : nullptr;
  }

  // The record of `obj`, or NULL with the standard error "<method>: <class> not initialized"
  // reported.
  static Record* need(JSContext* cx, JSObject* obj, const char* method) {
    Record* record = of(cx, obj);
    if (!record) fail(cx, "%s: %s not initialized", method, name_);
    return record;
  }

  // Hands `record` to `obj`, which owns it from then on (the finaliser frees it). A record the
  // object had already (its constructor run again on it, through call) is freed, with the
  // request released, since its destructor may close a device. False, with `record` still the
  // caller's and the object's record unchanged, when the engine could not store it.
  static bool attach(JSContext* cx, JSObject* obj, std::unique_ptr<Record>& record) {
    std::unique_ptr<Record> previous(of(cx, obj));
    if (!gTable->JS_SetPrivate(cx, obj, record.get())) {
      previous.release();  // still the object's
      return false;
    }
    record.release();
    if (previous) unlocked(cx, [&] { previous.reset(); });
    return true;
  }

  // Takes the record away from `obj` (which has none afterwards): the caller owns it. NULL when
  // the object has none.
  static std::unique_ptr<Record> detach(JSContext* cx, JSObject* obj) {
    std::unique_ptr<Record> record(of(cx, obj));
    if (record && !gTable->JS_SetPrivate(cx, obj, nullptr)) record.release();  // still the object's
    return record;
  }

  // The class finaliser: frees the object's record (the prototype has none).
  static void finalize(JSContext* cx, JSObject* obj) {
    std::unique_ptr<Record> record(of(cx, obj));
    if (record) gTable->JS_SetPrivate(cx, obj, nullptr);
  }

 private:
  static inline const char* name_ = "";  // the class's name, set by init
};

}  // namespace mjs
