/* mjs.h: the native module interface of the rk2 host.
 *
 * A native module is a shared library (bin/m<name>.so) that adds script classes or functions.
 * It includes this header (and its helper layer mjs_util.h) and nothing of the engine: the
 * host hands it, through its entry point, a table of 36 function pointers (struct
 * MJavascript) that is its whole access to the script engine. The table's order and
 * signatures are a binary contract: never reorder it. The host's own built-in classes
 * (File, System, Mutex) are written against the same table and helpers.
 *
 * Writing a module
 * ----------------
 * Write it with the helper layer mjs_util.h (header-only, over this table only): argument
 * checks and conversions, fields of options objects, the request released around blocking
 * work, error reports, result objects, and the class whose objects own a native record.
 * tests/module/skel.cpp is a whole module to copy; tests/module/mtest.cpp uses every slot of
 * the table directly.
 *
 *   #include "mjs.h"
 *   #include "mjs_util.h"
 *   struct Thing { ... };                          // the native record of one object
 *   using ThingClass = mjs::PrivateClass<Thing>;   // record lookup, finaliser, registration
 *   extern "C" { JSObject* classThing; }           // the class's prototype, exported
 *
 *   static JSBool thingOpen(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
 *     mjs::Args a(cx, argc, argv, "Thing.open(<path>)");
 *     if (!a.need(1)) return JS_FALSE;             // 1. "Native function format error: ..."
 *     Thing* t = ThingClass::need(cx, obj, "Thing.open");     // 2. the object's native record
 *     if (!t) return JS_FALSE;                                 //    ("Thing.open: Thing not initialized")
 *     std::string path;                                        // 3. convert arguments
 *     if (!a.path(0, &path)) return mjs::fail(cx, "Thing.open: the path holds a NUL byte");
 *     int err = mjs::unlocked(cx, [&] {                        // 4. blocking work: the request
 *       return thing_open_blocking(t, path.c_str()); });       //    released, no table call
 *     if (err) return mjs::failErrno(cx, "Thing.open", err);   //    inside (except slots 30-35)
 *     *rval = JSVAL_TRUE;                                      // 5. the result
 *     return JS_TRUE;
 *   }
 *   static JSFunctionSpec thingMethods[] = {{"open", thingOpen, 1, 0, 0}, {0, 0, 0, 0, 0}};
 *
 *   extern "C" void initModule(JSContext* cx, MJavascript* table) {
 *     mjs::bind(table);                            // first: the helpers call this table
 *     classThing = ThingClass::init(cx, {"Thing", thingConstruct, 0, thingMethods, NULL});
 *   }
 *
 * Build it as a shared library (-shared -fPIC) that links no engine library; with hidden
 * visibility, mark initModule and the class variable __attribute__((visibility("default"))),
 * and declare the variable inside extern "C" { } so that its symbol is its plain name.
 *
 * Scripts load it with System.loadModule("bin/mthing" + System.dll); the function returns
 * true when the library opened and initModule was called. A relative path is relative to
 * the installation directory (a bare file name too: the system's library path is never
 * searched). Loading the same path again calls initModule again: register everything again
 * and replace the pointers kept (the class variable). initModule has no failure result: a
 * module that cannot set up leaves its class undefined, which the loading script can test.
 *
 * Classes and records
 * -------------------
 * The constructor runs for `new Thing(...)` with `obj` = the new instance; called without
 * `new` it gets obj == NULL (report an error); called on an object (Thing.call(o)) it gets that
 * object, which may hold a record already (mjs::PrivateClass::attach frees the record it
 * replaces). Its *rval is ignored. The prototype that slot
 * 13 returns lives until the process ends, even when a script replaces or deletes the
 * constructor on the global object. Slot 14 with that prototype makes instances too (without
 * running the constructor). A record (slots 27, 28) belongs to one object: an object made
 * with Object.create(instance) inherits the methods but not the record (slot 28 gives NULL),
 * so methods and finalisers must accept NULL. The finaliser runs once per object of the class
 * when it is collected or when the runtime ends, the prototype itself included (no record),
 * on whichever thread the collection happened, inside that thread's request: it must free
 * the record and nothing else (no blocking, no suspending, no script evaluation).
 *
 * Values
 * ------
 * A jsval is 64 bits. Numbers are stored as the double itself; strings, objects, booleans,
 * null and undefined carry a tag in the top 16 bits (NaN space). The macros below test and
 * convert them without calling the host. JSVAL_VOID (undefined) marks "absent" everywhere.
 * JSVAL_NULL is an object value holding a null pointer (JSVAL_IS_OBJECT is true for it).
 *
 * Lifetime: every string or object value the host gives a native (arguments, `obj`, results
 * of the table's functions) stays valid until that native returns. Outside a native call (a
 * module's own thread with its own context), values stay valid until the context's outermost
 * JS_EndRequest. Keep nothing across calls except through script objects (for example a
 * property of a script object) and the exported class prototype (kept for good). Byte and
 * character buffers returned by slots 1, 2, 6 and 7 follow the same rule.
 * Every table call that returns a value or converts one keeps an entry on the context's value
 * stack until the native returns; the engine allows about a million. A native that would make
 * more (one call over a huge data set) gets neutral results from then on and its script an
 * Error ("too many values in one native call"): hand such data over in pieces.
 *
 * Strings are byte strings: one character per byte (codes 0-255). Slot 1 returns those
 * bytes NUL-terminated (use slot 3 for the length when the data may hold NUL bytes); slot 9
 * makes a string from exactly N bytes. Characters above 0xFF (rare: text built by scripts)
 * are reduced to their low 8 bits by slot 1 and kept whole by slot 2 (UTF-16 code units).
 * Property and class names given to the table are byte strings too (NUL-terminated).
 *
 * Errors: inside a native, report with JS_ReportError and return JS_FALSE: the calling script
 * sees a thrown Error with that message. When mjsEvaluate fails inside a native, returning
 * JS_FALSE passes the script's own exception on to the caller unchanged; returning JS_TRUE
 * means the native handled it. Of a report and a failed evaluation, the later one is what
 * the script sees. Outside a native, JS_ReportError and a failed mjsEvaluate print through
 * the host's error reporter. A C++ exception escaping a native becomes an Error with its
 * what() text.
 * Script code that a table call runs can itself throw: a toString or valueOf behind slots
 * 1-7, 16 and 17, a getter behind 0, 5-7, 17 and 23, a setter behind 22. The table call then
 * returns a neutral result ("" or an empty character string, NaN, JSVAL_VOID, NULL,
 * JS_FALSE), the native runs on to its end, and once it returns the calling script gets that
 * exception whatever the native returned (its result would rest on a failed step). Outside
 * a native such an error is printed through the error reporter. The engine never unwinds a
 * native's C++ frames: destructors and locks of the native behave as in any C++ code.
 *
 * Threads and requests: only one native thread runs script code at a time (the request is
 * the engine's lock). Every table call needs the calling context inside a request: natives
 * are called inside one. Around anything that can block (I/O, waiting, sleeping) suspend
 * the request (slot 33) and resume it afterwards (slot 34) with the depth slot 33 returned,
 * and make no other table call in between (mjs::Unlocked and mjs::unlocked do this). A
 * callback that needs the engine while suspended resumes, works, and suspends again before
 * returning (Unlocked::locked). A thread of the module's own that runs script code
 * creates a context (slot 30; NULL when the runtime is gone), brackets each piece
 * of work with slots 32 and 35, and destroys the context (slot 31) when it ends. Slots 32 and
 * 34 wait for the engine: never call them holding a lock of the module that a native may
 * wait for without suspending first. Such a thread hands results to scripts through script
 * objects (for example a property of the global object that a script polls while it sleeps
 * with System.sleep); the process may end while it runs, so it keeps nothing that needs an
 * orderly end outside its context.
 */
