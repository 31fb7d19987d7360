// test_json.js: JSON.encode and JSON.decode of scripts/libs/json.js (the writer's exact text,
// data-only reading of JSON and of the stored literal form, refusal of code, texts that look
// like code coming back as data) and the second-precision dates of JSON.stringify.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/json.js");

// Texts built to break out of a literal if one were ever evaluated.
var TJ_HOSTILE = [
  "\"}); System.exit(1); ({\"",
  "}); System.exit(1); ({",
  "'}); System.exit(1); ({'",
  "\\\"}); System.exit(1); ({\\",
  "\")}); System.exit(1); //",
  "</script><script>System.exit(1)</script>",
  "\u2028}); System.exit(1); ({\u2029"
];

test("JSON.encode writes the documented text for each kind of value", function () {
  var cases = [
    [{a: undefined, b: null, c: [1, undefined, 2]}, "{\"b\":null,\"c\":[1,2]}"],
    ["a\tb", "\"a\\tb\""],
    [new Date(0), "(new Date(0))"],
    [new Date(-1500), "(new Date(-1500))"],
    [undefined, "null"], [null, "null"], [NaN, "null"], [Infinity, "null"], [-Infinity, "null"],
    [0, "0"], [-0, "0"], [1.5, "1.5"], [1e21, "1e+21"], [-3, "-3"], [true, "true"], [false, "false"],
    ["\b\t\n\f\r\"\\", "\"\\b\\t\\n\\f\\r\\\"\\\\\""],
    ["\x00\x01\x1a\x1f\x7f", "\"\\u0000\\u0001\\u001a\\u001f\x7f\""],
    ["\xe9\u20ac\u2028\u2029/", "\"\xe9\u20ac\u2028\u2029/\""],
    [[], "[]"], [{}, "{}"], [[function () {}, 1, undefined], "[1]"],
    [{f: function () {}, n: [null, {x: "y"}], "quoted \"name\"": 1}, "{\"n\":[null,{\"x\":\"y\"}],\"quoted \\\"name\\\"\":1}"],
    [[new Date(5), {d: new Date(6)}], "[(new Date(5)),{\"d\":(new Date(6))}]"],
    [new String("s"), "\"s\""], [new Number(2), "2"], [new Boolean(false), "false"],
    [{toXMLString: function () { return "<a b=\"1\"/>"; }}, "<a b=\"1\"/>"]
  ];
  for (var i = 0; i < cases.length; i++) {
    assertEqual(JSON.encode(cases[i][0]), cases[i][1], "case #" + i);
    // Beside a date the whole value goes through the script writer, which must agree.
    if (cases[i][0] !== undefined)
      assertEqual(JSON.encode([cases[i][0], new Date(0)]), "[" + cases[i][1] + ",(new Date(0))]", "script writer #" + i);
  }
});

test("JSON.encode gives the same text whichever writer takes a value", function () {
  var holey = [1, , 3];
  var withToJSON = {toJSON: function () { return "replaced"; }, a: 1};
  var selfJSON = {toJSON: function () { return this; }, b: 2};
  var getterCalls = 0, withGetter = {};
  Object.defineProperty(withGetter, "g", {enumerable: true, get: function () { getterCalls++; return {n: getterCalls}; }});
  var args = (function () { return arguments; })(7, 8);
  var err = new Error("boom");
  err.code = 5;
  var nullProto = Object.create(null);
  nullProto.k = "v";
  var cases = [
    [holey, "[1,3]"],
    [[undefined], "[]"],
    [{a: undefined, f: function () {}, b: [null, NaN, -Infinity]}, "{\"b\":[null,null,null]}"],
    [withToJSON, "{\"a\":1}"],
    [{x: withToJSON}, "{\"x\":{\"a\":1}}"],
    [selfJSON, "{\"b\":2}"],
    [args, "{\"0\":7,\"1\":8}"],
    [err, "{\"code\":5}"],
    [/re/g, "{}"],
    [nullProto, "{\"k\":\"v\"}"],
    [{s: "\u2028", t: "a\\u2028b"}, "{\"s\":\"\u2028\",\"t\":\"a\\\\u2028b\"}"],
    [{deep: {deeper: [{date: new Date(7)}]}}, "{\"deep\":{\"deeper\":[{\"date\":(new Date(7))}]}}"]
  ];
  for (var i = 0; i < cases.length; i++) assertEqual(JSON.encode(cases[i][0]), cases[i][1], "case #" + i);
  assertTrue(/^\{"g":\{"n":\d+\}\}$/.test(JSON.encode(withGetter)), "a getter's fresh object is written");
});

test("JSON.encode writes own enumerable properties only and refuses cycles", function () {
  function Point() {
    this.x = 1;
  }
  Point.prototype.y = 2;
  var p = new Point();
  Object.defineProperty(p, "hidden", {value: 3, enumerable: false});
  assertEqual(JSON.encode(p), "{\"x\":1}");
  var loop = {a: {}};
  loop.a.back = loop;
  assertThrows(function () { JSON.encode(loop); }, "cyclic");
  var arr = [];
  arr.push(arr);
  assertThrows(function () { JSON.encode(arr); }, "cyclic");
  var shared = {v: 1};
  assertEqual(JSON.encode({a: shared, b: shared}), "{\"a\":{\"v\":1},\"b\":{\"v\":1}}", "shared is not cyclic");
});

