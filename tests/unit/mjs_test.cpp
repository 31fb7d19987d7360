// mjs_test.cpp: the module table's conversions and value rules, driven the way a module uses
// them: from inside a native called by script code, and from a context of a thread's own
// outside any native. Byte and 16-bit strings, the jsval encoding, pointers, property getters
// with defaults, enumeration order, values kept across collections, and engine errors raised
// inside table calls; then the helper layer (mjs_util.h): arguments, options objects, error
// texts, result records, the request released, and classes whose objects own a record.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mjs_host.h"
#include "mjs_util.h"
#include "runtime.h"

namespace {

// The function table every test calls through. It is fetched once when the program starts, and the
// tests call through it only after SetUpTestSuite has initialised the runtime.
MJavascript* const js = rk2::mjsTable();

// The body of the test native T.run(...), set by each test.
using Body = std::function<JSBool(JSContext*, JSObject*, uintN, jsval*, jsval*)>;
// Each test assigns its lambda here before it evaluates script that calls T.run. TearDown clears
// it, so no lambda that captures a finished test's locals outlives that test.
Body gBody;

// Forwards the engine's native call to the current body. With gBody empty the std::function call
// throws std::bad_function_call, so a test sets a body before any script reaches T.run.
JSBool runBody(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  return gBody(cx, obj, argc, argv, rval);
}

// Declares T.run with arity zero, and the all-null entry ends the list. The tests still pass any
// number of arguments and read argc themselves.
JSFunctionSpec kTestNatives[] = {{"run", runBody, 0, 0, 0}, {nullptr, nullptr, 0, 0, 0}};

class Mjs : public ::testing::Test {
 protected:
  // Runs once for the whole suite. It starts the runtime and then, with a request held on the root
  // context, defines the global object T holding run, because table calls are made with the engine
  // taken.
  static void SetUpTestSuite() {
    ASSERT_TRUE(rk2::initJSRunTime());
    JSContext* root = rk2::rootContext();
    rk2::beginRequest(root);
    rk2::mjsDefineObject(root, js->JS_GetGlobalObject(root), "T", kTestNatives);
    rk2::endRequest(root);
  }
  // Every test runs on the root context with one request held. Tests that need a context of their
  // own end this request first and begin it again before returning, so TearDown's endRequest stays
  // matched.
  void SetUp() override {
    cx = rk2::rootContext();
    rk2::beginRequest(cx);
  }
  void TearDown() override {
    rk2::endRequest(cx);
    gBody = nullptr;
  }

  // Evaluates `source` outside any native; the completion value stays valid until TearDown.
  jsval eval(const std::string& source) {
    // If evaluation fails, the non-fatal expectation records the source and the test goes on with
    // undefined.
    jsval v = JSVAL_VOID;
    EXPECT_TRUE(js->mjsEvaluate(cx, "mjs_test.js", source.c_str(), &v)) << source;
    return v;
  }
  // The completion value's string form.
  std::string evalText(const std::string& source) { return std::string(mjs::Args::bytesOf(cx, eval(source))); }

