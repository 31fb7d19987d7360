// literal_reader_test.cpp: the data-only reader of uneval's literal form: what it accepts,
// what it refuses (with the byte offset), that no input crashes or hangs it, and that what
// uneval writes reads back to a value with the same text.
#include "literal_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "bytestring.h"
#include "engine_fixture.h"
#include "runtime.h"
#include "uneval.h"

namespace {

// Each test gets an engine with uneval's natives registered, so values can be read and written
// back as text.
class Literal : public EngineFixture {
 protected:
  // uneval's natives are module-table functions: they run on a context of the runtime.
  void SetUp() override {
    EngineFixture::SetUp();
    // unevalValue depends on these natives, so they must be registered before any test runs.
    rk2::registerUneval(ctx);
  }

  // Reads `text`; on success returns uneval of the value (the value stays on the stack).
  bool read(const std::string& text, std::string* out) {
    // The stack height is recorded first: a successful read must push exactly one value, and a
    // failed read must push none.
    duk_idx_t top = duk_get_top(ctx);
    std::string error;
    bool ok = rk2::pushLiteral(ctx, text, &error);
    EXPECT_EQ(duk_get_top(ctx), top + (ok ? 1 : 0)) << text;
    *out = ok ? rk2::unevalValue(ctx, -1) : error;
    return ok;
  }

  // Calls the script function `fn` (source text) with the value on the stack top.
  bool holds(const char* fn) {
    if (duk_peval_string(ctx, fn) != 0) {
      ADD_FAILURE() << fn << ": " << duk_safe_to_string(ctx, -1);
      duk_pop(ctx);
      return false;
    }
    duk_dup(ctx, -2);  // [ value fn value ]
    // A script exception counts as false, just like a falsy result. The call leaves one value,
    // which the pop below drops, keeping the value read on top.
    bool ok = duk_pcall(ctx, 1) == 0 && duk_to_boolean(ctx, -1);
    duk_pop(ctx);
    return ok;
  }

