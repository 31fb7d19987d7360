// test_uneval.js: uneval() and toSource() as scripts see them: the literal text of each kind of
// value, byte strings, cycles, the nesting limit, and that evaluating the text copies the data.

function bytes(from, to) {
  var s = "";
  for (var c = from; c <= to; c++) s += String.fromCharCode(c);
  return s;
}

test("uneval writes the literal text of each kind of value", function () {
  var holes = [1, , 3];
  var cases = [
    [undefined, "(void 0)"],
    [null, "null"],
    [true, "true"],
    [0, "0"],
    [-0, "-0"],
    [8705, "8705"],
    [-2.5e-7, "-2.5e-7"],
    [1e21, "1e+21"],
    [NaN, "NaN"],
    [-Infinity, "-Infinity"],
    ["", '""'],
    ["say \"hi\", it's", '"say \\"hi\\", it\'s"'],
    ["back\\slash", '"back\\\\slash"'],
    ["\n\r\t\b\f\v\0\x01\x1f\x7f", '"\\n\\r\\t\\b\\f\\v\\x00\\x01\\x1F\\x7F"'],
    [bytes(0x80, 0x83) + "\xe9\xff", '"\\x80\\x81\\x82\\x83\\xE9\\xFF"'],
    ["\u0100\u20ac", '"\\u0100\\u20AC"'],
    [{}, "({})"],
    [{'scripts/run.js': {size: 8705, csize: 2565}}, "({'scripts/run.js':{size:8705, csize:2565}})"],
    [{a: 1, b: {c: 2, d: [3, {e: "f"}]}}, '({a:1, b:{c:2, d:[3, {e:"f"}]}})'],
    [{"a b": 1, "": 2, "it's": 3, "if": 4, "x1": 5, "0": 6, "01": 7}, "({0:6, 'a b':1, '':2, 'it\\'s':3, 'if':4, x1:5, '01':7})"],
    [{u: undefined, n: null}, "({u:undefined, n:null})"],
    [[1, "a"], '[1, "a"]'],
    [holes, "[1, , 3]"],
    [[1, , ], "[1, ,]"],
    [new Array(2), "[, ,]"],
    [[[]], "[[]]"],
    [new Date(0), "(new Date(0))"],
    [{when: new Date(1723212489000)}, "({when:(new Date(1723212489000))})"],
    [/a\/b/gi, "/a\\/b/gi"],
    [new Number(5), "(new Number(5))"],
    [new String("s"), '(new String("s"))'],
    [new Boolean(true), "(new Boolean(true))"]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(uneval(cases[i][0]), cases[i][1], "case " + i);
});

test("toSource is uneval for objects and the wrapper form for primitives", function () {
  var o = {a: [1, {b: "c"}]};
  assertEqual(o.toSource(), uneval(o));
  assertEqual([1, , "x"].toSource(), '[1, , "x"]');
  assertEqual(new Date(0).toSource(), "(new Date(0))");
  assertEqual((5).toSource(), "(new Number(5))");
  assertEqual("a\"b".toSource(), '(new String("a\\"b"))');
  assertEqual(false.toSource(), "(new Boolean(false))");
  assertEqual(/x/m.toSource(), "/x/m");
  var names = [];
  for (var k in o) names.push(k);
  for (k in [1]) names.push(k);
  assertEqual(names.join(), "a,0", "toSource is not enumerable");
});

test("an error's source form names its type, message, file and line", function () {
  var text = (new TypeError("bad \"value\"")).toSource();
  assertTrue(/^\(new TypeError\("bad \\"value\\"", "[^"]*test_uneval\.js", \d+\)\)$/.test(text), text);
  var e = new Error("m");
  Object.defineProperty(e, "fileName", {value: "f.js"});
  Object.defineProperty(e, "lineNumber", {value: 12});
  assertEqual(e.toSource(), '(new Error("m", "f.js", 12))');
  assertEqual(uneval([e]), '[(new Error("m", "f.js", 12))]');
  try {
    null.x;
  } catch (caught) {
    assertEqual(caught.toSource().indexOf("(new TypeError(\""), 0, caught.toSource());
  }
});

test("functions are written with the engine's function text in parentheses", function () {
  assertEqual(uneval(function named(a, b) { return a + b; }), "(function named() { [ecmascript code] })");
  assertEqual(uneval({f: Math.max}), "({f:(function max() { [native code] })})");
});

test("the text is a byte string: one byte per character, ASCII for every string value", function () {
  var all = bytes(0, 255);
  var text = uneval(all);
  for (var i = 0; i < text.length; i++)
    assertTrue(text.charCodeAt(i) < 0x80, "character " + i + " of the text");
  assertEqual(eval(text), all);
  // quotes, printable ASCII, \" and \\, the six letter escapes, \xHH for the other 155
  assertEqual(text.length, 2 + 95 + 2 + 6 * 2 + (26 + 1 + 128) * 4);
});

test("cycles are written as empty objects and arrays, never followed", function () {
  var o = {name: "o"};
  o.self = o;
  o.list = [o, 1];
  assertEqual(uneval(o), '({name:"o", self:{}, list:[{}, 1]})');
  var a = [1];
  a.push(a);
  assertEqual(uneval(a), "[1, []]");
  var shared = {x: 1};
  assertEqual(uneval([shared, shared]), "[{x:1}, {x:1}]", "a shared object is not a cycle");
});

test("nesting deeper than 1000 objects is refused with an error", function () {
  var v = 0;
  for (var i = 0; i < 1000; i++) v = [v];
  assertEqual(uneval(v).length, 2001);
  v = [v];
  var e = assertThrows(function () { uneval(v); }, "nested deeper than 1000 levels");
  assertEqual(e.name, "RangeError");
});

test("a getter that throws passes its exception through uneval", function () {
  var o = {a: 1};
  Object.defineProperty(o, "b", {enumerable: true, get: function () { throw new Error("from getter"); }});
  assertThrows(function () { uneval(o); }, "from getter");
  assertEqual(uneval({ok: 1}), "({ok:1})");
});

test("evaluating the text copies the data", function () {
  var values = [
    {'scripts/run.js': {size: 8705, csize: 2565, time: 1723212489000, module: "app", recurse: true}},
    [1, , "two", [3, {four: 4}], null, -0, 1 / 3, ,],
    {text: bytes(0, 255), date: new Date(86400000), nested: {deeper: {deepest: [undefined]}}}
  ];
  for (var i = 0; i < values.length; i++) {
    var text = uneval(values[i]);
    var copy = eval(text);
    assertEqual(uneval(copy), text, "value " + i);
    assertTrue(copy !== values[i]);
  }
});

test("a directory of 100,000 entries is written whole", function () {
  var fsd = {};
  for (var i = 0; i < 100000; i++) fsd["scripts/m" + i + ".js"] = {size: i, csize: i >> 1};
  var text = uneval(fsd);
  assertEqual(text.indexOf("({'scripts/m0.js':{size:0, csize:0}, 'scripts/m1.js':{size:1, csize:0}, "), 0);
  assertEqual(text.slice(-47), "'scripts/m99999.js':{size:99999, csize:49999}})");
  var expected = 4 + 2 * 99999;  // ({ }) and the separators
  for (i = 0; i < 100000; i++)
    expected += "'scripts/m.js':{size:, csize:}".length + 2 * String(i).length + String(i >> 1).length;
  assertEqual(text.length, expected);
});
