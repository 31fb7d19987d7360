// mtest.cpp: the test module, loaded by the module tests as bin/mtest.so. It is written the way
// a product module is (it includes mjs.h and its helper layer mjs_util.h only, and links no
// engine symbol) and uses every slot of the table at least once, each in a way a script test
// can observe: the class TestThing (record, finaliser, instance and static functions and
// properties) and the object MTest (conversions, arrays, errors, evaluation, blocking calls
// and a native thread of its own).
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mjs.h"
#include "mjs_util.h"

namespace {

MJavascript* js = nullptr;  // the host's table, kept from initModule

std::atomic<int> gLoads{0};       // initModule calls
std::atomic<int> gCreated{0};     // TestThing records made
std::atomic<int> gFinalized{0};   // TestThing records freed by the finaliser
std::atomic<int> gLiveGuards{0};  // LiveGuard objects alive (see MTest.convertGuarded)

// ---- helpers ------------------------------------------------------------------------------

// The value's string as bytes, by the helper layer's byte rule (mjs_util.h).
std::string bytesOf(JSContext* cx, jsval v) { return std::string(mjs::Args::bytesOf(cx, v)); }

JSObject* objectArg(JSContext* cx, jsval v, const char* usage) {
  if (JSVAL_IS_OBJECT(v) && !JSVAL_IS_NULL(v)) return JSVAL_TO_OBJECT(v);
  js->JS_ReportError(cx, "%s: the argument must be an object", usage);
  return nullptr;
}

// A new array of numbers, built from a vector of values (slot 21).
jsval numberArray(JSContext* cx, const std::vector<double>& numbers) {
  std::vector<jsval> values;
  values.reserve(numbers.size());
  for (double d : numbers) values.push_back(js->mjsSetNumber(cx, d));
  return OBJECT_TO_JSVAL(js->JS_NewArrayObject(cx, static_cast<jsint>(values.size()), values.data()));
}

// The numbers of a script array (slots 24, 23, 4).
bool numbersOf(JSContext* cx, JSObject* array, std::vector<double>* out) {
  jsuint length = 0;
  if (!js->JS_GetArrayLength(cx, array, &length)) return false;
  for (jsuint i = 0; i < length; i++) {
    jsval v = JSVAL_VOID;
    if (!js->JS_GetElement(cx, array, static_cast<jsint>(i), &v)) return false;
    out->push_back(js->mjsGetNumber(cx, v));
  }
  return true;
}

// ---- the class TestThing ----------------------------------------------------------------------

struct Thing {
  std::string name;
  double value = 0;
};

JSObject* prototypeTestThing = nullptr;

Thing* recordOf(JSContext* cx, JSObject* obj) { return static_cast<Thing*>(js->JS_GetPrivate(cx, obj)); }

// Gives `obj` the record (replacing any earlier one) and its read-only, enumerable name.
bool attachRecord(JSContext* cx, JSObject* obj, std::unique_ptr<Thing> thing) {
  std::unique_ptr<Thing> old(recordOf(cx, obj));
  jsval name = js->mjsSetStringN(cx, thing->name.data(), thing->name.size());
  if (!js->JS_SetPrivate(cx, obj, thing.get())) {
    old.release();  // still owned by the object
    js->JS_ReportError(cx, "TestThing: cannot store the record");
    return false;
  }
  thing.release();
  gCreated++;
  return js->JS_DefineProperty(cx, obj, "name", name, nullptr, nullptr, JSPROP_ENUMERATE | JSPROP_READONLY);
}

JSBool thingConstruct(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval*) {
  if (!mjs::Args(cx, argc, argv, "new TestThing(<name>[, <value>])").need(1)) return JS_FALSE;
  if (!obj) {
    js->JS_ReportError(cx, "TestThing: call it with new");
    return JS_FALSE;
  }
  auto thing = std::make_unique<Thing>();
  thing->name = bytesOf(cx, argv[0]);
  if (argc > 1) thing->value = js->mjsGetNumber(cx, argv[1]);
  return attachRecord(cx, obj, std::move(thing));
}

void thingFinalize(JSContext* cx, JSObject* obj) {
  std::unique_ptr<Thing> thing(recordOf(cx, obj));
  if (!thing) return;  // the prototype, or a released object
  js->JS_SetPrivate(cx, obj, nullptr);
  gFinalized++;
}

Thing* requireRecord(JSContext* cx, JSObject* obj) {
  Thing* thing = recordOf(cx, obj);
  if (!thing) js->JS_ReportError(cx, "TestThing: no record (released, or not made by the class)");
  return thing;
}

JSBool thingDescribe(JSContext* cx, JSObject* obj, uintN, jsval*, jsval* rval) {
  Thing* thing = requireRecord(cx, obj);
  if (!thing) return JS_FALSE;
  char value[64];
  std::snprintf(value, sizeof value, "%g", thing->value);
  std::string text = thing->name + "=" + value;
  *rval = js->mjsSetStringN(cx, text.data(), text.size());
  return JS_TRUE;
}

JSBool thingRename(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "TestThing.rename(<name>)").need(1)) return JS_FALSE;
  Thing* thing = requireRecord(cx, obj);
  if (!thing) return JS_FALSE;
  auto renamed = std::make_unique<Thing>(*thing);
  renamed->name = bytesOf(cx, argv[0]);
  gCreated--;  // attachRecord counts it again
  if (!attachRecord(cx, obj, std::move(renamed))) return JS_FALSE;
  *rval = OBJECT_TO_JSVAL(obj);
  return JS_TRUE;
}