#ifndef RK2_MJS_H
#define RK2_MJS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JSContext JSContext; /* a script context: one per thread that runs scripts */
typedef struct JSObject JSObject;   /* a script object */
typedef uint64_t jsval;
typedef int JSBool;
typedef unsigned int uintN;
typedef int intN;
typedef int32_t jsint;
typedef uint32_t jsuint;
typedef int32_t jsrefcount; /* a request depth */
typedef uint16_t jschar;    /* a UTF-16 code unit */

#define JS_TRUE 1
#define JS_FALSE 0

/* A native function: `obj` is the `this` object (the constructor object for static
 * functions, the new instance for a constructor), `argv` holds max(argc, nargs) values
 * (missing ones JSVAL_VOID), `*rval` starts as JSVAL_VOID. */
typedef JSBool (*JSNative)(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval);
/* A property getter or setter: `id` is the property name as a string value, `*vp` the value. */
typedef JSBool (*JSPropertyOp)(JSContext* cx, JSObject* obj, jsval id, jsval* vp);
/* Called when an object of the class is collected (or the runtime ends): free the record
 * (NULL for the prototype and for objects that never got one). */
typedef void (*JSFinalizeOp)(JSContext* cx, JSObject* obj);

typedef struct JSFunctionSpec {
  const char* name; /* NULL ends a table */
  JSNative call;
  uint8_t nargs; /* argv holds at least this many values */
  uint8_t flags; /* unused, 0 */
  uint16_t extra;
} JSFunctionSpec;