  std::string evalSource(const std::string& expr) {
    // Evaluation errors come back as "<error ...>" text, so a bad expression shows up in the
    // assertion instead of leaving the stack unbalanced.
    if (duk_peval_lstring(ctx, expr.data(), expr.size()) != 0) {
      std::string msg = duk_safe_to_string(ctx, -1);
      duk_pop(ctx);
      return "<error " + msg + ">";
    }
    std::string text = rk2::unevalValue(ctx, -1);
    duk_pop(ctx);
    return text;
  }

};

struct Accepted {
  std::string text;
  const char* source;  // uneval of the value read
  const char* check;   // a further check on the value, or null
};

TEST_F(Literal, ReadsTheLiteralForm) {
  // When a key repeats, the last value wins, and trailing commas are dropped. Reserved words are
  // quoted in the output. Numeric keys are written as their number text: 0x10 becomes 16, 1e2
  // becomes 100 and 1.50 becomes '1.5'. The whole-number keys are listed first.
  const Accepted cases[] = {
      {"({'scripts/run.js':{size:8705, csize:2565, time:1723212489000, module:\"app\"}})",
       "({'scripts/run.js':{size:8705, csize:2565, time:1723212489000, module:\"app\"}})", nullptr},
      {"{a:1}", "({a:1})", nullptr},
      {" \t\r\n( ( {a : 1 , b:[ 1 ,2 ] } ) ) \n", "({a:1, b:[1, 2]})", nullptr},
      {"{b:1, a:2, c:{}}", "({b:1, a:2, c:{}})", nullptr},
      {"{a:1, a:2}", "({a:2})", nullptr},
      {"{a:1,}", "({a:1})", nullptr},
      {"{if:1, 'null':2, $_x9:3}", "({'if':1, 'null':2, $_x9:3})", nullptr},
      {"{0:1, 1.50:2, 0x10:3, 1e2:4}", "({0:1, 16:3, 100:4, '1.5':2})", nullptr},
      {"{\xE9t\xE9:1}", "({'\\xE9t\\xE9':1})", nullptr},
      // "__proto__" is an ordinary own property, never the prototype
      {"{'__proto__':{x:1}}", "({__proto__:{x:1}})",
       "(function (v) { return Object.getPrototypeOf(v) === Object.prototype && !('x' in v) &&"
       " Object.keys(v).join() == '__proto__'; })"},
      {"{__proto__:null}", "({__proto__:null})",
       "(function (v) { return Object.getPrototypeOf(v) === Object.prototype; })"},
      // arrays and holes
      {"[]", "[]", "(function (v) { return v.length === 0; })"},
      {"[1, , 3]", "[1, , 3]", "(function (v) { return v.length == 3 && !(1 in v); })"},
      {"[1, ,]", "[1, ,]", "(function (v) { return v.length == 2 && !(1 in v); })"},
      {"[1,]", "[1]", "(function (v) { return v.length == 1; })"},
      {"[,]", "[,]", "(function (v) { return v.length == 1 && !(0 in v); })"},
      {"[, ,]", "[, ,]", "(function (v) { return v.length == 2; })"},
      {"[undefined, (void 0)]", "[undefined, undefined]",
       "(function (v) { return v.length == 2 && (0 in v) && (1 in v); })"},
      // strings, both quote styles; each byte of the text is one character
      {"'it\\'s'", "\"it's\"", nullptr},
      {"\"\\x41\\u0042\\n\\t\\r\\b\\f\\v\\0\\\\\\/\\\"\\'\"", "\"AB\\n\\t\\r\\b\\f\\v\\x00\\\\/\\\"'\"", nullptr},
      {"'\xE9'", "\"\\xE9\"", "(function (v) { return v.length == 1 && v.charCodeAt(0) == 0xE9; })"},
      {"'\\xE9\\xff'", "\"\\xE9\\xFF\"", "(function (v) { return v == '\\u00e9\\u00ff'; })"},
      {"'\\u20AC\\u0100'", "\"\\u20AC\\u0100\"", "(function (v) { return v.charCodeAt(0) == 0x20AC; })"},
      {"'\x01\t\x7F'", "\"\\x01\\t\\x7F\"", nullptr},
      // numbers
      {"0", "0", nullptr},
      {"-0", "-0", "(function (v) { return 1 / v == -Infinity; })"},
      {"42", "42", nullptr},
      {"-17", "-17", nullptr},
      {"0x1F", "31", nullptr},
      {"0X1f", "31", nullptr},
      {"-0x10", "-16", nullptr},
      {"1e3", "1000", nullptr},
      {"1E+3", "1000", nullptr},
      {"1.5e-3", "0.0015", nullptr},
      {".5", "0.5", nullptr},
      {"5.", "5", nullptr},
      {"0.1", "0.1", "(function (v) { return v === 0.1; })"},
      {"123456789012345678", "123456789012345680", nullptr},
      {"9007199254740993", "9007199254740994", nullptr},  // as Duktape's own evaluation rounds it
      {"1e+21", "1e+21", nullptr},
      {"NaN", "NaN", "(function (v) { return typeof v == 'number' && v !== v; })"},
      {"Infinity", "Infinity", nullptr},
      {"-Infinity", "-Infinity", nullptr},
      // words and the parenthesised forms
      {"true", "true", nullptr},
      {"false", "false", nullptr},
      {"null", "null", nullptr},
      {"undefined", "(void 0)", nullptr},
      {"(void 0)", "(void 0)", nullptr},
      {"( void  0 )", "(void 0)", nullptr},
      {"(new Date(0))", "(new Date(0))", "(function (v) { return v instanceof Date && v.getTime() === 0; })"},
      {"(new Date(-86400000))", "(new Date(-86400000))", nullptr},
      {"( new  Date ( 1.5e3 ) )", "(new Date(1500))", nullptr},
      {"(new Date(NaN))", "(new Date(NaN))", nullptr},
      {"{d:(new Date(5)), u:(void 0)}", "({d:(new Date(5)), u:undefined})", nullptr},
      {"((((1))))", "1", nullptr},
      {"[(1), ({a:(2)})]", "[1, {a:2}]", nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(read(c.text, &out)) << c.text << ": " << out;
    EXPECT_EQ(out, c.source) << c.text;
    if (c.check) {
      // The check function receives the value read, which is still on top of the stack.
      EXPECT_TRUE(holds(c.check)) << c.text;
    }
    // Pops the value that each successful read leaves behind.
    duk_pop(ctx);
  }
}

struct Refused {
  std::string text;
  size_t offset;
};

TEST_F(Literal, RefusesAnythingElseNamingTheOffset) {
  // The offset is where reading stopped. For "{a:1 b:2}" it is 5, the position of b. Unterminated
  // strings report their opening quote at 0. In "(new Date())" it is 10, the closing ')'. 1001
  // brackets fail at the 1001st, offset 1000. 100000 '{' fail at 1, where a key was due.
  // Parentheses do not count toward the depth limit, so 100000 '(' fail only at the end of the
  // text.
  const Refused cases[] = {
      {"", 0},
      {"   ", 3},
      {"(", 1},
      {"(1", 2},
      {"((1)", 4},
      {"1)", 1},
      {"{", 1},
      {"{a", 2},
      {"{a:", 3},
      {"{a:1", 4},
      {"{a:1,,}", 5},
      {"{a:1 b:2}", 5},
      {"{-1:1}", 1},
      {"{a:b}", 3},
      {"{'a':1", 6},
      {"{a:1}{", 5},
      {"({a:1}))", 7},
      {"[1 2]", 3},
      {"[1,", 3},
      {"[1, 2", 5},
      {"[1]x", 3},
      {"'abc", 0},
      {"'abc\\", 0},
      {"'\xE9", 0},
      {"\"a\nb\"", 2},
      {"'a\rb'", 2},
      {"'\\q'", 1},
      {"'\\x4'", 1},
      {"'\\u12'", 1},
      {"'\\01'", 1},
      {"\"\\u00e9\"x", 8},
      {"01", 0},
      {"1.2.3", 0},
      {"1e", 0},
      {"1e+", 0},
      {"0x", 0},
      {"0xg", 0},
      {"--1", 0},
      {"-", 0},
      {".", 0},
      {"5px", 0},
      {"-Infinityx", 0},
      {"Infinityx", 0},
      {"1 2", 2},
      {"1+1", 1},
      {"truex", 0},
      {"nul", 0},
      {"foo", 0},
      {"foo()", 0},
      {"alert(1)", 0},
      {"this", 0},
      {"/re/", 0},
      {"(function(){})", 1},
      {"new Date(0)", 0},
      {"void 0", 0},
      {"(new Date())", 10},
      {"(new Date(0x))", 10},
      {"(new Foo(1))", 1},
      {"(new Date(0)", 12},
      {"(void 1)", 6},
      {"(void)", 5},
      {"(new Number(5))", 1},
      {std::string("\0", 1), 0},
      {std::string("[1]\0", 4), 3},
      {std::string(1001, '[') + std::string(1001, ']'), 1000},
      {std::string(100000, '{'), 1},
      {std::string(100000, '['), 1000},
      {std::string(100000, '('), 100000},
  };
  for (const auto& c : cases) {
    std::string error;
    ASSERT_FALSE(read(c.text, &error)) << c.text;
    // Only the " at offset N" part is matched, because the wording of the message differs from
    // case to case.
    std::string where = " at offset " + std::to_string(c.offset);
    EXPECT_NE(error.find(where), std::string::npos) << c.text.substr(0, 40) << " -> " << error;
  }
  std::string error;
  // Two messages are checked word for word: the separator that was expected and the word that is
  // not a literal.
  read("[1 2]", &error);
  EXPECT_EQ(error, "literal: expected ',' or ']', found '2' at offset 3");
  read("{a:alert(1)}", &error);
  EXPECT_EQ(error, "literal: 'alert' is not a literal at offset 3");
}

TEST_F(Literal, NestingUpTo1000LevelsIsRead) {
  std::string out;
  // 1000 levels is the deepest accepted; one more is refused in the test above. uneval writes the
  // value back as the very same text.
  std::string text = std::string(1000, '[') + "0" + std::string(1000, ']');
  ASSERT_TRUE(read(text, &out));
  EXPECT_EQ(out, text);
  duk_pop(ctx);
}

// Truncated and mutated texts: the reader either returns a value or fails with an offset,
// never crashes, and leaves the stack balanced.
TEST_F(Literal, MutatedTextsNeverCrash) {
  const char* const seeds[] = {
      "({'scripts/run.js':{size:8705, csize:2565, time:1723212489000, module:\"app\", recurse:true}})",
      "[1, , \"a\\\"b\\\\\\n\\xE9\\u20AC\", -0, 1.5e-7, 0x1F, NaN, -Infinity, [], {}, ,]",
      "({a:(new Date(0)), b:(void 0), c:null, d:false, 'e f':'g\\'h', 0:[[[{x:[1]}]]]})",
      "((([{'__proto__':{}}, undefined, true])))",
  };
  // Edits draw mostly on characters from the literal syntax, so many mutants stay close to valid
  // text, plus the high byte 0xE9.
  const std::string alphabet = "{}[](),:'\"\\-.0123456789eExXuvoidnewDatNIfy \t\n\xE9";
  // A fixed seed makes every round the same on every run, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 20000; round++) {
    std::string text = seeds[rng() % 4];
    int edits = 1 + static_cast<int>(rng() % 4);
    // The loop stops on an empty text, because rng() % text.size() would otherwise divide by zero.
    for (int e = 0; e < edits && !text.empty(); e++) {
      size_t at = rng() % text.size();
      switch (rng() % 6) {
        case 0: text.resize(at); break;  // truncate
        case 1: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 2: text[at] = static_cast<char>(rng() % 256); break;
        case 3: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 4: text.erase(at, 1 + rng() % 8); break;
        // Copies a piece of up to 16 bytes from a random place and inserts it at the chosen
        // position.
        default: text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 16)); break;
      }
    }
    duk_idx_t top = duk_get_top(ctx);
    std::string error;
    // A success must push exactly one value and a refusal none; either way the stack is checked.
    if (rk2::pushLiteral(ctx, text, &error)) {
      accepted++;
      ASSERT_EQ(duk_get_top(ctx), top + 1) << text;
      EXPECT_FALSE(rk2::unevalValue(ctx, -1).empty()) << text;
      duk_pop(ctx);
    } else {
      refused++;
      ASSERT_EQ(duk_get_top(ctx), top) << text;
      EXPECT_NE(error.find(" at offset "), std::string::npos) << text << " -> " << error;
    }
  }
  // Both outcomes must occur often, so the mutations neither always break the text nor always
  // leave it readable.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}

