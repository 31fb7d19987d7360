// test_utils_format.js: the formatters of scripts/libs/utils.js: S and X, dump (exact text,
// levels, escaping of values and property names, round trip through a saved settings file),
// Date.prototype.format, Error.prototype.toString and the String helpers.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/settings.js");

test("S replaces numeric and named tokens and leaves the rest", function () {
  var cases = [
    [["x={0}, y={y}", 1], "x=1, y={y}"],
    [["{a}-{1}", {a: 5}, 7], "5-7"],
    [["{{0} z}", "q"], "{q z}"],
    [["{0}{1}", "a"], "aundefined"],
    [["{missing}", {}], "undefined"],
    [["{}, {a-b}, {0", {a: 1}], "{}, {a-b}, {0"],
    [["{0}{0}{10}", "r", 1, 2, 3, 4, 5, 6, 7, 8, 9, "ten"], "rrten"],
    [["{length}", [1, 2, 3]], "3"],
    [["{name}", "text"], "{name}"],
    [["{x}", null], "{x}"],
    [[12], "12"],
    [[true], "true"],
    [["no tokens"], "no tokens"]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(S.apply(null, cases[i][0]), cases[i][1], "case " + i);
  assertEqual(S(undefined), undefined);
  assertEqual(S(null), null);
  assertTrue(String.format === S);
});

test("X escapes its arguments for HTML and replaces numeric tokens only", function () {
  assertEqual(X("<b>{0}</b>&{1} {name}", "\"a\" & <b>", 5), "<b>&quot;a&quot; &amp; &lt;b&gt;</b>&5 {name}");
  assertEqual(X(null), null);
});

test("dump writes the exact nested text", function () {
  assertEqual(dump({a: [1, "x\n"]}, 3), "\r\n{\r\n  \"a\": \r\n  [1, \"x\\n\"\r\n  ]\r\n}");
  assertEqual(dump({a: {b: 1}, c: [1, 2], f: function () {}}),
              "\r\n{\r\n  \"a\": \"[object]\", \r\n  \"c\": \"[array size: 2]\", \r\n  \"f\": \"[function]\"\r\n}");
  assertEqual(dump({}, 2), "\r\n{\r\n}");
  assertEqual(dump([], 2, "\n"), "\n[\n]");
  assertEqual(dump({a: {b: [true, null]}}, 5, ""), "{  \"a\":   {    \"b\":     [true, null    ]  }}");
});

test("dump of single values", function () {
  var when = new Date(2024, 0, 2, 3, 4, 5, 6);
  var cases = [
    [null, "null"],
    [undefined, "undefined"],
    [true, "true"],
    [-1.5, "-1.5"],
    ["", "\"\""],
    ["a\"b\\c\r\nd\te", "\"a\\\"b\\\\c\\r\\nd\te\""],
    ["nul\x00", "\"nul\\x00\""],
    ["\xe9\u20ac", "\"\xe9\\u20ac\""],
    [when, "2024/01/02-03:04:05.006"],
    [new String("boxed"), "\"boxed\""],
    [[1, [2]], "\r\n[1, \"[array size: 1]\"\r\n]"]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(dump(cases[i][0]), cases[i][1], "case " + i);
  assertEqual(dump({a: 1}, 0), "\"[object]\"");
  assertEqual(dump([1, 2, 3], 0), "\"[array size: 3]\"");
});

test("dump of an error shows its fields", function () {
  var text = dump(new TypeError("bad value"));
  assertTrue(text.indexOf("\"name\": \"TypeError\"") >= 0, text);
  assertTrue(text.indexOf("\"message\": \"bad value\"") >= 0, text);
  assertTrue(text.indexOf("\"lineNumber\": ") >= 0, text);
});

test("dump escapes property names like values: any key reads back the same", function () {
  var keys = ["say \"hi\"", "back\\slash", "line\nfeed", "carriage\rreturn", "nul\x00byte", "it's", "", "a.b",
              "\xe9t\xe9", "euro \u20ac", "__proto__x", "\\\"\n"];
  var obj = {};
  for (var i = 0; i < keys.length; i++) obj[keys[i]] = {value: keys[i], n: i};
  var text = dump(obj, 10);
  // Evaluated directly...
  var back = (0, eval)("(" + text + ")");
  assertTrue(compareObjects(back, obj), "evaluated: " + text);
  // ... and through a settings file written to disk and read back, where text is UTF-8 bytes:
  // the UTF-16 key comes back as its UTF-8 bytes.
  var path = tempDir() + "/keys_cfg.js";
  File.put(path, Settings.format(obj));
  var loaded = loadUserFile(path);
  assertTrue(loaded !== null, "the saved file loads");
  var read = keys.slice();
  read[9] = "euro \xe2\x82\xac";
  for (var j = 0; j < keys.length; j++) {
    assertTrue(Object.prototype.hasOwnProperty.call(loaded, read[j]), "key " + j + " " + uneval(read[j]));
    assertEqual(loaded[read[j]].value, read[j], "value " + j);
  }
  assertEqual(Object.keys(loaded).length, keys.length);
});

test("Date.prototype.format is local time with fixed widths and is not enumerable", function () {
  assertEqual(new Date(2024, 11, 31, 23, 59, 58, 999).format(), "2024/12/31-23:59:58.999");
  assertEqual(new Date(2001, 1, 3, 4, 5, 6, 70).format(), "2001/02/03-04:05:06.070");
  var names = [];
  for (var k in new Date()) names.push(k);
  assertEqual(names.length, 0);
  assertEqual(Date.dayTime, 86400000);
});

test("Error.prototype.toString gives name, message, place and stack", function () {
  var e = new RangeError("out of range");
  var text = String(e);
  var lines = text.split("\n");
  assertEqual(lines[0], "ERROR RangeError : out of range");
  assertEqual(lines[1], "  in file " + e.fileName + ":" + e.lineNumber);
  assertEqual(lines[2], "RangeError: out of range", "the stack keeps its usual first line");
  assertEqual(e.stack.split("\n")[0], "RangeError: out of range");
  assertTrue(/test_utils_format\.js$/.test(e.fileName), e.fileName);
  try {
    null.x();
  } catch (thrown) {
    assertEqual(String(thrown).split("\n")[0].indexOf("ERROR TypeError : "), 0);
  }
});

test("String padding, trimming and findIn", function () {
  var cases = [
    [String.leftPad(7, 3, "0"), "007"],
    [String.leftPad("abcd", 2), "abcd"],
    [String.leftPad("a", 3), "  a"],
    [String.rightPad("a", 3), "a  "],
    [String.rightPad("a", 4, "-"), "a---"],
    [String.rightPad("toolong", 3), "toolong"],
    [String.trim(" \t\r\n\fx y\f\n "), "x y"],
    [String.trim("\u00a0x"), "\u00a0x"]
  ];
  for (var i = 0; i < cases.length; i++) assertEqual(cases[i][0], cases[i][1], "case " + i);
  assertEqual("b".findIn(["a", "b"]), 1);
  assertEqual("c".findIn(["a", "b"]), -1);
  assertEqual("1".findIn([1, "1"]), 1);
  var names = [];
  for (var k in "ab") names.push(k);
  assertEqual(names, ["0", "1"], "findIn is not enumerable");
});