  // The root context, set in SetUp and used by eval and evalText.
  JSContext* cx = nullptr;
};

TEST_F(Mjs, ByteStringsCrossByteForByte) {
  std::string all;
  // Builds every byte value 0 to 255 in order, so the character at index i has code i.
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  gBody = [&](JSContext* c, JSObject*, uintN, jsval*, jsval* rval) {
    *rval = js->mjsSetStringN(c, all.data(), all.size());
    EXPECT_EQ(js->mjsGetStringLength(c, *rval), 256u);
    const char* back = js->mjsGetStringBytes(c, *rval);
    EXPECT_EQ(std::string(back, 256), all);
    EXPECT_EQ(back[256], '\0') << "NUL-terminated";
    return JS_TRUE;
  };
  // The script returns the first index whose code differs from the index, or the length 256 when
  // all match, so any other number names the first byte that changed.
  EXPECT_EQ(evalText("(function (s) { for (var i = 0; i < 256; i++) if (s.charCodeAt(i) != i) return i;"
                     " return s.length; })(T.run())"),
            "256");

  // Each case passes a script value to T.run and reads it with Args::bytesOf. Code units up to
  // 0xFF map to one byte each, units above keep their low 8 bits (0x20AC gives 0xAC), and
  // non-strings go through their string form, so [1, 'x'] gives "1,x".
  struct Case {
    const char* script;
    std::string bytes;
  } cases[] = {
      {"'abc'", "abc"},
      {"'a\\u0000b'", std::string("a\0b", 3)},
      {"'\\u0080\\u00e9\\u00ff'", "\x80\xE9\xFF"},
      {"'\\u0100\\u20ac\\uffff'", std::string("\x00\xAC\xFF", 3)},  // above 0xFF: the low 8 bits
      {"''", ""},
      {"12.5", "12.5"},
      {"null", "null"},
      {"undefined", "undefined"},
      {"false", "false"},
      {"[1, 'x']", "1,x"},
  };
  for (const auto& c : cases) {
    std::string got;
    // The lambda holds got by reference, and it runs inside the same iteration's eval, so each
    // case writes its own result.
    gBody = [&](JSContext* c2, JSObject*, uintN, jsval* argv, jsval*) {
      got = mjs::Args::bytesOf(c2, argv[0]);
      return JS_TRUE;
    };
    eval(std::string("T.run(") + c.script + ")");
    EXPECT_EQ(got, c.bytes) << c.script;
  }
  gBody = [](JSContext* c, JSObject*, uintN, jsval*, jsval* rval) {
    *rval = js->mjsSetString(c, "hi\0there", nullptr);
    return JS_TRUE;
  };
  EXPECT_EQ(evalText("T.run()"), "hi") << "slot 8 ends at the NUL byte";
}

TEST_F(Mjs, SixteenBitCharactersCrossWhole) {
  // mjsGetStringChars hands back the code units unchanged: an embedded zero, a surrogate pair kept
  // as two units, units on both sides of 0xFF, and a number as its string form "1.5".
  struct Case {
    const char* script;
    std::vector<jschar> chars;
  } cases[] = {
      {"'\\u20ac\\u0000A'", {0x20AC, 0, 'A'}},
      {"'\\ud83d\\ude00'", {0xD83D, 0xDE00}},
      {"'\\u00e9\\u00ff\\u0100'", {0xE9, 0xFF, 0x100}},
      {"''", {}},
      {"1.5", {'1', '.', '5'}},
  };
  for (const auto& c : cases) {
    std::vector<jschar> got;
    gBody = [&](JSContext* c2, JSObject*, uintN, jsval* argv, jsval*) {
      const jschar* s = js->mjsGetStringChars(c2, argv[0]);
      // The count comes from mjsGetStringLength rather than a scan for zero, so the embedded zero
      // in the first case is kept. The unit after the last one must still be zero.
      size_t n = js->mjsGetStringLength(c2, argv[0]);
      got.assign(s, s + n);
      EXPECT_EQ(s[n], 0) << "NUL-terminated";
      return JS_TRUE;
    };
    eval(std::string("T.run(") + c.script + ")");
    EXPECT_EQ(got, c.chars) << c.script;
  }
  // kMade is zero-terminated. With a null byte pointer, mjsSetString reads these units up to the
  // terminator, so the script sees six units.
  static const jschar kMade[] = {0x20AC, 'A', 0x100, 0xD83D, 0xDE00, 0xFFFF, 0};
  gBody = [](JSContext* c, JSObject*, uintN, jsval*, jsval* rval) {
    *rval = js->mjsSetString(c, nullptr, kMade);
    return JS_TRUE;
  };
  // The script lists the char codes in decimal: 0x20AC is 8364, 0x100 is 256, and the surrogates
  // 0xD83D and 0xDE00 are 55357 and 56832.
  EXPECT_EQ(evalText("var s = T.run(), r = []; for (var i = 0; i < s.length; i++) r.push(s.charCodeAt(i)); r"),
            "8364,65,256,55357,56832,65535");
  gBody = [](JSContext* c, JSObject*, uintN, jsval*, jsval* rval) {
    *rval = js->mjsSetString(c, nullptr, nullptr);
    return JS_TRUE;
  };
  EXPECT_EQ(evalText("typeof T.run() + T.run().length"), "string0");
}

TEST_F(Mjs, ValuesKeepTheirKind) {
  // The loop below uses these enumerators as indices into the is array, so they must stay
  // contiguous from zero and in the same order as that array.
  enum Kind { kVoid, kNull, kBoolean, kNumber, kString, kObject };
  struct Case {
    const char* script;
    Kind kind;
    double number;  // for numbers and booleans
  } cases[] = {
      {"undefined", kVoid, 0},         {"null", kNull, 0},           {"true", kBoolean, 1},
      {"false", kBoolean, 0},          {"0", kNumber, 0},            {"-1.25", kNumber, -1.25},
      {"1e308", kNumber, 1e308},       {"-Infinity", kNumber, -INFINITY}, {"Math.pow(2, 53)", kNumber, 9007199254740992.0},
      {"NaN", kNumber, NAN},           {"''", kString, 0},           {"'x'", kString, 0},
      {"({})", kObject, 0},            {"[]", kObject, 0},           {"(function () {})", kObject, 0},
      {"new Date(0)", kObject, 0},
  };
  // Each argument is captured as a raw jsval and tested with every kind predicate. Exactly the
  // expected one must hold.
  for (const auto& c : cases) {
    jsval v = JSVAL_VOID;
    gBody = [&](JSContext*, JSObject*, uintN argc, jsval* argv, jsval*) {
      EXPECT_EQ(argc, 1u);
      v = argv[0];
      return JS_TRUE;
    };
    eval(std::string("T.run(") + c.script + ")");
    const bool is[] = {JSVAL_IS_VOID(v), JSVAL_IS_NULL(v), JSVAL_IS_BOOLEAN(v), JSVAL_IS_NUMBER(v), JSVAL_IS_STRING(v),
                       JSVAL_IS_OBJECT(v) && !JSVAL_IS_NULL(v)};
    for (int k = kVoid; k <= kObject; k++) EXPECT_EQ(is[k], k == c.kind) << c.script << " kind " << k;
    // Only a non-null object is non-primitive. Null is primitive even though JSVAL_IS_OBJECT holds
    // for it.
    EXPECT_EQ(JSVAL_IS_PRIMITIVE(v), c.kind != kObject) << c.script;
    if (c.kind == kNull) {
      EXPECT_TRUE(JSVAL_IS_OBJECT(v)) << "null is an object value holding NULL";
    }
    if (c.kind == kNumber) {
      // NaN never compares equal to itself, so the NaN case is checked with isnan.
      if (std::isnan(c.number)) EXPECT_TRUE(std::isnan(JSVAL_TO_DOUBLE(v)));
      else EXPECT_EQ(JSVAL_TO_DOUBLE(v), c.number) << c.script;
    }
    if (c.kind == kBoolean) {
      EXPECT_EQ(JSVAL_TO_BOOLEAN(v), c.number != 0);
    }
  }
  // BOOLEAN_TO_JSVAL treats any nonzero as true, so 7 gives the same value as JSVAL_TRUE.
  EXPECT_EQ(BOOLEAN_TO_JSVAL(7), JSVAL_TRUE);
  EXPECT_EQ(BOOLEAN_TO_JSVAL(0), JSVAL_FALSE);
  // An integer jsval reads back as a double through JSVAL_TO_DOUBLE.
  EXPECT_EQ(JSVAL_TO_DOUBLE(INT_TO_JSVAL(-5)), -5.0);
  uint64_t taggedNaN = 0xFFFA000000000001ULL;  // a NaN whose bits look like an object tag
  double odd;
  // memcpy moves the raw bit pattern into the double without changing it.
  std::memcpy(&odd, &taggedNaN, sizeof odd);
  EXPECT_TRUE(JSVAL_IS_NUMBER(DOUBLE_TO_JSVAL(odd))) << "every NaN is stored as the one plain NaN";
  EXPECT_TRUE(JSVAL_IS_NUMBER(DOUBLE_TO_JSVAL(-NAN)));
  EXPECT_TRUE(JSVAL_IS_NUMBER(DOUBLE_TO_JSVAL(-0.0)));

  // Each double is returned from the native through mjsSetNumber, and the matching check proves it
  // arrives unchanged. -0.0 is told from +0 because 1/x gives -Infinity, NaN is told by x !== x,
  // and 4294967296.5 lies past the 32-bit range with a fraction.
  const double outgoing[] = {-0.0, INFINITY, -INFINITY, NAN, 1e-300, 4294967296.5};
  const char* checks[] = {"1 / x == -Infinity", "x == Infinity", "x == -Infinity", "x !== x", "x == 1e-300",
                          "x == 4294967296.5"};
  for (size_t i = 0; i < sizeof outgoing / sizeof outgoing[0]; i++) {
    // The lambda holds i by reference. It runs within the same iteration's evalText, so
    // outgoing[i] and checks[i] always belong to the same case.
    gBody = [&](JSContext* c, JSObject*, uintN, jsval*, jsval* rval) {
      *rval = js->mjsSetNumber(c, outgoing[i]);
      return JS_TRUE;
    };
    EXPECT_EQ(evalText(std::string("(function (x) { return typeof x == 'number' && ") + checks[i] + "; })(T.run())"),
              "true")
        << checks[i];
  }
}

TEST_F(Mjs, NumbersConvertAsInScripts) {
  struct Case {
    const char* script;
    double number;
  } cases[] = {{"'12'", 12},  {"' 7 '", 7},  {"'0x10'", 16}, {"true", 1},         {"null", 0},
               {"undefined", NAN}, {"'x'", NAN}, {"[]", 0},     {"({valueOf: function () { return 4; }})", 4}};
  for (const auto& c : cases) {
    double got = 0;
    gBody = [&](JSContext* c2, JSObject*, uintN, jsval* argv, jsval*) {
      got = js->mjsGetNumber(c2, argv[0]);
      return JS_TRUE;
    };
    eval(std::string("T.run(") + c.script + ")");
    if (std::isnan(c.number)) EXPECT_TRUE(std::isnan(got)) << c.script;
    else EXPECT_EQ(got, c.number) << c.script;
  }
}

TEST_F(Mjs, PointersPrintAndParse) {
  int target = 0;
  gBody = [&](JSContext* c, JSObject*, uintN, jsval*, jsval*) {
    // A null pointer prints as "0x0". Any other pointer prints as the same text that printf's %p
    // gives, and mjsGetPointer parses that text back to the same address.
    EXPECT_EQ(mjs::Args::bytesOf(c, js->mjsSetPointer(c, nullptr)), "0x0");
    jsval p = js->mjsSetPointer(c, &target);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%p", static_cast<void*>(&target));
    EXPECT_EQ(mjs::Args::bytesOf(c, p), expected);
    EXPECT_EQ(js->mjsGetPointer(c, p), &target);
    return JS_TRUE;
  };
  eval("T.run()");
  struct Case {
    const char* script;
    uintptr_t pointer;
  } cases[] = {{"'0x1f'", 31}, {"'0X1F'", 31}, {"'31'", 31}, {"'017'", 15}, {"''", 0},
               {"'junk'", 0},  {"255", 255},   {"'0x0'", 0}, {"'0xffffffffffff'", 0xFFFFFFFFFFFFULL}};
  for (const auto& c : cases) {
    // Starts at 1, so an expected 0 passes only if the native actually ran and wrote it.
    uintptr_t got = 1;
    gBody = [&](JSContext* c2, JSObject*, uintN, jsval* argv, jsval*) {
      got = reinterpret_cast<uintptr_t>(js->mjsGetPointer(c2, argv[0]));
      return JS_TRUE;
    };
    eval(std::string("T.run(") + c.script + ")");
    EXPECT_EQ(got, c.pointer) << c.script;
  }
}

TEST_F(Mjs, PropertyGettersUseTheDefaultOnlyForUndefined) {
  // Kept static so the defaults keep one address, which lets the checks below compare pointers for
  // identity.
  static const char kDefBytes[] = "default";
  static const jschar kDefChars[] = {'d', 0};
  void* const kDefPointer = reinterpret_cast<void*>(0x2a);
  // Each getter returns its default only when the read yields undefined: absent, set to undefined,
  // or found nowhere on the prototype chain. Null is a real value and converts to 0 or "null".
  gBody = [&](JSContext* c, JSObject*, uintN, jsval* argv, jsval*) {
    JSObject* o = JSVAL_TO_OBJECT(argv[0]);
    EXPECT_EQ(js->mjsGetPropertyNumber(c, o, "num", -1), 5);
    // "text" holds the string '12', which converts to the number 12.
    EXPECT_EQ(js->mjsGetPropertyNumber(c, o, "text", -1), 12);
    EXPECT_EQ(js->mjsGetPropertyNumber(c, o, "nul", -1), 0) << "null gives 0";
    EXPECT_EQ(js->mjsGetPropertyNumber(c, o, "undef", -1), -1);
    EXPECT_EQ(js->mjsGetPropertyNumber(c, o, "absent", -1), -1);
    // "inherited" lives only on the prototype, so this read proves the getters follow the chain.
    EXPECT_EQ(js->mjsGetPropertyNumber(c, o, "inherited", -1), 9);
    EXPECT_EQ(std::string(js->mjsGetPropertyBytes(c, o, "text", kDefBytes)), "12");
    EXPECT_EQ(std::string(js->mjsGetPropertyBytes(c, o, "nul", kDefBytes)), "null");
    // The default comes back as the same pointer, not a copy, so the addresses compare equal.
    EXPECT_EQ(js->mjsGetPropertyBytes(c, o, "undef", kDefBytes), kDefBytes) << "the default itself";
    EXPECT_EQ(js->mjsGetPropertyChars(c, o, "absent", kDefChars), kDefChars);
    // Index 1 is the second unit of "12".
    EXPECT_EQ(js->mjsGetPropertyChars(c, o, "text", kDefChars)[1], '2');
    // "ptr" holds the text '0x10', which the pointer getter parses as hex, the same way
    // mjsGetPointer does.
    EXPECT_EQ(js->mjsGetPropertyPointer(c, o, "ptr", kDefPointer), reinterpret_cast<void*>(0x10));
    EXPECT_EQ(js->mjsGetPropertyPointer(c, o, "undef", kDefPointer), kDefPointer);
    EXPECT_TRUE(JSVAL_IS_VOID(js->mjsGetProperty(c, o, "absent")));
    EXPECT_TRUE(JSVAL_IS_NULL(js->mjsGetProperty(c, o, "nul")));
    EXPECT_TRUE(JSVAL_IS_VOID(js->mjsGetProperty(c, nullptr, "num"))) << "no object: absent";
    return JS_TRUE;
  };
  eval("var o = Object.create({inherited: 9}); o.num = 5; o.text = '12'; o.nul = null; o.undef = undefined;"
       " o.ptr = '0x10'; T.run(o)");
}

TEST_F(Mjs, EnumerationFollowsForInOrderAndEndsWithTheTerminator) {
  // The script records the for-in order itself, so the native is compared against the engine's own
  // ordering. The object mixes integer keys added out of order, a shadowed inherited key and a
  // non-enumerable own key.
  eval("var proto = {inherited: 'i', shadowed: 'hidden'}; var o = Object.create(proto);"
       " o.b = 'b'; o.a = 'a'; o[3] = 'three'; o[1] = 'one'; o.shadowed = 'own';"
       " Object.defineProperty(o, 'hid', {value: 'no', enumerable: false});"
       " var expected = []; for (var k in o) expected.push(o[k]);");
  std::string expected = evalText("expected.join('|')");
  std::string got;
  size_t count = 0;
  gBody = [&](JSContext* c, JSObject*, uintN, jsval* argv, jsval*) {
    // mjsEnumerate returns an array of property values ended by an undefined entry. The caller
    // releases it with JS_free.
    jsval* values = js->mjsEnumerate(c, JSVAL_TO_OBJECT(argv[0]));
    EXPECT_NE(values, nullptr);
    // The walk stops at the first undefined entry. All values here are defined strings, so only
    // the terminator ends it.
    for (; !JSVAL_IS_VOID(values[count]); count++)
      got.append(count ? "|" : "").append(mjs::Args::bytesOf(c, values[count]));
    js->JS_free(c, values);
    return JS_TRUE;
  };
  eval("T.run(o)");
  EXPECT_EQ(got, expected);
  // The count is six: own b, a, 3, 1 and shadowed, plus inherited. The inherited shadowed value is
  // not counted again.
  EXPECT_EQ(count, 6u) << "own and inherited enumerable properties, the shadowed one once";

  bool onlyTerminator = false;
  gBody = [&](JSContext* c, JSObject*, uintN, jsval* argv, jsval*) {
    jsval* values = js->mjsEnumerate(c, JSVAL_TO_OBJECT(argv[0]));
    // The null check comes before indexing. For an empty object the array holds just the
    // terminator.
    onlyTerminator = values && JSVAL_IS_VOID(values[0]);
    js->JS_free(c, values);
    return JS_TRUE;
  };
  eval("T.run({})");
  EXPECT_TRUE(onlyTerminator);
}

// Many values made inside one native call, a full collection, and every one read back.
TEST_F(Mjs, ValuesSurviveACollectionWhileTheNativeRuns) {
  gBody = [](JSContext* c, JSObject*, uintN, jsval*, jsval* rval) {
    // 20000 strings and 2000 objects (one for every tenth i) are made inside one native call and
    // held only as jsvals in C++ vectors. Reading them back after collection shows they stay
    // reachable for the whole call.
    const int n = 20000;
    std::vector<jsval> strings, objects;
    for (int i = 0; i < n; i++) {
      // The 0xE9 byte puts a non-ASCII byte into each string, so the byte-for-byte path is used
      // for all of them.
      std::string text = "value \xE9 " + std::to_string(i);
      strings.push_back(js->mjsSetStringN(c, text.data(), text.size()));
      if (i % 10 == 0) {
        JSObject* o = js->mjsNewObject(c, nullptr);
        js->JS_DefineProperty(c, o, "i", js->mjsSetNumber(c, i), nullptr, nullptr, JSPROP_ENUMERATE);
        objects.push_back(OBJECT_TO_JSVAL(o));
      }
    }
    // Two forced collections run on the engine context behind c while the values are held only on
    // the C++ side.
    duk_gc(c->ctx, 0);
    duk_gc(c->ctx, 0);
    int bad = 0;
    // Mismatches are counted rather than asserted one by one, so the script gets a single number
    // and a failure says how many values went wrong.
    for (int i = 0; i < n; i++)
      if (mjs::Args::bytesOf(c, strings[i]) != "value \xE9 " + std::to_string(i)) bad++;
    for (size_t k = 0; k < objects.size(); k++)
      if (js->mjsGetPropertyNumber(c, JSVAL_TO_OBJECT(objects[k]), "i", -1) != static_cast<double>(k * 10)) bad++;
    *rval = js->mjsSetNumber(c, bad);
    return JS_TRUE;
  };
  EXPECT_EQ(evalText("T.run()"), "0");
}

// A thread's own context outside any native: values live until the outermost request ends.
TEST_F(Mjs, ValuesOfAContextOutsideNativesLiveUntilItsRequestEnds) {
  rk2::endRequest(cx);  // the thread's context takes the engine itself
  // A context separate from the root one, made while no request is held on the root.
  JSContext* own = js->newContext();
  ASSERT_NE(own, nullptr);
  // The stack top before any request, so the test can show when the values pushed during the
  // requests are dropped.
  duk_idx_t before = duk_get_top(own->ctx);
  js->JS_BeginRequest(own);
  js->JS_BeginRequest(own);  // nested: only counts
  std::vector<jsval> values;
  // Each mjsSetString leaves its value on this context's stack, which keeps all 2000 strings
  // reachable across the collection below.
  for (int i = 0; i < 2000; i++) values.push_back(js->mjsSetString(own, ("v" + std::to_string(i)).c_str(), nullptr));
  // Suspend returns the nesting depth, 2 here, and Resume must be given that same count to restore
  // both levels.
  jsrefcount depth = js->JS_SuspendRequest(own);
  EXPECT_EQ(depth, 2);
  js->JS_ResumeRequest(own, depth);
  duk_gc(own->ctx, 0);
  int bad = 0;
  for (int i = 0; i < 2000; i++)
    if (mjs::Args::bytesOf(own, values[i]) != "v" + std::to_string(i)) bad++;
  EXPECT_EQ(bad, 0);
  js->JS_EndRequest(own);
  EXPECT_GT(duk_get_top(own->ctx), before) << "the inner end keeps them";
  js->JS_EndRequest(own);
  EXPECT_EQ(duk_get_top(own->ctx), before) << "the outermost end drops them";
  // The context is destroyed after both of its requests have ended. The root request is taken back
  // so TearDown's endRequest stays matched.
  js->destroyContext(own);
  rk2::beginRequest(cx);
}

TEST_F(Mjs, EngineErrorsInsideTableCallsReachTheScriptAfterTheNativeReturns) {
  // Records what the native saw after each failing conversion, and whether it reached its end.
  // Together these show that table calls give neutral results instead of unwinding the native.
  struct Seen {
    std::string bytes = "unset";
    double number = 0;
    bool property = false, reachedEnd = false;
  } seen;
  gBody = [&](JSContext* c, JSObject*, uintN, jsval* argv, jsval* rval) {
    seen.bytes = mjs::Args::bytesOf(c, argv[0]);  // toString raises
    seen.number = js->mjsGetNumber(c, argv[1]);  // valueOf raises
    seen.property = JSVAL_IS_VOID(js->mjsGetProperty(c, JSVAL_TO_OBJECT(argv[2]), "x"));  // a getter raises
    seen.reachedEnd = true;
    *rval = js->mjsSetString(c, "ignored", nullptr);
    return JS_TRUE;
  };
  // All three conversions throw in turn, but the script catches only the first error, TypeError:
  // first. The native's return value "ignored" is dropped.
  EXPECT_EQ(evalText("try { T.run({toString: function () { throw new TypeError('first'); }},"
                     " {valueOf: function () { throw 'second'; }},"
                     " Object.defineProperty({}, 'x', {get: function () { throw 'third'; }})); 'no error' }"
                     " catch (e) { e.name + ': ' + e.message }"),
            "TypeError: first")
      << "the first engine error, whatever the native returned";
  EXPECT_TRUE(seen.reachedEnd);
  // After an engine error, bytesOf gives an empty string, mjsGetNumber gives NaN and
  // mjsGetProperty gives undefined.
  EXPECT_EQ(seen.bytes, "");
  EXPECT_TRUE(std::isnan(seen.number));
  EXPECT_TRUE(seen.property);

  gBody = [](JSContext* c, JSObject*, uintN, jsval*, jsval*) {
    // JS_ReportError formats printf-style. Returning JS_FALSE makes the script see an Error
    // carrying that text.
    js->JS_ReportError(c, "reported %s %d", "text", 3);
    return JS_FALSE;
  };
  EXPECT_EQ(evalText("try { T.run() } catch (e) { (e instanceof Error) + ' ' + e.message }"), "true reported text 3");
  gBody = [](JSContext*, JSObject*, uintN, jsval*, jsval* rval) {
    *rval = JSVAL_TRUE;
    return JS_TRUE;
  };
  EXPECT_EQ(evalText("T.run()"), "true") << "the next call starts clean";
}

TEST_F(Mjs, ANativeThatFillsTheValueStackFailsCleanly) {
  size_t made = 0;
  gBody = [&](JSContext* c, JSObject*, uintN, jsval* argv, jsval*) {
    JSObject* o = JSVAL_TO_OBJECT(argv[0]);
    // Each call leaves one value on the stack; the engine's limit is about a million.
    for (made = 0; made < 3000000 && !JSVAL_IS_VOID(js->mjsGetProperty(c, o, "x")); made++) {
    }
    return JS_TRUE;
  };
  std::string out = evalText("try { T.run({x: 'value'}); 'no error' } catch (e) { e.name + ': ' + e.message }");
  // The loop stopped on its own before three million calls and only after more than one hundred
  // thousand. So the limit is large but is reached.
  EXPECT_LT(made, 3000000u);
  EXPECT_GT(made, 100000u);
  // The error the script catches is a RangeError that names the full value stack.
  EXPECT_EQ(out, "RangeError: too many values in one native call (value stack full)");
  EXPECT_EQ(evalText("[1, 2, 3].join()"), "1,2,3") << "the engine works on";
}

TEST_F(Mjs, OutsideANativeErrorsArePrintedByTheReporter) {
  // Outside a native, errors are not raised into script but printed to standard output, which
  // CaptureStdout collects here.
  rk2::endRequest(cx);
  JSContext* own = js->newContext();
  js->JS_BeginRequest(own);
  testing::internal::CaptureStdout();
  js->JS_ReportError(own, "plain %s", "report");
  jsval v = JSVAL_TRUE;
  EXPECT_FALSE(js->mjsEvaluate(own, "own.js", "\nthrow new Error('from own')", &v));
  EXPECT_TRUE(JSVAL_IS_VOID(v));
  jsval bad = JSVAL_VOID;
  // Evaluation itself succeeds. The throw happens later, when mjsGetStringBytes converts the
  // object, and the conversion yields an empty string.
  EXPECT_TRUE(js->mjsEvaluate(own, "own.js", "({toString: function () { throw new Error('in toString'); }})", &bad));
  EXPECT_EQ(std::string(js->mjsGetStringBytes(own, bad)), "") << "a neutral result; the error is reported";
  std::string out = testing::internal::GetCapturedStdout();
  js->JS_EndRequest(own);
  js->destroyContext(own);
  // The output checks run only after the own context is gone and the root request is taken back.
  rk2::beginRequest(cx);
  EXPECT_NE(out.find("plain report\n"), std::string::npos) << out;
  EXPECT_NE(out.find("own.js:2 Error: from own\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Error: in toString\n"), std::string::npos) << out;
}

// ---- the helper layer (mjs_util.h) ----------------------------------------------------------

TEST_F(Mjs, ArgsNeedReportsTheUsageText) {
  // need(n) passes when argc is at least n, and an explicit undefined counts as an argument.
  // Otherwise it raises "Native function format error: " followed by the usage text and returns
  // false.
  struct Case {
    const char* call;  // T.run with these arguments
    uintN need;
    const char* outcome;
  } cases[] = {
      {"T.run()", 0, "ok"},
      {"T.run()", 1, "Error: Native function format error: Thing.open(<path>, [mode])"},
      {"T.run(undefined)", 1, "ok"},  // an undefined argument is an argument
      {"T.run(1)", 2, "Error: Native function format error: Thing.open(<path>, [mode])"},
      {"T.run(1, 2, 3)", 2, "ok"},
  };
  for (const auto& c : cases) {
    gBody = [&](JSContext* c2, JSObject*, uintN argc, jsval* argv, jsval*) {
      // JS_FALSE is returned so the error raised by need reaches the script's catch.
      return mjs::Args(c2, argc, argv, "Thing.open(<path>, [mode])").need(c.need) ? JS_TRUE : JS_FALSE;
    };
    EXPECT_EQ(evalText(std::string("try { ") + c.call + "; 'ok' } catch (e) { e.name + ': ' + e.message }"),
              c.outcome)
        << c.call << " need " << c.need;
  }
}

TEST_F(Mjs, ArgsBytesFollowOneRule) {
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  // Every byte value, NUL included, as a string of codes 0-255 made by the script.
  std::string every = "(function () { var s = ''; for (var i = 0; i < 256; i++) s += String.fromCharCode(i);"
                      " return s; })()";
  // view(0) gives a NUL-terminated string_view and bytes(0) a std::string copy, both by the
  // bytesOf rule. A string argument keeps its inner NUL, but an array holding that same string is
  // cut at it.
  struct Case {
    std::string args;
    std::string bytes;  // of argument 0
  } cases[] = {
      {every, all},
      {"'a\\u0000b'", std::string("a\0b", 3)},
      {"'\\u0100\\u20ac'", std::string("\x00\xAC", 2)},  // above 0xFF: the low 8 bits
      {"''", ""},
      {"12.5", "12.5"},
      {"null", "null"},
      {"", "undefined"},  // absent
      {"[1, 'x']", "1,x"},
      {"['a\\u0000b']", "a"},  // not a string: converted once, up to its first NUL
  };
  for (const auto& c : cases) {
    std::string got, copy;
    char after = 'x';
    gBody = [&](JSContext* c2, JSObject*, uintN argc, jsval* argv, jsval*) {
      mjs::Args a(c2, argc, argv);
      std::string_view v = a.view(0);
      got.assign(v.data(), v.size());
      // Reads one past the view's size, which the NUL-terminated rule makes valid.
      after = v.data()[v.size()];
      copy = a.bytes(0);
      return JS_TRUE;
    };
    eval("T.run(" + c.args + ")");
    EXPECT_EQ(got, c.bytes) << c.args;
    EXPECT_EQ(copy, c.bytes) << c.args;
    EXPECT_EQ(after, '\0') << "NUL-terminated: " << c.args;
  }
  // A value that is not a string is converted once per call, not once more for its length.
  gBody = [&](JSContext* c2, JSObject*, uintN argc, jsval* argv, jsval*) {
    // The native only converts argument 0. The script's counter n then shows toString ran exactly
    // once.
    mjs::Args(c2, argc, argv).bytes(0);
    return JS_TRUE;
  };
  EXPECT_EQ(evalText("var n = 0; T.run({toString: function () { n++; return 'x' + n; }}); n"), "1");
}

TEST_F(Mjs, ArgsPathRefusesNul) {
  // path(0, &out) copies the bytes into out only when they hold no NUL, and returns false
  // otherwise, leaving out as it was. Units up to 0xFF pass as single bytes, so 'été' gives E9 74
  // E9.
  struct Case {
    const char* arg;
    bool accepted;
    std::string path;
  } cases[] = {
      {"'dir/file.txt'", true, "dir/file.txt"},
      {"'\\u00e9t\\u00e9'", true, "\xE9t\xE9"},
      {"''", true, ""},
      {"'a\\u0000b'", false, "untouched"},
      {"'\\u0000'", false, "untouched"},
      {"'file\\u0000'", false, "untouched"},
  };
  for (const auto& c : cases) {
    std::string path = "untouched";
    bool accepted = false;
    gBody = [&](JSContext* c2, JSObject*, uintN argc, jsval* argv, jsval*) {
      accepted = mjs::Args(c2, argc, argv).path(0, &path);
      return JS_TRUE;
    };
    eval(std::string("T.run(") + c.arg + ")");
    EXPECT_EQ(accepted, c.accepted) << c.arg;
    EXPECT_EQ(path, c.path) << c.arg;
  }
}

TEST_F(Mjs, ArgsNumberAndFlagDefaults) {
  struct Case {
    const char* args;  // argument 1 is the one read
    double number;     // number(1, 7); NaN written as -99
    bool flagOn;       // flag(1, true)
    bool flagOff;      // flag(1, false)
  } cases[] = {
      {"0", 7, true, false},  // absent
      {"0, undefined", 7, true, false},
      {"0, null", 0, false, false},
      {"0, 0", 0, false, false},
      {"0, 2.5", 2.5, true, true},
      {"0, -1", -1, true, true},
      {"0, '3'", 3, true, true},
      {"0, 'yes'", -99, false, false},  // NaN counts as zero
      {"0, NaN", -99, false, false},
      {"0, true", 1, true, true},
      {"0, false", 0, false, false},
  };
  for (const auto& c : cases) {
    double number = 0;
    bool on = false, off = true, has = false;
    gBody = [&](JSContext* c2, JSObject*, uintN argc, jsval* argv, jsval*) {
      // number(i, d) and flag(i, d) fall back to d only when the argument is absent or undefined.
      // Otherwise number converts as scripts do, and flag is true for any nonzero, non-NaN value.
      mjs::Args a(c2, argc, argv);
      number = a.number(1, 7);
      on = a.flag(1, true);
      off = a.flag(1, false);
      has = a.has(1);
      return JS_TRUE;
    };
    eval(std::string("T.run(") + c.args + ")");
    if (c.number == -99)
      EXPECT_TRUE(std::isnan(number)) << c.args;
    else
      EXPECT_EQ(number, c.number) << c.args;
    EXPECT_EQ(on, c.flagOn) << c.args;
    EXPECT_EQ(off, c.flagOff) << c.args;
    // No present argument here converts to 7, so number being 7 marks exactly the cases where
    // has(1) is false.
    EXPECT_EQ(has, c.number != 7) << c.args;
  }
}

TEST_F(Mjs, FailAndFailErrnoReportTheirText) {
  std::string longText(3000, 'z');
  struct Case {
    std::function<JSBool(JSContext*)> report;
    std::string message;
  } cases[] = {
      {[](JSContext* c) { return mjs::fail(c, "File.open: %s %d", "bad", 7); }, "File.open: bad 7"},
      {[&](JSContext* c) { return mjs::fail(c, "%s!", longText.c_str()); }, longText + "!"},  // past the small buffer
      {[](JSContext* c) { return mjs::failErrno(c, "open /nowhere", ENOENT); },
       "open /nowhere: No such file or directory"},
      {[](JSContext* c) { return mjs::failErrno(c, "write", EACCES); }, "write: Permission denied"},
  };
  for (const auto& c : cases) {
    // The lambda holds the loop's case by reference. It is called within the same iteration's
    // evalText, so the reference is still valid.
    gBody = [&](JSContext* c2, JSObject*, uintN, jsval*, jsval*) { return c.report(c2); };
    EXPECT_EQ(evalText("try { T.run(); 'no error' } catch (e) { e.message }"), c.message);
  }
}

TEST_F(Mjs, RecordKeepsOrderAndAttributes) {
  gBody = [](JSContext* c, JSObject*, uintN, jsval*, jsval* rval) {
    *rval = OBJECT_TO_JSVAL(mjs::record(c, {{"zeta", mjs::numberValue(c, 1)},
                                            {"alpha", mjs::bytesValue(c, std::string("a\0b", 3))},
                                            {"mid", JSVAL_NULL}}));
    return JS_TRUE;
  };
  // bytesValue keeps the embedded NUL, which is why alpha has length 3.
  EXPECT_EQ(evalText("var r = T.run(); r.zeta = 5; Object.keys(r).join() + ' ' + r.zeta + ' ' + r.alpha.length"),
            "zeta,alpha,mid 5 3");
  gBody = [](JSContext* c, JSObject*, uintN, jsval*, jsval* rval) {
    *rval = OBJECT_TO_JSVAL(mjs::record(c, {{"size", mjs::numberValue(c, 2)}}, JSPROP_ENUMERATE | JSPROP_READONLY));
    return JS_TRUE;
  };
  EXPECT_EQ(evalText("var r = T.run(); r.size = 5; r.size + ' ' + Object.keys(r)"), "2 size");
}

TEST_F(Mjs, UnlockedReleasesTheRequestForItsScope) {
  struct Seen {
    int depthBefore = -1, depthInside = -1, depthRelocked = -1, depthAfter = -1, depthAfterThrow = -1;
    int result = 0;
    jsrefcount released = -1;
  } seen;
  gBody = [&](JSContext* c, JSObject*, uintN, jsval*, jsval* rval) {
    // c->depth is the request nesting count. Inside a native it is positive.
    seen.depthBefore = c->depth;
    {
      // Unlocked records the depth it released and takes that depth back when it goes out of
      // scope. locked(fn) retakes the request only while fn runs.
      mjs::Unlocked unlocked(c);
      seen.released = unlocked.depth();
      seen.depthInside = c->depth;
      // A callback that needs the engine takes the request back, and gives it up again.
      *rval = unlocked.locked([&] {
        seen.depthRelocked = c->depth;
        return mjs::bytesValue(c, "made while relocked");
      });
      seen.result = c->depth;  // released again
    }
    seen.depthAfter = c->depth;
    try {
      // mjsunlocked runs the function with the request released. When the function throws, the
      // request is taken back during unwinding, so the catch block sees the original depth.
      mjs::unlocked(c, []() -> int { throw std::runtime_error("inside"); });
    } catch (const std::runtime_error&) {
      seen.depthAfterThrow = c->depth;  // taken back by the scope's end
    }
    return JS_TRUE;
  };
  EXPECT_EQ(evalText("T.run()"), "made while relocked");
  EXPECT_GT(seen.depthBefore, 0);
  EXPECT_EQ(seen.released, seen.depthBefore);
  EXPECT_EQ(seen.depthInside, 0);
  EXPECT_EQ(seen.depthRelocked, seen.depthBefore);
  EXPECT_EQ(seen.result, 0);
  EXPECT_EQ(seen.depthAfter, seen.depthBefore);
  EXPECT_EQ(seen.depthAfterThrow, seen.depthBefore);
  gBody = [](JSContext* c, JSObject*, uintN, jsval*, jsval*) {
    // unlocked passes the function's return value through unchanged.
    return mjs::unlocked(c, [] { return 41; }) == 41 ? JS_TRUE : JS_FALSE;
  };
  EXPECT_EQ(evalText("T.run(); 'ok'"), "ok");
}

TEST_F(Mjs, OptionsReadFieldsByTheByteRuleWithAbsentAndNullApart) {
  gBody = [](JSContext* c, JSObject*, uintN argc, jsval* argv, jsval* rval) {
    mjs::Args a(c, argc, argv, "T.run(<options>)");
    // object(0) gives null for an absent, null or non-object argument. usageError then raises the
    // format error and returns JS_FALSE.
    JSObject* o = a.object(0);
    if (!o) return a.usageError();
    mjs::Options f(c, o);
    std::string text = "kept", missing = "kept", nothing = "kept";
    // Options::bytes writes only when the field is present and neither undefined nor null, and
    // reports whether it wrote. view and number treat null as a value: "null" and 0. Inherited
    // fields and objects with toString are read too.
    bool hasText = f.bytes("text", &text), hasMissing = f.bytes("missing", &missing),
         hasNothing = f.bytes("nothing", &nothing);
    std::string out = std::string(f.view("text")) + "|" + std::string(f.view("missing")) + "|" +
                      std::string(f.view("missing", "default")) + "|" + std::string(f.view("nothing", "default")) +
                      "|" + std::to_string(text.size()) + "," + std::to_string(hasText) + "|" + missing + "," +
                      std::to_string(hasMissing) + "|" + nothing + "," + std::to_string(hasNothing) + "|";
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%g %g %g", f.number("n", 7), f.number("missing", 7),
                  f.number("nothing", 7));
    *rval = mjs::bytesValue(c, out + numbers);
    return JS_TRUE;
  };
  using namespace std::string_literals;
  struct Case {
    const char* call;
    std::string outcome;
  } cases[] = {
      // view: text | missing | missing with a default | null with a default; bytes: text's size
      // and whether found | missing | null; numbers: n | missing | null
      {"T.run({text: 'a\\u0000b', n: '12', nothing: null})", "a\0b|undefined|default|null|3,1|kept,0|kept,0|12 7 0"s},
      {"T.run(Object.create({text: 'inherited', n: 1.5}))",
       "inherited|undefined|default|default|9,1|kept,0|kept,0|1.5 7 7"},
      {"T.run({text: {toString: function () { return 'made'; }}, missing: undefined})",
       "made|undefined|default|default|4,1|kept,0|kept,0|7 7 7"},
      {"T.run(null)", "Error: Native function format error: T.run(<options>)"},
      {"T.run('text')", "Error: Native function format error: T.run(<options>)"},
      {"T.run()", "Error: Native function format error: T.run(<options>)"},
  };
  // Each call runs inside try, so the three error cases yield their message as the result string.
  for (const auto& c : cases)
    EXPECT_EQ(evalText(std::string("try { ") + c.call + " } catch (e) { e.name + ': ' + e.message }"), c.outcome)
        << c.call;
}