// uneval's text reads back to a value with the same text, and evaluating the text agrees.
TEST_F(Literal, RoundTripsWhatUnevalWrites) {
  const char* const values[] = {
      "undefined", "null", "true", "false", "0", "-0", "1", "-1", "0.1", "1/3", "-1e-7", "1e21",
      "-1.7976931348623157e308", "5e-324", "Math.pow(2, 53) + 2", "NaN", "Infinity", "-Infinity",
      "''", "'plain'", "'q\"uote\\'s\\\\'", "'\\0\\x01\\x1f\\x7f\\x80\\xe9\\xff'", "'\\u0100\\u20ac\\uffff'",
      "'\\ud800'", "'\\n\\r\\t\\b\\f\\v'",
      "(function () { var s = ''; for (var i = 0; i < 256; i++) s += String.fromCharCode(i); return s; })()",
      "({})", "[]", "[1, , 3]", "[1, ,]", "new Array(3)", "[undefined]",
      "({'scripts/run.js':{size:8705, csize:2565, time:1723212489000, module:'app'}})",
      "({a:{b:{c:[1, {d:'e'}]}}, 'if':1, '':2, 'a b':3, '\\xe9':4, 0:5, '01':6, '-1':7, '1.5':8})",
      "({'__proto__':{x:1}})", "({d:new Date(0), n:new Date(NaN), m:new Date(-1)})", "new Date(1723212489000)",
      "(function () { var o = {}; o.self = o; o.list = [o, 1]; return o; })()",
      "(function () { var v = 0; for (var i = 0; i < 1000; i++) v = i % 2 ? [v] : {k:v}; return v; })()",
  };
  for (const char* v : values) {
    // first is uneval's text for the evaluated value. It must be read back to a value whose uneval
    // is the same text.
    std::string first = evalSource(v);
    ASSERT_FALSE(first.empty()) << v;
    std::string again;
    ASSERT_TRUE(read(first, &again)) << v << ": " << first << ": " << again;
    duk_pop(ctx);
    EXPECT_EQ(again, first) << v;
    // The engine evaluating the same text must give the same uneval too.
    EXPECT_EQ(evalSource(first), first) << v;  // the engine reads the same text the same way
  }
}