// Frees the record now; the finaliser then finds none.
JSBool thingRelease(JSContext* cx, JSObject* obj, uintN, jsval*, jsval* rval) {
  std::unique_ptr<Thing> thing(recordOf(cx, obj));
  js->JS_SetPrivate(cx, obj, nullptr);
  *rval = BOOLEAN_TO_JSVAL(thing != nullptr);
  return JS_TRUE;
}

// thing.value: a number kept in the record.
JSBool thingGetValue(JSContext* cx, JSObject* obj, jsval, jsval* vp) {
  Thing* thing = recordOf(cx, obj);
  *vp = thing ? js->mjsSetNumber(cx, thing->value) : JSVAL_VOID;
  return JS_TRUE;
}

JSBool thingSetValue(JSContext* cx, JSObject* obj, jsval, jsval* vp) {
  Thing* thing = requireRecord(cx, obj);
  if (!thing) return JS_FALSE;
  thing->value = js->mjsGetNumber(cx, *vp);
  return JS_TRUE;
}

// thing.kind: read-only, made from the property name the getter receives.
JSBool thingGetKind(JSContext* cx, JSObject*, jsval id, jsval* vp) {
  std::string text = "TestThing." + bytesOf(cx, id);
  *vp = js->mjsSetString(cx, text.c_str(), nullptr);
  return JS_TRUE;
}

JSBool thingCreated(JSContext* cx, JSObject*, jsval, jsval* vp) {
  *vp = js->mjsSetNumber(cx, gCreated.load());
  return JS_TRUE;
}

JSBool thingFinalized(JSContext* cx, JSObject*, jsval, jsval* vp) {
  *vp = js->mjsSetNumber(cx, gFinalized.load());
  return JS_TRUE;
}

// TestThing.make(name): an instance made by the module itself (slot 14), not by `new`.
JSBool thingMake(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "TestThing.make(<name>)").need(1)) return JS_FALSE;
  JSObject* obj = js->mjsNewObject(cx, prototypeTestThing);
  auto thing = std::make_unique<Thing>();
  thing->name = bytesOf(cx, argv[0]);
  if (!attachRecord(cx, obj, std::move(thing))) return JS_FALSE;
  *rval = OBJECT_TO_JSVAL(obj);
  return JS_TRUE;
}