typedef struct JSPropertySpec {
  const char* name; /* NULL ends a table */
  int8_t tinyid;
  uint8_t flags;       /* JSPROP_* */
  JSPropertyOp getter; /* NULL: a plain data property, initially undefined */
  JSPropertyOp setter; /* NULL with a getter: read-only */
} JSPropertySpec;

/* Attributes of JS_DefineProperty and JSPropertySpec. */
#define JSPROP_ENUMERATE 0x01
#define JSPROP_READONLY 0x02
#define JSPROP_PERMANENT 0x04

/* ---- value encoding ---------------------------------------------------------------------- */
#define JSVAL_TAG_SHIFT 48
#define JSVAL_PAYLOAD_MASK 0x0000FFFFFFFFFFFFULL
#define JSVAL_TAG_OBJECT 0xFFFAULL
#define JSVAL_TAG_STRING 0xFFFBULL
#define JSVAL_TAG_BOOLEAN 0xFFFCULL
#define JSVAL_TAG_VOID 0xFFFDULL
#define JSVAL_TAG(v) ((uint64_t)(v) >> JSVAL_TAG_SHIFT)
#define JSVAL_MAKE(tag, payload) (((uint64_t)(tag) << JSVAL_TAG_SHIFT) | ((uint64_t)(payload)&JSVAL_PAYLOAD_MASK))

#define JSVAL_VOID JSVAL_MAKE(JSVAL_TAG_VOID, 0)
#define JSVAL_NULL JSVAL_MAKE(JSVAL_TAG_OBJECT, 0)
#define JSVAL_TRUE JSVAL_MAKE(JSVAL_TAG_BOOLEAN, 1)
#define JSVAL_FALSE JSVAL_MAKE(JSVAL_TAG_BOOLEAN, 0)

#define JSVAL_IS_VOID(v) ((v) == JSVAL_VOID)
#define JSVAL_IS_NULL(v) ((v) == JSVAL_NULL)
#define JSVAL_IS_OBJECT(v) (JSVAL_TAG(v) == JSVAL_TAG_OBJECT)
#define JSVAL_IS_STRING(v) (JSVAL_TAG(v) == JSVAL_TAG_STRING)
#define JSVAL_IS_BOOLEAN(v) (JSVAL_TAG(v) == JSVAL_TAG_BOOLEAN)
#define JSVAL_IS_NUMBER(v) (JSVAL_TAG(v) < 0xFFF9ULL)
#define JSVAL_IS_PRIMITIVE(v) (!JSVAL_IS_OBJECT(v) || JSVAL_IS_NULL(v))