// Every byte, alone and between others, as a string value (double quotes) and as a name
// (single quotes): the writer's escapes read back to the same byte, and the text it writes
// is printable ASCII.
TEST_F(Literal, EveryByteRoundTripsThroughWriterAndReader) {
  for (int b = 0; b < 256; b++) {
    std::string one(1, static_cast<char>(b));
    // Each byte is tried alone, and then doubled after "a" next to a quote, a double quote and a
    // backslash, which the writer has to escape.
    for (const std::string& str : {one, "a" + one + one + "'\"\\z"}) {
      duk_push_object(ctx);
      rk2::pushBytes(ctx, str);
      duk_put_prop_string(ctx, -2, "v");
      // The same bytes, behind a 'k', form a property name, so the escapes for names are covered
      // too.
      rk2::pushBytes(ctx, "k" + str);
      duk_push_true(ctx);
      // duk_put_prop takes the key and value from the top of the stack and sets them on the object
      // below them.
      duk_put_prop(ctx, -3);  // { v: str, k<str>: true }
      std::string text = rk2::unevalValue(ctx, -1);
      duk_pop(ctx);
      // Every byte of the written text must lie between 0x20 and 0x7E.
      for (char c : text) ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << b << ": " << text;
      std::string error;
      ASSERT_TRUE(rk2::pushLiteral(ctx, text, &error)) << "byte " << b << ": " << error;
      duk_get_prop_string(ctx, -1, "v");
      // The bytes of "v" read back must equal the original string.
      EXPECT_EQ(rk2::getBytes(ctx, -1), str) << "byte " << b << ": " << text;
      duk_pop(ctx);
      rk2::pushBytes(ctx, "k" + str);
      // duk_get_prop replaces the key with the value and returns true only if the property exists.
      EXPECT_TRUE(duk_get_prop(ctx, -2)) << "byte " << b << ": " << text;
      // Pops the property value and the object read back.
      duk_pop_2(ctx);
    }
  }
}