// A native record counting the records alive, and the request depth its last destructor saw.
struct Counted {
  // Number of Counted records currently alive, raised in the constructor and lowered in the
  // destructor.
  static int alive;
  static int depthAtFree;
  // Must be set before any record is destroyed, because the destructor reads context->depth.
  static JSContext* context;
  std::string name;
  explicit Counted(std::string n) : name(std::move(n)) { alive++; }
  ~Counted() {
    alive--;
    // Records the request depth at the moment of freeing, so a test can tell whether the record
    // was freed with the request released.
    depthAtFree = context->depth;
  }
};
int Counted::alive = 0;
int Counted::depthAtFree = -1;
JSContext* Counted::context = nullptr;
using CountedClass = mjs::PrivateClass<Counted>;

JSBool countedConstruct(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval*) {
  // Builds the record from argument 0's bytes and attaches it to the new object. If attach fails,
  // fail turns that into a script error.
  auto record = std::make_unique<Counted>(mjs::Args(cx, argc, argv).bytes(0));
  return CountedClass::attach(cx, obj, record) ? JS_TRUE : mjs::fail(cx, "Counted: no record stored");
}
JSBool countedName(JSContext* cx, JSObject* obj, uintN, jsval*, jsval* rval) {
  // need returns the object's own record. For an object without one it raises "Counted.name:
  // Counted not initialized" and returns null, so the native returns JS_FALSE.
  Counted* record = CountedClass::need(cx, obj, "Counted.name");
  if (!record) return JS_FALSE;
  *rval = mjs::bytesValue(cx, record->name);
  return JS_TRUE;
}
JSBool countedDrop(JSContext* cx, JSObject* obj, uintN, jsval*, jsval* rval) {
  *rval = BOOLEAN_TO_JSVAL(CountedClass::detach(cx, obj) != nullptr);  // freed here
  return JS_TRUE;
}
JSBool countedKind(JSContext* cx, JSObject*, uintN, jsval*, jsval* rval) {
  *rval = mjs::bytesValue(cx, "counted");
  return JS_TRUE;
}
// These become prototype methods, called as c.name() and c.drop().
JSFunctionSpec kCountedMethods[] = {
    {"name", countedName, 0, 0, 0}, {"drop", countedDrop, 0, 0, 0}, {nullptr, nullptr, 0, 0, 0}};