#define JSVAL_TO_OBJECT(v) ((JSObject*)(uintptr_t)((v)&JSVAL_PAYLOAD_MASK))
#define OBJECT_TO_JSVAL(o) ((jsval)JSVAL_MAKE(JSVAL_TAG_OBJECT, (uintptr_t)(o)))
#define JSVAL_TO_BOOLEAN(v) ((JSBool)((v)&1))
#define BOOLEAN_TO_JSVAL(b) ((jsval)JSVAL_MAKE(JSVAL_TAG_BOOLEAN, (b) ? 1 : 0))
/* Numbers: use mjsSetNumber / mjsGetNumber, or these for doubles you already hold. */
static inline jsval DOUBLE_TO_JSVAL(double d) {
  jsval v;
  if (d != d) return 0x7FF8000000000000ULL; /* one NaN for all */
  __builtin_memcpy(&v, &d, sizeof v);
  return v;
}
static inline double JSVAL_TO_DOUBLE(jsval v) {
  double d;
  __builtin_memcpy(&d, &v, sizeof d);
  return d;
}
#define INT_TO_JSVAL(i) DOUBLE_TO_JSVAL((double)(i))

/* ---- the table --------------------------------------------------------------------------- */
typedef struct MJavascript {
  /*  0 */ jsval (*mjsGetProperty)(JSContext* cx, JSObject* obj, const char* name);
  /*  1 */ const char* (*mjsGetStringBytes)(JSContext* cx, jsval v);
  /*  2 */ const jschar* (*mjsGetStringChars)(JSContext* cx, jsval v);
  /*  3 */ size_t (*mjsGetStringLength)(JSContext* cx, jsval v);
  /*  4 */ double (*mjsGetNumber)(JSContext* cx, jsval v);
  /*  5 */ double (*mjsGetPropertyNumber)(JSContext* cx, JSObject* obj, const char* name, double def);
  /*  6 */ const char* (*mjsGetPropertyBytes)(JSContext* cx, JSObject* obj, const char* name, const char* def);
  /*  7 */ const jschar* (*mjsGetPropertyChars)(JSContext* cx, JSObject* obj, const char* name, const jschar* def);
  /*  8 */ jsval (*mjsSetString)(JSContext* cx, const char* bytes, const jschar* chars);
  /*  9 */ jsval (*mjsSetStringN)(JSContext* cx, const char* bytes, size_t length);
  /* 10 */ jsval (*mjsSetNumber)(JSContext* cx, double d);
  /* 11 */ JSBool (*mjsEvaluate)(JSContext* cx, const char* fileName, const char* source, jsval* rval);
  /* 12 */ jsval* (*mjsEnumerate)(JSContext* cx, JSObject* obj);
  /* 13 */ JSObject* (*mjsInitClass)(JSContext* cx, const char* name, JSNative constructor, uintN nargs,
                                     JSPropertySpec* ps, JSFunctionSpec* fs, JSPropertySpec* static_ps,
                                     JSFunctionSpec* static_fs, JSFinalizeOp finalize);
  /* 14 */ JSObject* (*mjsNewObject)(JSContext* cx, JSObject* proto);
  /* 15 */ jsval (*mjsSetPointer)(JSContext* cx, void* pointer);
  /* 16 */ void* (*mjsGetPointer)(JSContext* cx, jsval v);
  /* 17 */ void* (*mjsGetPropertyPointer)(JSContext* cx, JSObject* obj, const char* name, void* def);
  /* 18 */ JSObject* (*JS_GetGlobalObject)(JSContext* cx);
  /* 19 */ void* (*JS_malloc)(JSContext* cx, size_t nbytes);
  /* 20 */ void (*JS_free)(JSContext* cx, void* p);
  /* 21 */ JSObject* (*JS_NewArrayObject)(JSContext* cx, jsint length, jsval* vector);
  /* 22 */ JSBool (*JS_SetElement)(JSContext* cx, JSObject* obj, jsint index, jsval* vp);
  /* 23 */ JSBool (*JS_GetElement)(JSContext* cx, JSObject* obj, jsint index, jsval* vp);
  /* 24 */ JSBool (*JS_GetArrayLength)(JSContext* cx, JSObject* obj, jsuint* lengthp);
  /* 25 */ JSBool (*JS_DefineProperty)(JSContext* cx, JSObject* obj, const char* name, jsval value,
                                       JSPropertyOp getter, JSPropertyOp setter, uintN attrs);
  /* 26 */ JSBool (*JS_DefineFunctions)(JSContext* cx, JSObject* obj, JSFunctionSpec* fs);
  /* 27 */ JSBool (*JS_SetPrivate)(JSContext* cx, JSObject* obj, void* data);
  /* 28 */ void* (*JS_GetPrivate)(JSContext* cx, JSObject* obj);
  /* 29 */ void (*JS_ReportError)(JSContext* cx, const char* format, ...);
  /* 30 */ JSContext* (*newContext)(void);
  /* 31 */ void (*destroyContext)(JSContext* cx);
  /* 32 */ void (*JS_BeginRequest)(JSContext* cx);
  /* 33 */ jsrefcount (*JS_SuspendRequest)(JSContext* cx);
  /* 34 */ void (*JS_ResumeRequest)(JSContext* cx, jsrefcount depth);
  /* 35 */ void (*JS_EndRequest)(JSContext* cx);
} MJavascript;