TEST_F(Literal, RefusesTheFormsThatAreNotData) {
  // Each of these forms evaluates to a function, an Error, a RegExp, a wrapper object or an array
  // holding a native function. The reader must refuse whatever text uneval writes for them.
  const char* const values[] = {"(function f() {})", "new Error('m')", "/x/g", "new Number(1)",
                                "new String('s')", "new Boolean(true)", "[Math.max]"};
  for (const char* v : values) {
    std::string text = evalSource(v), error;
    EXPECT_FALSE(read(text, &error)) << text;
  }
}

TEST_F(Literal, LargeDirectoriesRoundTrip) {
  std::string text = evalSource(
      "(function () { var o = {}; for (var i = 0; i < 100000; i++)"
      " o['scripts/m' + i + '.js'] = {size:i, csize:i >> 1, time:1723212489000 + i, module:'app'}; return o; })()");
  // 100000 entries give over 6 MB of text.
  ASSERT_GT(text.size(), 6000000u);
  std::string again;
  ASSERT_TRUE(read(text, &again));
  // The count of keys and the last entry are checked on the value read, before the text is
  // compared.
  EXPECT_TRUE(holds("(function (v) { return Object.keys(v).length == 100000 && v['scripts/m99999.js'].size == 99999; })"));
  duk_pop(ctx);
  EXPECT_EQ(again, text);
}

}  // namespace