// These go on the constructor itself, called as Counted.kind().
JSFunctionSpec kCountedStatics[] = {{"kind", countedKind, 0, 0, 0}, {nullptr, nullptr, 0, 0, 0}};

TEST_F(Mjs, PrivateClassGivesEachObjectOneRecordFreedOnce) {
  // Set first, because a record can be freed during this test.
  Counted::context = cx;
  // init takes the class name, the constructor with arity 1, the prototype methods and the
  // statics. It returns non-null on success.
  ASSERT_NE(CountedClass::init(cx, {"Counted", countedConstruct, 1, kCountedMethods, kCountedStatics}), nullptr);
  EXPECT_EQ(evalText("var c = new Counted('a'); [c.name(), Counted.kind(), c instanceof Counted].join()"),
            "a,counted,true");
  EXPECT_EQ(Counted::alive, 1);
  // The constructor run again on the object: the new record replaces the old one, which is
  // freed with the request released.
  EXPECT_EQ(evalText("Counted.call(c, 'b'); c.name()"), "b");
  EXPECT_EQ(Counted::alive, 1);
  // The replaced record was destroyed while the request depth was 0.
  EXPECT_EQ(Counted::depthAtFree, 0);
  // Objects without a record of their own get the standard error.
  const char* strangers[] = {"Object.create(c).name()", "Counted.prototype.name.call({})", "Counted.prototype.name()"};
  for (const char* call : strangers)
    EXPECT_EQ(evalText(std::string("try { ") + call + " } catch (e) { e.message }"),
              "Counted.name: Counted not initialized")
        << call;
  // detach hands the record over: freed by the caller, the object has none afterwards.
  EXPECT_EQ(evalText("[c.drop(), c.drop()].join()"), "true,false");
  EXPECT_EQ(Counted::alive, 0);
  EXPECT_EQ(evalText("try { c.name() } catch (e) { e.message }"), "Counted.name: Counted not initialized");
  // The finaliser frees the record of every collected object, once.
  eval("var kept = []; for (var i = 0; i < 50; i++) kept.push(new Counted('k' + i)); kept[49].name()");
  EXPECT_EQ(Counted::alive, 50);
  eval("kept = null; c = null;");
  // With both references dropped, the two collections finalise every Counted object, and alive
  // returns to 0.
  duk_gc(cx->ctx, 0);
  duk_gc(cx->ctx, 0);
  EXPECT_EQ(Counted::alive, 0);
}

}  // namespace