/* What each slot does:
 *  0  the property's value (JSVAL_VOID when absent), own or inherited
 *  1  the value converted to a string, as NUL-terminated bytes
 *  2  the value converted to a string, as NUL-terminated UTF-16 code units
 *  3  the length in characters of the value's string form
 *  4  the value converted to a number
 *  5  the property as a number, or `def` when it is undefined (null gives 0)
 *  6  the property's string bytes, or `def` when it is undefined
 *  7  the property's characters, or `def` when it is undefined
 *  8  a string from NUL-terminated `bytes` when not NULL, else from NUL-terminated `chars`
 *     (both NULL: the empty string)
 *  9  a string of exactly `length` bytes, NUL bytes included
 * 10  a number
 * 11  evaluates `source` against the global object, `fileName` naming it in error reports,
 *     line numbers from 1; cx NULL means the root context; stores the completion value
 * 12  the values (not the names) of the object's own and inherited enumerable properties in
 *     enumeration order (that of a for-in loop), then one JSVAL_VOID; release the array with
 *     slot 20. A property holding undefined reads as the terminator, so the list seems to end
 *     there. NULL only when memory runs out.
 * 13  registers class `name` on the global object: the constructor (called for `new name(...)`
 *     with `obj` = the new instance), instance properties and functions on the prototype,
 *     static ones on the constructor, the finaliser; returns the prototype
 * 14  a new object: plain with proto NULL, else of the prototype's class (its finaliser
 *     included)
 * 15  a string holding the pointer as "%p" prints it, "0x0" for NULL
 * 16  the value's string parsed as an unsigned number (0x prefix: hexadecimal)
 * 17  the property parsed as by slot 16, or `def` when it is undefined
 * 18  the global object
 * 19, 20  memory from and back to the engine's allocator (counted against its heap limit)
 * 21  a new array of `length` values from `vector` (NULL: `length` empty slots)
 * 22, 23  set or read array element `index`
 * 24  the length of an array
 * 25  defines a property; attrs JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT
 *     (modules use 3: enumerable and read-only)
 * 26  defines the functions of a table on an object
 * 27, 28  store and read the object's own native record (NULL when it has none)
 * 29  reports an error, printf style (see Errors above)
 * 30, 31  create and destroy a context sharing the runtime and the global object
 * 32  enters a request (nested calls on the same context only count)
 * 33  suspends the context's request before a blocking call; returns the depth
 * 34  resumes it with the depth slot 33 returned
 * 35  leaves a request
 */

/* The module's entry point, looked up by name after the library is opened. */
typedef void (*MjsInitModule)(JSContext* cx, MJavascript* table);

#ifdef __cplusplus
}
#endif

#endif /* RK2_MJS_H */
