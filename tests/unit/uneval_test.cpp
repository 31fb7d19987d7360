// uneval_test.cpp: the literal form written by uneval(), toSource() and unevalValue().
#include "uneval.h"

#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "runtime.h"

namespace {

class Uneval : public EngineFixture {
 protected:
  // uneval's natives are module-table functions: they run on a context of the runtime.
  void SetUp() override {
    EngineFixture::SetUp();
    rk2::registerUneval(ctx);
  }

  // Evaluates `expr` and returns unevalValue() of the result; the stack is left as it was.
  std::string source(const std::string& expr) {
    duk_idx_t top = duk_get_top(ctx);
    if (duk_peval_lstring(ctx, expr.data(), expr.size()) != 0) {
      ADD_FAILURE() << expr << ": " << duk_safe_to_string(ctx, -1);
      duk_pop(ctx);
      return "<error>";
    }
    std::string text = rk2::unevalValue(ctx, -1);
    duk_pop(ctx);
    EXPECT_EQ(duk_get_top(ctx), top) << expr;
    return text;
  }

  // Evaluates `expr` in script and returns its string result (or "throws: <message>").
  std::string script(const std::string& expr) {
    if (duk_peval_lstring(ctx, expr.data(), expr.size()) != 0) {
      std::string msg = std::string("throws: ") + duk_safe_to_string(ctx, -1);
      duk_pop(ctx);
      return msg;
    }
    duk_size_t n = 0;
    const char* s = duk_safe_to_lstring(ctx, -1, &n);
    std::string out(s, n);
    duk_pop(ctx);
    return out;
  }

};

struct Case {
  const char* expr;
  const char* text;
};

TEST_F(Uneval, WritesTheOldEngineLiteralForm) {
  const Case cases[] = {
      // primitives
      {"undefined", "(void 0)"},
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-0", "-0"},
      {"42", "42"},
      {"-17", "-17"},
      {"0.1", "0.1"},
      {"-1.5e-7", "-1.5e-7"},
      {"1e21", "1e+21"},
      {"123456789012345678", "123456789012345680"},
      {"999999999999999", "999999999999999"},
      {"Math.pow(2, 53)", "9007199254740992"},
      {"NaN", "NaN"},
      {"Infinity", "Infinity"},
      {"-Infinity", "-Infinity"},
      // strings: the escape map, \x up to U+00FF, \u above, printable ASCII as is
      {"''", "\"\""},
      {"'plain text ~!@#$%^&*()'", "\"plain text ~!@#$%^&*()\""},
      {"'say \"hi\"'", "\"say \\\"hi\\\"\""},
      {"\"it's\"", "\"it's\""},
      {"'a\\\\b'", "\"a\\\\b\""},
      {"'\\n\\r\\t\\b\\f\\v'", "\"\\n\\r\\t\\b\\f\\v\""},
      {"'\\0\\x01\\x1f\\x7f'", "\"\\x00\\x01\\x1F\\x7F\""},
      {"'\\x80\\xe9\\xff'", "\"\\x80\\xE9\\xFF\""},
      {"'\\u0100\\u20ac\\uffff'", "\"\\u0100\\u20AC\\uFFFF\""},
      {"'\\ud83d\\ude00'", "\"\\uD83D\\uDE00\""},
      // objects: parentheses only around the whole value, ", " and "key:value"
      {"({})", "({})"},
      {"({a:1, b:{c:2}})", "({a:1, b:{c:2}})"},
      {"({'scripts/run.js':{size:8705, csize:2565}})", "({'scripts/run.js':{size:8705, csize:2565}})"},
      {"({'a b':1, '':2, 'it\\'s':3, 'q\"':4, '\\xe9':5})", "({'a b':1, '':2, 'it\\'s':3, 'q\"':4, '\\xE9':5})"},
      {"({$x_1:1, _:2, A9:3})", "({$x_1:1, _:2, A9:3})"},
      {"({'if':1, 'null':2, 'class':3, 'ifx':4, 'undefined':5})",
       "({'if':1, 'null':2, 'class':3, ifx:4, undefined:5})"},
      {"({'0':1, '1073741823':2})", "({0:1, 1073741823:2})"},
      {"({'01':1, '-1':2, '1.5':3, ' 1':4})", "({'01':1, '-1':2, '1.5':3, ' 1':4})"},
      {"({'1073741824':1})", "({'1073741824':1})"},
      {"({a:undefined, b:null})", "({a:undefined, b:null})"},
      {"({d:new Date(0)})", "({d:(new Date(0))})"},
      {"Object.create(null)", "({})"},
      {"Object.create({inherited:1})", "({})"},
      {"Object.defineProperty({a:1}, 'hidden', {value:2, enumerable:false})", "({a:1})"},
      {"({get g() { return 7; }})", "({g:7})"},
      // arrays, holes as empty slots
      {"[]", "[]"},
      {"[1, \"a\"]", "[1, \"a\"]"},
      {"[1, , 3]", "[1, , 3]"},
      {"[1, ,]", "[1, ,]"},
      {"new Array(1)", "[,]"},
      {"new Array(2)", "[, ,]"},
      {"[undefined, null]", "[undefined, null]"},
      {"[{a:[1, {}]}]", "[{a:[1, {}]}]"},
      // other objects
      {"new Date(0)", "(new Date(0))"},
      {"new Date(-1)", "(new Date(-1))"},
      {"new Date(NaN)", "(new Date(NaN))"},
      {"new Number(5)", "(new Number(5))"},
      {"new Number(-0)", "(new Number(-0))"},
      {"new String('a\"b')", "(new String(\"a\\\"b\"))"},
      {"new Boolean(false)", "(new Boolean(false))"},
      {"/a\\/b/gim", "/a\\/b/gim"},
      {"/x/", "/x/"},
      {"(function foo(a) { return a; })", "(function foo() { [ecmascript code] })"},
      {"[Math.max]", "[(function max() { [native code] })]"},
      // cycles are written as an empty object or array; shared objects in full
      {"var o = {}; o.self = o; o", "({self:{}})"},
      {"var o = {}; o.list = [o]; o", "({list:[{}]})"},
      {"var a = [1]; a.push(a); a", "[1, []]"},
      {"var s = {x:1}; [s, s]", "[{x:1}, {x:1}]"},
      // a script's own toSource() is asked; a non-function toSource is just data
      {"({toSource: function () { return 'X'; }})", "X"},
      {"[{toSource: function () { return 'new P(1)'; }}]", "[new P(1)]"},
      {"({toSource:[0]})", "({toSource:[0]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(source(c.expr), c.text) << c.expr;
}

TEST_F(Uneval, ErrorsNameTheirTypeMessageFileAndLine) {
  const Case cases[] = {
      {"var e = new TypeError('m'); Object.defineProperty(e, 'fileName', {value:'f.js'});"
       "Object.defineProperty(e, 'lineNumber', {value:3}); e",
       "(new TypeError(\"m\", \"f.js\", 3))"},
      {"var e = new Error('a\"b'); Object.defineProperty(e, 'fileName', {value:''});"
       "Object.defineProperty(e, 'lineNumber', {value:0}); e",
       "(new Error(\"a\\\"b\"))"},
      {"var e = new RangeError('m'); Object.defineProperty(e, 'fileName', {value:''});"
       "Object.defineProperty(e, 'lineNumber', {value:5}); e",
       "(new RangeError(\"m\", \"\", 5))"},
      {"var e = new Error('m'); Object.defineProperty(e, 'fileName', {value:'f.js'});"
       "Object.defineProperty(e, 'lineNumber', {value:0}); e",
       "(new Error(\"m\", \"f.js\"))"},
      // a script-made error type named by its `name`
      {"function AE(m) { this.name = 'AssertionError'; this.message = m; }"
       "AE.prototype = new Error(); var e = new AE('no'); Object.defineProperty(e, 'fileName', {value:''});"
       "Object.defineProperty(e, 'lineNumber', {value:0}); e",
       "(new AssertionError(\"no\"))"},
      {"var e = new Error('m'); e.self = e; Object.defineProperty(e, 'fileName', {value:''});"
       "Object.defineProperty(e, 'lineNumber', {value:0}); e.message = e; [e]",
       "[(new Error({}))]"},
  };
  for (const auto& c : cases) EXPECT_EQ(source(c.expr), c.text) << c.expr;
  // Without changes an error carries the file and line where it was made.
  EXPECT_EQ(script("(new Error('m')).toSource()"), "(new Error(\"m\", \"eval\", 1))");
}

TEST_F(Uneval, ToSourceMethodsAgreeWithUnevalAndAreHidden) {
  const Case cases[] = {
      {"({a:[1, 'x']}).toSource()", "({a:[1, \"x\"]})"},
      {"[1, ,].toSource()", "[1, ,]"},
      {"(5).toSource()", "(new Number(5))"},
      {"(-0).toSource()", "(new Number(-0))"},
      {"'a\\n'.toSource()", "(new String(\"a\\n\"))"},
      {"true.toSource()", "(new Boolean(true))"},
      {"new Date(86400000).toSource()", "(new Date(86400000))"},
      {"/r/i.toSource()", "/r/i"},
      {"(function f() {}).toSource()", "(function f() { [ecmascript code] })"},
      {"Object.prototype.toSource.call(new Date(0))", "({})"},
      {"Object.prototype.toSource.call([1])", "({0:1})"},
      {"uneval()", "(void 0)"},
      {"uneval('\\xff\\u0100').length", "12"},
      {"typeof uneval", "function"},
      {"var n = 0; for (var k in {}) n++; for (var k in []) n++; for (var k in new Date(0)) n++; n", "0"},
      {"var n = 0; for (var k in this) if (k == 'uneval') n++; n", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(script(c.expr), c.text) << c.expr;
  const char* const protos[] = {"Object", "Array", "String", "Number", "Boolean",
                                "Date",   "RegExp", "Function", "Error"};
  for (const char* p : protos) {
    std::string expr = std::string("var d = Object.getOwnPropertyDescriptor(") + p +
                       ".prototype, 'toSource'); typeof d.value + ' ' + d.enumerable";
    EXPECT_EQ(script(expr), "function false") << p;
  }
}

TEST_F(Uneval, ResultIsAByteString) {
  // uneval's text has one byte per character: \xE9 is written as an escape, never as U+00E9.
  EXPECT_EQ(script("uneval('\\xe9')"), "\"\\xE9\"");
  // Text taken as it is keeps Latin-1 characters as single bytes and escapes the rest.
  std::string t = script("escape(uneval({toSource: function () { return '\\xe9\\u0100'; }}))");
  EXPECT_EQ(t, "%E9%5Cu0100");
}

TEST_F(Uneval, NestingIsLimitedTo1000Levels) {
  std::string ok = source("var v = 0; for (var i = 0; i < 1000; i++) v = [v]; v");
  EXPECT_EQ(ok, std::string(1000, '[') + "0" + std::string(1000, ']'));
  // One level more is refused (the literal reader would refuse it too), not crashed on.
  EXPECT_EQ(source("var v = 0; for (var i = 0; i < 1001; i++) v = {a:v}; v"), "");
  EXPECT_EQ(source("var v = 0; for (var i = 0; i < 100000; i++) v = [v]; v"), "");
  EXPECT_EQ(script("var v = 0; for (var i = 0; i < 1001; i++) v = [v];"
                   "try { uneval(v); 'no error'; } catch (e) { e.name + ': ' + e.message }"),
            "RangeError: uneval: value nested deeper than 1000 levels");
}

TEST_F(Uneval, ErrorsDuringTheWalkReachTheCaller) {
  const char* throwing = "({a:1, get b() { throw new Error('boom'); }})";
  EXPECT_EQ(source(throwing), "");
  EXPECT_EQ(script(std::string("try { uneval(") + throwing + "); 'no error' } catch (e) { e.message }"), "boom");
  EXPECT_EQ(script("try { uneval({toSource: function () { throw 7; }}); 'no error' } catch (e) { e }"), "7");
  EXPECT_EQ(script("try { uneval([{toSource: function () { throw 7; }}]); 'no error' } catch (e) { e }"), "7");
  // A text that could not fit in the heap (32 MiB) is refused before it becomes a string: nine
  // references to one string of 1 Mi characters \x80 (2 MiB in the heap) write 36 MiB.
  EXPECT_EQ(script("var s = '\\x80'; for (var i = 0; i < 20; i++) s += s;"
                   "var big = []; for (var i = 0; i < 9; i++) big.push(s);"
                   "try { uneval(big); 'no error' } catch (e) { e.message }"),
            "uneval: text too large");
  // The engine keeps working afterwards.
  EXPECT_EQ(script("uneval([1])"), "[1]");
}

TEST_F(Uneval, LargeValuesAreWrittenWhole) {
  // 100,000 properties, as a big package directory would have.
  std::string count = script(
      "var o = {}; for (var i = 0; i < 100000; i++) o['m/' + i] = {size:i, t:'x'};"
      "var s = uneval(o); var ok = s.indexOf(\"({'m/0':{size:0, t:\\\"x\\\"}, \") == 0 &&"
      "s.slice(-31) == \"'m/99999':{size:99999, t:\\\"x\\\"}})\"; ok + ' ' + s.split('size:').length");
  EXPECT_EQ(count, "true 100001");
  EXPECT_EQ(script("var big = '\\x80'; for (var i = 0; i < 17; i++) big += big; uneval(big).length"),
            "524290");
}

TEST_F(Uneval, StackIsLeftAsItWas) {
  duk_push_int(ctx, 1);
  duk_eval_string(ctx, "({a:[1, {b:2}]})");
  EXPECT_EQ(rk2::unevalValue(ctx, -1), "({a:[1, {b:2}]})");
  EXPECT_EQ(rk2::unevalValue(ctx, -2), "1");
  EXPECT_EQ(duk_get_top(ctx), 2);
  duk_eval_string(ctx, "({get x() { throw 1; }})");
  EXPECT_EQ(rk2::unevalValue(ctx, -1), "");
  EXPECT_EQ(duk_get_top(ctx), 3);
  EXPECT_EQ(duk_get_int(ctx, 0), 1);
}

TEST(UnevalUnregistered, WritesByClassWithoutTheMethods) {
  duk_context* ctx = duk_create_heap_default();
  duk_eval_string(ctx, "[new Date(0), {a:new Number(1)}, new Error('m'), /x/g]");
  std::string text = rk2::unevalValue(ctx, -1);
  EXPECT_EQ(text.substr(0, 42), "[(new Date(0)), {a:(new Number(1))}, (new ");
  EXPECT_NE(text.find("Error(\"m\""), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 7), ", /x/g]");
  duk_destroy_heap(ctx);
}

}  // namespace