JSPropertySpec thingProperties[] = {
    {"value", 0, JSPROP_ENUMERATE, thingGetValue, thingSetValue},
    {"kind", 0, JSPROP_ENUMERATE, thingGetKind, nullptr},
    {"tag", 0, JSPROP_ENUMERATE, nullptr, nullptr},
    {nullptr, 0, 0, nullptr, nullptr},
};

JSFunctionSpec thingFunctions[] = {
    {"describe", thingDescribe, 0, 0, 0},
    {"rename", thingRename, 1, 0, 0},
    {"release", thingRelease, 0, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

JSPropertySpec thingStaticProperties[] = {
    {"created", 0, JSPROP_ENUMERATE | JSPROP_READONLY, thingCreated, nullptr},
    {"finalized", 0, JSPROP_ENUMERATE | JSPROP_READONLY, thingFinalized, nullptr},
    {nullptr, 0, 0, nullptr, nullptr},
};

JSFunctionSpec thingStaticFunctions[] = {
    {"make", thingMake, 1, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

// ---- MTest: conversions -------------------------------------------------------------------

JSBool mtGetProp(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.getProp(<object>, <name>)").need(2)) return JS_FALSE;
  JSObject* obj = objectArg(cx, argv[0], "MTest.getProp");
  if (!obj) return JS_FALSE;
  *rval = js->mjsGetProperty(cx, obj, bytesOf(cx, argv[1]).c_str());
  return JS_TRUE;
}

// The byte codes of the value's string form (slots 1 and 3).
JSBool mtBytes(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.bytes(<value>)").need(1)) return JS_FALSE;
  const char* s = js->mjsGetStringBytes(cx, argv[0]);
  size_t n = js->mjsGetStringLength(cx, argv[0]);
  std::vector<double> codes;
  for (size_t i = 0; i < n; i++) codes.push_back(static_cast<unsigned char>(s[i]));
  if (s[n] != '\0') {
    js->JS_ReportError(cx, "MTest.bytes: the bytes are not NUL-terminated");
    return JS_FALSE;
  }
  *rval = numberArray(cx, codes);
  return JS_TRUE;
}

// The 16-bit character codes of the value's string form (slots 2 and 3).
JSBool mtChars(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.chars(<value>)").need(1)) return JS_FALSE;
  const jschar* s = js->mjsGetStringChars(cx, argv[0]);
  size_t n = js->mjsGetStringLength(cx, argv[0]);
  std::vector<double> codes(s, s + n);
  if (s[n] != 0) {
    js->JS_ReportError(cx, "MTest.chars: the characters are not NUL-terminated");
    return JS_FALSE;
  }
  *rval = numberArray(cx, codes);
  return JS_TRUE;
}

JSBool mtLength(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.length(<value>)").need(1)) return JS_FALSE;
  *rval = js->mjsSetNumber(cx, static_cast<double>(js->mjsGetStringLength(cx, argv[0])));
  return JS_TRUE;
}

JSBool mtNumber(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.number(<value>)").need(1)) return JS_FALSE;
  *rval = js->mjsSetNumber(cx, js->mjsGetNumber(cx, argv[0]));
  return JS_TRUE;
}

// The kind of a value as the JSVAL_IS_* macros see it.
JSBool mtKind(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.kind(<value>)").need(1)) return JS_FALSE;
  jsval v = argv[0];
  const char* kind = JSVAL_IS_VOID(v)      ? "void"
                     : JSVAL_IS_NULL(v)    ? "null"
                     : JSVAL_IS_BOOLEAN(v) ? (JSVAL_TO_BOOLEAN(v) ? "true" : "false")
                     : JSVAL_IS_NUMBER(v)  ? "number"
                     : JSVAL_IS_STRING(v)  ? "string"
                     : JSVAL_IS_OBJECT(v)  ? "object"
                                           : "unknown";
  *rval = js->mjsSetString(cx, kind, nullptr);
  return JS_TRUE;
}

JSBool mtPropNumber(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.propNumber(<object>, <name>, <default>)").need(3)) return JS_FALSE;
  JSObject* obj = objectArg(cx, argv[0], "MTest.propNumber");
  if (!obj) return JS_FALSE;
  double def = js->mjsGetNumber(cx, argv[2]);
  *rval = js->mjsSetNumber(cx, js->mjsGetPropertyNumber(cx, obj, bytesOf(cx, argv[1]).c_str(), def));
  return JS_TRUE;
}

const char kDefaultBytes[] = "(default)";
const jschar kDefaultChars[] = {'d', 0x20AC, 0x100, 0};

JSBool mtPropBytes(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.propBytes(<object>, <name>)").need(2)) return JS_FALSE;
  JSObject* obj = objectArg(cx, argv[0], "MTest.propBytes");
  if (!obj) return JS_FALSE;
  const char* s = js->mjsGetPropertyBytes(cx, obj, bytesOf(cx, argv[1]).c_str(), kDefaultBytes);
  *rval = js->mjsSetString(cx, s, nullptr);
  return JS_TRUE;
}

JSBool mtPropChars(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.propChars(<object>, <name>)").need(2)) return JS_FALSE;
  JSObject* obj = objectArg(cx, argv[0], "MTest.propChars");
  if (!obj) return JS_FALSE;
  const jschar* s = js->mjsGetPropertyChars(cx, obj, bytesOf(cx, argv[1]).c_str(), kDefaultChars);
  *rval = js->mjsSetString(cx, nullptr, s);
  return JS_TRUE;
}

// String makers: codes -> bytes with slot 8 (stops at a NUL byte) or slot 9 (exact length),
// codes -> 16-bit characters with slot 8, and slot 8 with neither.
JSBool mtFromBytes(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.fromBytes(<codes>[, <exact>])").need(1)) return JS_FALSE;
  JSObject* array = objectArg(cx, argv[0], "MTest.fromBytes");
  std::vector<double> codes;
  if (!array || !numbersOf(cx, array, &codes)) return JS_FALSE;
  std::string bytes;
  for (double c : codes) bytes.push_back(static_cast<char>(static_cast<unsigned>(c) & 0xFF));
  bool exact = argc > 1 && JSVAL_IS_BOOLEAN(argv[1]) && JSVAL_TO_BOOLEAN(argv[1]);
  *rval = exact ? js->mjsSetStringN(cx, bytes.data(), bytes.size()) : js->mjsSetString(cx, bytes.c_str(), nullptr);
  return JS_TRUE;
}

JSBool mtFromChars(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.fromChars(<codes>)").need(1)) return JS_FALSE;
  JSObject* array = objectArg(cx, argv[0], "MTest.fromChars");
  std::vector<double> codes;
  if (!array || !numbersOf(cx, array, &codes)) return JS_FALSE;
  std::vector<jschar> chars;
  for (double c : codes) chars.push_back(static_cast<jschar>(static_cast<unsigned>(c)));
  chars.push_back(0);
  *rval = js->mjsSetString(cx, nullptr, chars.data());
  return JS_TRUE;
}

JSBool mtEmptyString(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  *rval = js->mjsSetString(cx, nullptr, nullptr);
  return JS_TRUE;
}

// Pointers: slot 15 of NULL, the round trip of a real address, parsing with slots 16 and 17.
int gPointerTarget;

JSBool mtNullPointer(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  *rval = js->mjsSetPointer(cx, nullptr);
  return JS_TRUE;
}

JSBool mtPointerRoundTrip(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  jsval text = js->mjsSetPointer(cx, &gPointerTarget);
  *rval = BOOLEAN_TO_JSVAL(js->mjsGetPointer(cx, text) == &gPointerTarget);
  return JS_TRUE;
}

JSBool mtParsePointer(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.parsePointer(<text>)").need(1)) return JS_FALSE;
  *rval = js->mjsSetNumber(cx, static_cast<double>(reinterpret_cast<uintptr_t>(js->mjsGetPointer(cx, argv[0]))));
  return JS_TRUE;
}

JSBool mtPropPointer(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.propPointer(<object>, <name>)").need(2)) return JS_FALSE;
  JSObject* obj = objectArg(cx, argv[0], "MTest.propPointer");
  if (!obj) return JS_FALSE;
  void* p = js->mjsGetPropertyPointer(cx, obj, bytesOf(cx, argv[1]).c_str(), reinterpret_cast<void*>(0x2a));
  *rval = js->mjsSetNumber(cx, static_cast<double>(reinterpret_cast<uintptr_t>(p)));
  return JS_TRUE;
}

// ---- MTest: objects, arrays, memory --------------------------------------------------------

// The values of the object's enumerable properties, up to the terminator (slots 12, 21, 20).
JSBool mtValues(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.values(<object>)").need(1)) return JS_FALSE;
  JSObject* obj = objectArg(cx, argv[0], "MTest.values");
  if (!obj) return JS_FALSE;
  jsval* values = js->mjsEnumerate(cx, obj);
  if (!values) return JS_FALSE;
  jsint n = 0;
  while (!JSVAL_IS_VOID(values[n])) n++;
  *rval = OBJECT_TO_JSVAL(js->JS_NewArrayObject(cx, n, values));
  js->JS_free(cx, values);
  return JS_TRUE;
}

JSBool mtGlobal(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  *rval = OBJECT_TO_JSVAL(js->JS_GetGlobalObject(cx));
  return JS_TRUE;
}

// The bytes of a string reversed, through an engine allocation (slots 19, 20, 9).
JSBool mtReverse(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.reverse(<string>)").need(1)) return JS_FALSE;
  const char* s = js->mjsGetStringBytes(cx, argv[0]);
  size_t n = js->mjsGetStringLength(cx, argv[0]);
  char* buf = static_cast<char*>(js->JS_malloc(cx, n));
  if (!buf) return JS_FALSE;  // the host reported the failure
  for (size_t i = 0; i < n; i++) buf[i] = s[n - 1 - i];
  *rval = js->mjsSetStringN(cx, buf, n);
  js->JS_free(cx, buf);
  return JS_TRUE;
}

// An engine allocation of n bytes, freed again; a failure leaves the host's report.
JSBool mtAllocate(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.allocate(<bytes>)").need(1)) return JS_FALSE;
  void* p = js->JS_malloc(cx, static_cast<size_t>(js->mjsGetNumber(cx, argv[0])));
  if (!p) return JS_FALSE;
  js->JS_free(cx, p);
  *rval = JSVAL_TRUE;
  return JS_TRUE;
}

// An array of n empty slots (slot 21 without values).
JSBool mtArray(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.array(<length>)").need(1)) return JS_FALSE;
  *rval = OBJECT_TO_JSVAL(js->JS_NewArrayObject(cx, static_cast<jsint>(js->mjsGetNumber(cx, argv[0])), nullptr));
  return JS_TRUE;
}

// [0, 1, 4, ...] grown element by element (slot 22).
JSBool mtSquares(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.squares(<count>)").need(1)) return JS_FALSE;
  jsint n = static_cast<jsint>(js->mjsGetNumber(cx, argv[0]));
  JSObject* array = js->JS_NewArrayObject(cx, 0, nullptr);
  for (jsint i = 0; i < n; i++) {
    jsval v = js->mjsSetNumber(cx, static_cast<double>(i) * i);
    if (!js->JS_SetElement(cx, array, i, &v)) return JS_FALSE;
  }
  *rval = OBJECT_TO_JSVAL(array);
  return JS_TRUE;
}

JSBool mtSum(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.sum(<array>)").need(1)) return JS_FALSE;
  JSObject* array = objectArg(cx, argv[0], "MTest.sum");
  std::vector<double> numbers;
  if (!array || !numbersOf(cx, array, &numbers)) return JS_FALSE;
  double sum = 0;
  for (double d : numbers) sum += d;
  *rval = js->mjsSetNumber(cx, sum);
  return JS_TRUE;
}

// obj[name] = value, enumerable and read-only (attributes 3, slot 25).
JSBool mtDefine(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.define(<object>, <name>, <value>)").need(3)) return JS_FALSE;
  JSObject* obj = objectArg(cx, argv[0], "MTest.define");
  if (!obj) return JS_FALSE;
  *rval = BOOLEAN_TO_JSVAL(js->JS_DefineProperty(cx, obj, bytesOf(cx, argv[1]).c_str(), argv[2], nullptr, nullptr,
                                                  JSPROP_ENUMERATE | JSPROP_READONLY));
  return JS_TRUE;
}

// ---- MTest: errors and evaluation ----------------------------------------------------------

JSBool mtFail(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval*) {
  if (!mjs::Args(cx, argc, argv, "MTest.fail(<message>)").need(1)) return JS_FALSE;
  js->JS_ReportError(cx, "mtest failure %d: %s", 7, bytesOf(cx, argv[0]).c_str());
  return JS_FALSE;
}

// Returns JS_FALSE without reporting anything.
JSBool mtFailSilently(JSContext*, JSObject*, uintN, jsval*, jsval*) { return JS_FALSE; }

JSBool mtThrowNative(JSContext*, JSObject*, uintN, jsval*, jsval*) {
  throw std::runtime_error("a C++ exception from the module");
}

JSBool mtEvaluate(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.evaluate(<source>)").need(1)) return JS_FALSE;
  return js->mjsEvaluate(cx, "mtestEvaluate", bytesOf(cx, argv[0]).c_str(), rval);
}

// Evaluates, ignores a failure, and returns the completion value or "recovered".
JSBool mtEvaluateOrRecover(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.evaluateOrRecover(<source>)").need(1)) return JS_FALSE;
  if (!js->mjsEvaluate(cx, "mtestEvaluate", bytesOf(cx, argv[0]).c_str(), rval))
    *rval = js->mjsSetString(cx, "recovered", nullptr);
  return JS_TRUE;
}

// Evaluates `source`, then reports `message` and fails: the later report is what the script sees.
JSBool mtEvaluateThenReport(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.evaluateThenReport(<source>, <message>)").need(2)) return JS_FALSE;
  js->mjsEvaluate(cx, "mtestEvaluate", bytesOf(cx, argv[0]).c_str(), rval);
  js->JS_ReportError(cx, "%s", bytesOf(cx, argv[1]).c_str());
  return JS_FALSE;
}

// Reports `message`, then evaluates `source` (which may call natives) and fails.
JSBool mtReportThenEvaluate(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.reportThenEvaluate(<message>, <source>)").need(2)) return JS_FALSE;
  js->JS_ReportError(cx, "%s", bytesOf(cx, argv[0]).c_str());
  js->mjsEvaluate(cx, "mtestEvaluate", bytesOf(cx, argv[1]).c_str(), rval);
  return JS_FALSE;
}

// An object whose destructor must run however the native ends.
struct LiveGuard {
  LiveGuard() { gLiveGuards++; }
  ~LiveGuard() { gLiveGuards--; }
  LiveGuard(const LiveGuard&) = delete;
  LiveGuard& operator=(const LiveGuard&) = delete;
};

// Converts its argument to a string while a LiveGuard is alive; reports whether it got there.
JSBool mtConvertGuarded(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.convertGuarded(<value>)").need(1)) return JS_FALSE;
  LiveGuard guard;
  std::string text = bytesOf(cx, argv[0]);
  *rval = js->mjsSetStringN(cx, text.data(), text.size());
  return JS_TRUE;
}

JSBool mtLiveGuards(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  *rval = js->mjsSetNumber(cx, gLiveGuards.load());
  return JS_TRUE;
}

// ---- MTest: blocking calls and a thread of the module's own ----------------------------------

void sleepMs(double ms) { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms)); }

// Sleeps with the request suspended; returns the depth that was suspended.
JSBool mtBlockingSleep(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.blockingSleep(<ms>)").need(1)) return JS_FALSE;
  double ms = js->mjsGetNumber(cx, argv[0]);
  jsrefcount depth;
  {
    mjs::Unlocked unlocked(cx);
    depth = unlocked.depth();
    sleepMs(ms);
  }
  *rval = js->mjsSetNumber(cx, depth);
  return JS_TRUE;
}

// Sleeps holding the request: no other thread runs script code meanwhile.
JSBool mtBusySleep(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval*) {
  if (!mjs::Args(cx, argc, argv, "MTest.busySleep(<ms>)").need(1)) return JS_FALSE;
  sleepMs(js->mjsGetNumber(cx, argv[0]));
  return JS_TRUE;
}

struct WorkerJob {
  int id = 0;
  std::string source;
  int times = 0;
  double pauseMs = 0;
};

// Publishes global["mtestWorker" + id] = {runs, failures, last, nested} from the worker's context.
void publishResult(JSContext* cx, const WorkerJob& job, int runs, int failures, double last) {
  js->JS_BeginRequest(cx);
  js->JS_BeginRequest(cx);  // nested: only counts
  jsrefcount depth = js->JS_SuspendRequest(cx);
  js->JS_ResumeRequest(cx, depth);
  JSObject* result = js->mjsNewObject(cx, nullptr);
  const struct {
    const char* name;
    double value;
  } fields[] = {{"runs", double(runs)}, {"failures", double(failures)}, {"last", last}, {"nested", double(depth)}};
  for (const auto& f : fields)
    js->JS_DefineProperty(cx, result, f.name, js->mjsSetNumber(cx, f.value), nullptr, nullptr, JSPROP_ENUMERATE);
  std::string name = "mtestWorker" + std::to_string(job.id);
  js->JS_DefineProperty(cx, js->JS_GetGlobalObject(cx), name.c_str(), OBJECT_TO_JSVAL(result), nullptr, nullptr,
                         JSPROP_ENUMERATE);
  js->JS_EndRequest(cx);
  js->JS_EndRequest(cx);
}

// The worker: its own context; each run evaluates the source inside a request and converts the
// result to a number; a negative result ends the runs early.
void workerMain(WorkerJob job) {
  JSContext* cx = js->newContext();
  if (!cx) return;
  int runs = 0, failures = 0;
  double last = NAN;
  for (int i = 0; i < job.times; i++) {
    js->JS_BeginRequest(cx);
    jsval result = JSVAL_VOID;
    bool ok = js->mjsEvaluate(cx, "mtestWorker", job.source.c_str(), &result);
    double d = ok ? js->mjsGetNumber(cx, result) : NAN;
    js->JS_EndRequest(cx);
    runs++;
    if (!ok) failures++;
    else last = d;
    if (ok && d < 0) break;
    sleepMs(job.pauseMs);
  }
  publishResult(cx, job, runs, failures, last);
  js->destroyContext(cx);
}

// Joinable worker threads; any left at unload are detached rather than terminating the process.
struct Workers {
  std::mutex mutex;
  std::vector<std::thread> threads;
  int nextId = 0;
  ~Workers() {
    for (auto& t : threads)
      if (t.joinable()) t.detach();
  }
};
Workers gWorkers;

// MTest.startWorker(source, times, pauseMs): starts a native thread; returns its id.
JSBool mtStartWorker(JSContext* cx, JSObject*, uintN argc, jsval* argv, jsval* rval) {
  if (!mjs::Args(cx, argc, argv, "MTest.startWorker(<source>, <times>, <pauseMs>)").need(3)) return JS_FALSE;
  WorkerJob job;
  job.source = bytesOf(cx, argv[0]);
  job.times = static_cast<int>(js->mjsGetNumber(cx, argv[1]));
  job.pauseMs = js->mjsGetNumber(cx, argv[2]);
  std::lock_guard<std::mutex> hold(gWorkers.mutex);
  job.id = ++gWorkers.nextId;
  *rval = js->mjsSetNumber(cx, job.id);
  gWorkers.threads.emplace_back(workerMain, std::move(job));
  return JS_TRUE;
}

// Waits, with the request suspended, for every worker started so far; returns how many.
JSBool mtJoinWorkers(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(gWorkers.mutex);
    threads.swap(gWorkers.threads);
  }
  mjs::unlocked(cx, [&] {
    for (auto& t : threads) t.join();
  });
  *rval = js->mjsSetNumber(cx, static_cast<double>(threads.size()));
  return JS_TRUE;
}

JSFunctionSpec mtestFunctions[] = {
    {"getProp", mtGetProp, 2, 0, 0},
    {"bytes", mtBytes, 1, 0, 0},
    {"chars", mtChars, 1, 0, 0},
    {"length", mtLength, 1, 0, 0},
    {"number", mtNumber, 1, 0, 0},
    {"kind", mtKind, 1, 0, 0},
    {"propNumber", mtPropNumber, 3, 0, 0},
    {"propBytes", mtPropBytes, 2, 0, 0},
    {"propChars", mtPropChars, 2, 0, 0},
    {"fromBytes", mtFromBytes, 2, 0, 0},
    {"fromChars", mtFromChars, 1, 0, 0},
    {"emptyString", mtEmptyString, 0, 0, 0},
    {"nullPointer", mtNullPointer, 0, 0, 0},
    {"pointerRoundTrip", mtPointerRoundTrip, 0, 0, 0},
    {"parsePointer", mtParsePointer, 1, 0, 0},
    {"propPointer", mtPropPointer, 2, 0, 0},
    {"values", mtValues, 1, 0, 0},
    {"global", mtGlobal, 0, 0, 0},
    {"reverse", mtReverse, 1, 0, 0},
    {"allocate", mtAllocate, 1, 0, 0},
    {"array", mtArray, 1, 0, 0},
    {"squares", mtSquares, 1, 0, 0},
    {"sum", mtSum, 1, 0, 0},
    {"define", mtDefine, 3, 0, 0},
    {"fail", mtFail, 1, 0, 0},
    {"failSilently", mtFailSilently, 0, 0, 0},
    {"throwNative", mtThrowNative, 0, 0, 0},
    {"evaluate", mtEvaluate, 1, 0, 0},
    {"evaluateOrRecover", mtEvaluateOrRecover, 1, 0, 0},
    {"evaluateThenReport", mtEvaluateThenReport, 2, 0, 0},
    {"reportThenEvaluate", mtReportThenEvaluate, 2, 0, 0},
    {"convertGuarded", mtConvertGuarded, 1, 0, 0},
    {"liveGuards", mtLiveGuards, 0, 0, 0},
    {"blockingSleep", mtBlockingSleep, 1, 0, 0},
    {"busySleep", mtBusySleep, 1, 0, 0},
    {"startWorker", mtStartWorker, 3, 0, 0},
    {"joinWorkers", mtJoinWorkers, 0, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

}  // namespace

// The class prototype, exported under the name the module convention gives it.
extern "C" {
__attribute__((visibility("default"))) JSObject* classTestThing = nullptr;
}

extern "C" __attribute__((visibility("default"))) void initModule(JSContext* cx, MJavascript* table) {
  js = table;
  mjs::bind(table);
  int loads = ++gLoads;
  classTestThing = prototypeTestThing =
      js->mjsInitClass(cx, "TestThing", thingConstruct, 1, thingProperties, thingFunctions, thingStaticProperties,
                        thingStaticFunctions, thingFinalize);
  JSObject* global = js->JS_GetGlobalObject(cx);
  jsval ctor = js->mjsGetProperty(cx, global, "TestThing");
  if (JSVAL_IS_OBJECT(ctor) && !JSVAL_IS_NULL(ctor))
    js->JS_DefineProperty(cx, JSVAL_TO_OBJECT(ctor), "loads", js->mjsSetNumber(cx, loads), nullptr, nullptr,
                           JSPROP_ENUMERATE | JSPROP_READONLY);
  JSObject* mtest = js->mjsNewObject(cx, nullptr);
  js->JS_DefineFunctions(cx, mtest, mtestFunctions);
  js->JS_DefineProperty(cx, global, "MTest", OBJECT_TO_JSVAL(mtest), nullptr, nullptr,
                         JSPROP_ENUMERATE | JSPROP_READONLY);
}