test("JSON.encode of strings matches the engine's writer outside U+2028 and U+2029", function () {
  var all = "";
  for (var c = 0; c < 0x3000; c++) all += String.fromCharCode(c);
  var expected = JSON.stringify(all).replace(/\\u2028/g, "\u2028").replace(/\\u2029/g, "\u2029");
  assertEqual(JSON.encode(all), expected);
  assertEqual(JSON.decode(JSON.encode(all)), all, "and reads back");
});

test("JSON.decode reads JSON texts and the stored literal form", function () {
  var cases = [
    ["({object:\"UPS.PowerSummary.PresentStatus.ACPresent\", value:\"1\"})",
     {object: "UPS.PowerSummary.PresentStatus.ACPresent", value: "1"}],
    ["{\"a\":[1,2.5,-3e2,true,false,null],\"b\":{\"c\":\"\\u00e9\\n\"}}",
     {a: [1, 2.5, -300, true, false, null], b: {c: "\xe9\n"}}],
    [" [ ] ", []],
    ["\"text\"", "text"],
    ["42", 42],
    ["({a:'single', 'b c':\"double\", 1:2})", {"1": 2, a: "single", "b c": "double"}],
    ["{\"k\":\"\u20ac\"}", {k: "\u20ac"}]
  ];
  for (var i = 0; i < cases.length; i++) assertEqual(JSON.decode(cases[i][0]), cases[i][1], "case #" + i);
  var withDate = JSON.decode("({when:(new Date(1234)), n:NaN, u:undefined})");
  assertEqual(withDate.when.getTime(), 1234, "stored dates are data");
  assertTrue(withDate.n !== withDate.n && withDate.hasOwnProperty("u"));
  var proto = JSON.decode("{\"__proto__\":{\"polluted\":1}}");
  assertEqual(Object.getPrototypeOf(proto), Object.prototype);
  assertEqual(({}).polluted, undefined);
});

test("JSON.decode refuses code and anything else outside the data subset", function () {
  var mark = "tjDecodeRan";
  global[mark] = false;
  var bad = [
    "({object:\"UPS.PowerSummary.PresentStatus.ACPresent\", value:f()})",
    "({object:\"x\", value:(function(){" + mark + "=true;})()})",
    "({a:1}); " + mark + " = true; ({",
    "({a:1})," + mark + "=true",
    "{\"a\":1} " + mark,
    "(new Date(" + mark + "=1))",
    "({a:1+1})", "({a:b})", "[1,2", "{a:1", "", "   ", "'unterminated", "this", "new Object()",
    "function(){}", "/re/", "{\"a\":1}}"
  ];
  for (var i = 0; i < bad.length; i++)
    assertThrows(function () { JSON.decode(bad[i]); }, "JSON.decode", "text #" + i);
  assertEqual(global[mark], false, "nothing ran");
  var e = assertThrows(function () { JSON.decode("{a:f()}"); });
  assertTrue(e instanceof SyntaxError, "a SyntaxError");
});

test("Texts that look like code round-trip as data through JSON.encode and uneval", function () {
  for (var i = 0; i < TJ_HOSTILE.length; i++) {
    var event = {object: "UPS.Status", value: TJ_HOSTILE[i], nested: [TJ_HOSTILE[i], {v: TJ_HOSTILE[i]}]};
    var back = JSON.decode(JSON.encode(event));
    assertEqual(back, event, "JSON.encode #" + i);
    var stored = uneval(event);
    assertEqual(JSON.decode(stored), event, "uneval #" + i);
    assertEqual(JSON.decode("(" + stored + ")"), event, "uneval in parentheses #" + i);
    assertEqual(JSON.decode(JSON.stringify(event)), event, "JSON.stringify #" + i);
  }
  var withDate = {d: new Date(86400000), s: TJ_HOSTILE[0]};
  var read = JSON.decode(JSON.encode(withDate));
  assertEqual(read.d.getTime(), 86400000);
  assertEqual(read.s, TJ_HOSTILE[0]);
});

test("JSON.stringify writes dates to the second with Z; JSON.parse is the standard one", function () {
  assertEqual(JSON.stringify(new Date(0)), "\"1970-01-01T00:00:00Z\"");
  assertEqual(JSON.stringify({d: new Date(Date.UTC(2024, 1, 29, 23, 59, 58, 999))}), "{\"d\":\"2024-02-29T23:59:58Z\"}");
  assertEqual(JSON.stringify(new Date(NaN)), "null");
  assertEqual(new Date(0).toJSON(), "1970-01-01T00:00:00Z");
  assertEqual(JSON.stringify({a: [1, {b: 2}]}, null, 1), "{\n \"a\": [\n  1,\n  {\n   \"b\": 2\n  }\n ]\n}", "space");
  assertEqual(JSON.stringify({a: 1, b: 2}, ["b"]), "{\"b\":2}", "replacer list");
  var revived = JSON.parse("{\"a\":[1,2]}", function (k, v) { return typeof v == "number" ? v * 10 : v; });
  assertEqual(revived, {a: [10, 20]}, "reviver");
  var enumerable = Object.prototype.propertyIsEnumerable;
  assertFalse(enumerable.call(JSON, "encode") || enumerable.call(JSON, "decode") || enumerable.call(Date.prototype, "toJSON"));
});
