// test_module.js: the native module interface seen from scripts through the test module
// bin/mtest (tests/module/mtest.cpp): class registration, records and finalisers, every value
// conversion of the table, arrays, property definitions, errors, evaluation inside a native,
// reloading, and engine errors raised inside table calls.

var mtestLoaded = System.loadModule("bin/mtest" + System.dll);

// Calls fn and returns what it threw (fails when it throws nothing).
function thrownBy(fn) {
  try {
    fn();
  } catch (e) {
    return e;
  }
  Assert.fail("expected an exception");
}

test("loading the module registers its class and its object", function () {
  assertTrue(mtestLoaded, "System.loadModule result");
  assertEqual(typeof TestThing, "function");
  assertEqual(typeof MTest, "object");
  assertTrue(TestThing.loads >= 1);
  assertTrue(MTest.global() === global, "slot 18 gives the one global object");
  var d = Object.getOwnPropertyDescriptor(global, "MTest");
  assertEqual([d.enumerable, d.writable], [true, false], "MTest defined with attributes 3");
});

test("a TestThing carries its record, properties and methods", function () {
  var t = new TestThing("pump", 3);
  assertTrue(t instanceof TestThing);
  assertEqual(t.describe(), "pump=3");
  assertEqual(t.value, 3);
  t.value = "4.5";
  assertEqual(t.value, 4.5, "the setter converts with slot 4");
  assertEqual(t.describe(), "pump=4.5");
  assertEqual(t.kind, "TestThing.kind", "the getter receives the property name");
  t.kind = "other";
  assertEqual(t.kind, "TestThing.kind", "a getter without setter is read-only");
  assertEqual(t.tag, undefined, "a plain property starts undefined");
  t.tag = "x";
  assertEqual(t.tag, "x");
  var d = Object.getOwnPropertyDescriptor(t, "name");
  assertEqual([d.value, d.enumerable, d.writable], ["pump", true, false]);
  t.name = "changed";
  assertEqual(t.name, "pump");
  assertTrue(t.rename("valve") === t, "a method may return its object");
  assertEqual([t.name, t.describe()], ["valve", "valve=4.5"]);
  assertEqual(new TestThing("only a name").describe(), "only a name=0");
  var made = TestThing.make("made");
  assertTrue(made instanceof TestThing, "slot 14 makes an object of the prototype's class");
  assertEqual([made.describe(), made.name], ["made=0", "made"]);
});

test("a missing record is reported by the method, not a crash", function () {
  var t = new TestThing("gone");
  assertTrue(t.release());
  assertFalse(t.release(), "the second release finds no record");
  assertEqual(t.value, undefined);
  var cases = [
    function () { t.describe(); },
    function () { t.value = 1; },
    function () { TestThing.prototype.describe.call({}); },
    function () { TestThing.prototype.describe.call(TestThing.prototype); }
  ];
  for (var i = 0; i < cases.length; i++)
    assertThrows(cases[i], "TestThing: no record (released, or not made by the class)", "case " + i);
  assertThrows(function () { TestThing("no new"); }, "TestThing: call it with new");
});

test("a record belongs to its own object, never to objects inheriting from it", function () {
  System.gc();
  var finalized = TestThing.finalized;
  var real = new TestThing("real", 1);
  var heir = Object.create(real);
  assertThrows(function () { heir.describe(); }, "TestThing: no record");
  assertEqual(heir.value, undefined);
  assertFalse(heir.release(), "nothing of its own to release");
  assertEqual(real.describe(), "real=1");
  (function () {
    for (var i = 0; i < 5; i++) Object.create(real);
  })();
  heir = null;
  System.gc();
  assertEqual(real.describe(), "real=1", "finalising the heirs left the record alone");
  assertEqual(TestThing.finalized, finalized);
});

test("the finaliser frees every record once the objects are collected", function () {
  System.gc();
  var created = TestThing.created, finalized = TestThing.finalized;
  (function () {
    for (var i = 0; i < 40; i++) new TestThing("t" + i, i);
    for (var j = 0; j < 10; j++) TestThing.make("m" + j);
    new TestThing("released").release();
  })();
  System.gc();
  assertEqual(TestThing.created - created, 51);
  assertEqual(TestThing.finalized - finalized, 50, "released records are not freed twice");
  TestThing.finalized = 0;
  assertTrue(TestThing.finalized >= 50, "static getters are read-only");
});

test("byte strings cross the table byte for byte", function () {
  var all = [];
  for (var i = 0; i < 256; i++) all.push(i);
  var s = MTest.fromBytes(all, true);
  assertEqual(s.length, 256);
  for (i = 0; i < 256; i++) assertEqual(s.charCodeAt(i), i, "character " + i);
  assertEqual(MTest.bytes(s), all, "slot 1 gives the same 256 bytes back");
  var cases = [
    // [ value, its bytes ]
    ["abc", [97, 98, 99]],
    ["a\u0000b", [97, 0, 98]],
    ["\u00ff\u0080\u00e9", [255, 128, 233]],
    ["\u0100\u20ac", [0x00, 0xac]],  // above 0xFF: the low 8 bits
    [12.5, [49, 50, 46, 53]],
    [null, [110, 117, 108, 108]],
    [true, [116, 114, 117, 101]],
    ["", []]
  ];
  for (i = 0; i < cases.length; i++) assertEqual(MTest.bytes(cases[i][0]), cases[i][1], Assert.show(cases[i][0]));
  assertEqual(MTest.bytes(undefined).length, 9);
  assertEqual(MTest.fromBytes([104, 105, 0, 106]), "hi", "slot 8 stops at the first NUL");
  assertEqual(MTest.fromBytes([104, 105, 0, 106], true), "hi\u0000j", "slot 9 keeps it");
  assertEqual(MTest.fromBytes([0xc3, 0xa9], true), "\u00c3\u00a9", "bytes are not decoded as UTF-8");
  assertEqual(MTest.fromBytes([], true), "");
  assertEqual(MTest.emptyString(), "");
});

test("16-bit characters cross the table whole", function () {
  var cases = [
    ["\u20ac\u0000A", [0x20ac, 0, 65]],
    ["\ud83d\ude00", [0xd83d, 0xde00]],
    ["\u00e9\u00ff", [0xe9, 0xff]],
    [7, [55]],
    ["", []]
  ];
  for (var i = 0; i < cases.length; i++) assertEqual(MTest.chars(cases[i][0]), cases[i][1], Assert.show(cases[i][0]));
  var codes = [0x20ac, 0x41, 0x100, 0xd83d, 0xde00, 0xffff];
  var s = MTest.fromChars(codes);
  assertEqual(s.length, codes.length);
  for (i = 0; i < codes.length; i++) assertEqual(s.charCodeAt(i), codes[i]);
  assertEqual(MTest.fromChars([0x41, 0, 0x42]), "A", "slot 8 stops at the first NUL character");
  var lengths = [["a\u0000b", 3], ["\u20ac", 1], [42, 2], ["", 0], [null, 4]];
  for (i = 0; i < lengths.length; i++) assertEqual(MTest.length(lengths[i][0]), lengths[i][1], Assert.show(lengths[i][0]));
});

test("values keep their kind and numbers convert as in scripts", function () {
  var kinds = [
    [undefined, "void"], [null, "null"], [true, "true"], [false, "false"], [0, "number"], [-0, "number"],
    [NaN, "number"], [Infinity, "number"], [-Infinity, "number"], [1e300, "number"], [-5.25, "number"],
    ["", "string"], ["s", "string"], [{}, "object"], [[], "object"], [function () {}, "object"],
    [new TestThing("k"), "object"]
  ];
  for (var i = 0; i < kinds.length; i++) assertEqual(MTest.kind(kinds[i][0]), kinds[i][1], Assert.show(kinds[i][0]));
  assertEqual(1 / MTest.number(-0), -Infinity, "negative zero survives");
  var numbers = [
    ["12", 12], [" 7 ", 7], ["0x10", 16], [true, 1], [false, 0], [null, 0], [undefined, NaN], ["x", NaN],
    [{valueOf: function () { return 5; }}, 5], [[], 0], [-1.5, -1.5], [Infinity, Infinity]
  ];
  for (i = 0; i < numbers.length; i++) assertEqual(MTest.number(numbers[i][0]), numbers[i][1], Assert.show(numbers[i][0]));
});

test("property getters fall back to their default only for undefined", function () {
  var o = {a: 5, s: "7", n: null, u: undefined, t: "caf\u00e9", e: "\u20ac", p: "0x10", q: null};
  var numbers = [["a", 5], ["s", 7], ["n", 0], ["u", 99], ["missing", 99], ["t", NaN]];
  for (var i = 0; i < numbers.length; i++) assertEqual(MTest.propNumber(o, numbers[i][0], 99), numbers[i][1], numbers[i][0]);
  var bytes = [["t", "caf\u00e9"], ["a", "5"], ["n", "null"], ["u", "(default)"], ["missing", "(default)"]];
  for (i = 0; i < bytes.length; i++) assertEqual(MTest.propBytes(o, bytes[i][0]), bytes[i][1], bytes[i][0]);
  var chars = [["e", "\u20ac"], ["t", "caf\u00e9"], ["u", "d\u20ac\u0100"], ["missing", "d\u20ac\u0100"]];
  for (i = 0; i < chars.length; i++) assertEqual(MTest.propChars(o, chars[i][0]), chars[i][1], chars[i][0]);
  var pointers = [["p", 16], ["u", 42], ["missing", 42], ["q", 0], ["a", 5]];
  for (i = 0; i < pointers.length; i++) assertEqual(MTest.propPointer(o, pointers[i][0]), pointers[i][1], pointers[i][0]);
  var inherited = Object.create({x: "from the prototype"});
  assertEqual(MTest.getProp(inherited, "x"), "from the prototype");
  assertEqual(MTest.getProp(o, "missing"), undefined);
  assertTrue(MTest.getProp({self: o}, "self") === o, "objects keep their identity");
});

test("property names are byte strings too", function () {
  var o = {"caf\u00e9": 1};
  assertEqual(MTest.getProp(o, "caf\u00e9"), 1);
  assertEqual(MTest.propNumber(o, "caf\u00e9", 0), 1);
  assertTrue(MTest.define(o, "\u00e9t\u00e9\u00ff", 2));
  assertEqual(o["\u00e9t\u00e9\u00ff"], 2);
  assertEqual(Object.keys(o), ["caf\u00e9", "\u00e9t\u00e9\u00ff"]);
});

test("pointers print as %p and parse with an automatic base", function () {
  assertEqual(MTest.nullPointer(), "0x0");
  assertTrue(MTest.pointerRoundTrip(), "slot 16 reads back what slot 15 printed");
  var cases = [["0x1f", 31], ["0X1F", 31], ["31", 31], ["017", 15], ["", 0], ["zz", 0], [255, 255], ["0x0", 0]];
  for (var i = 0; i < cases.length; i++) assertEqual(MTest.parsePointer(cases[i][0]), cases[i][1], Assert.show(cases[i][0]));
});

test("enumeration gives the values in for-in order, then the terminator", function () {
  assertEqual(MTest.values({}), [], "an empty object gives only the terminator");
  var proto = {inherited: "i", shadowed: "hidden"};
  var o = Object.create(proto);
  o.b = 1;
  o.a = "x";
  o.shadowed = null;
  o[2] = true;
  Object.defineProperty(o, "hidden", {value: 9, enumerable: false});
  var expected = [];
  for (var k in o) expected.push(o[k]);
  assertEqual(MTest.values(o), expected);
  assertEqual(expected.length, 5, "own, inherited and shadowed properties are each seen once");
  assertEqual(MTest.values([5, "six", 7]), [5, "six", 7]);
  var nested = {inner: {deep: 1}};
  assertTrue(MTest.values(nested)[0] === nested.inner);
  assertEqual(MTest.values({a: 1, b: undefined, c: 3}), [1], "a value of undefined reads as the terminator");
});

test("arrays are made, filled and read through the table", function () {
  var a = MTest.array(3);
  assertEqual([a.length, a[0], 0 in a], [3, undefined, false]);
  assertEqual(MTest.array(0), []);
  assertEqual(MTest.squares(5), [0, 1, 4, 9, 16]);
  assertEqual(MTest.squares(0), []);
  assertEqual(MTest.sum([1, 2, 3.5]), 6.5);
  assertEqual(MTest.sum(["2", true, null]), 3);
  assertEqual(MTest.sum([]), 0);
  var sparse = [];
  sparse[4] = 1;
  assertEqual(MTest.sum(sparse), NaN, "holes read as undefined");
});

test("engine memory is allocated and freed through the table", function () {
  assertEqual(MTest.reverse("ab\u0000c\u00ff"), "\u00ffc\u0000ba");
  assertEqual(MTest.reverse(""), "");
  assertTrue(MTest.allocate(1024));
  assertThrows(function () { MTest.allocate(64 * 1024 * 1024); }, "out of memory", "beyond the heap limit");
  assertTrue(MTest.allocate(1024), "the heap works on after a refused allocation");
});

test("defined properties are enumerable and read-only", function () {
  var o = {};
  var value = {v: 1};
  assertTrue(MTest.define(o, "k", 5));
  assertTrue(MTest.define(o, "obj", value));
  o.k = 6;
  assertEqual(o.k, 5);
  assertTrue(o.obj === value);
  var d = Object.getOwnPropertyDescriptor(o, "k");
  assertEqual([d.enumerable, d.writable], [true, false]);
  assertEqual(Object.keys(o), ["k", "obj"]);
  assertTrue(MTest.define(o, "k", "again"), "a non-permanent property can be defined again");
  assertEqual(o.k, "again");
});

test("errors reported by natives become script exceptions", function () {
  var e = thrownBy(function () { MTest.fail("boom"); });
  assertTrue(e instanceof Error);
  assertEqual(e.message, "mtest failure 7: boom", "printf-style formatting");
  e = thrownBy(function () { MTest.failSilently(); });
  assertTrue(e instanceof Error, "a failure without a report is still an Error");
  assertEqual(thrownBy(function () { MTest.throwNative(); }).message, "a C++ exception from the module");
  assertEqual(MTest.number(3), 3, "the next call starts clean");
});

test("missing arguments give exactly the usage text", function () {
  var t = new TestThing("usage");
  var cases = [
    [function () { new TestThing(); }, "new TestThing(<name>[, <value>])"],
    [function () { t.rename(); }, "TestThing.rename(<name>)"],
    [function () { TestThing.make(); }, "TestThing.make(<name>)"],
    [function () { MTest.bytes(); }, "MTest.bytes(<value>)"],
    [function () { MTest.propNumber({}, "a"); }, "MTest.propNumber(<object>, <name>, <default>)"],
    [function () { MTest.evaluate(); }, "MTest.evaluate(<source>)"],
    [function () { MTest.startWorker("1", 1); }, "MTest.startWorker(<source>, <times>, <pauseMs>)"],
    [function () { MTest.blockingSleep(); }, "MTest.blockingSleep(<ms>)"],
    [function () { System.loadModule(); }, "System.loadModule(<path>)"]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(thrownBy(cases[i][0]).message, "Native function format error: " + cases[i][1]);
});

test("evaluation inside a native returns its value or passes its exception on unchanged", function () {
  assertEqual(MTest.evaluate("1 + 2"), 3);
  assertEqual(MTest.evaluate("var mtestEvalGlobal = 'set'; 7"), 7);
  assertEqual(global.mtestEvalGlobal, "set", "evaluated against the global object");
  var e = thrownBy(function () { MTest.evaluate("throw new RangeError('deep')"); });
  assertTrue(e instanceof RangeError);
  assertEqual(e.message, "deep");
  assertEqual(thrownBy(function () { MTest.evaluate("throw 42"); }), 42);
  global.mtestMarker = {marker: true};
  assertTrue(thrownBy(function () { MTest.evaluate("throw mtestMarker"); }) === global.mtestMarker, "the same object");
  e = thrownBy(function () { MTest.evaluate("\nvar x = ;"); });
  assertEqual([e.name, e.lineNumber], ["SyntaxError", 2]);
  e = thrownBy(function () { MTest.evaluate("MTest.evaluate('MTest.fail(\"inner\")')"); });
  assertEqual(e.message, "mtest failure 7: inner", "through two levels of natives");
});

test("a native that handles a failed evaluation decides the outcome", function () {
  assertEqual(MTest.evaluateOrRecover("throw new Error('ignored')"), "recovered");
  assertEqual(MTest.evaluateOrRecover("'fine'"), "fine");
  assertEqual(thrownBy(function () { MTest.evaluateThenReport("throw new TypeError('first')", "second"); }).message,
              "second", "the later report wins");
  assertEqual(thrownBy(function () { MTest.reportThenEvaluate("reported", "MTest.number(1) + MTest.bytes('x')[0]"); }).message,
              "reported", "natives called by the evaluation do not clear the caller's report");
});

test("an engine error inside a table call unwinds no native frame and reaches the script", function () {
  var bad = {toString: function () { throw new Error("from toString"); }};
  var e = thrownBy(function () { MTest.convertGuarded(bad); });
  assertEqual(e.message, "from toString");
  assertEqual(MTest.liveGuards(), 0, "the native ran to its end: its destructors ran");
  var getter = {};
  Object.defineProperty(getter, "x", {get: function () { throw new TypeError("from a getter"); }});
  e = thrownBy(function () { MTest.getProp(getter, "x"); });
  assertTrue(e instanceof TypeError);
  assertEqual(e.message, "from a getter");
  assertEqual(thrownBy(function () { MTest.number({valueOf: function () { throw 7; }}); }), 7);
  assertEqual(MTest.convertGuarded("fine"), "fine");
  assertEqual(MTest.liveGuards(), 0);
});

test("loading the same module again runs initModule again and keeps the class working", function () {
  System.gc();
  var finalized = TestThing.finalized;
  var before = new TestThing("before", 1);
  var loads = TestThing.loads;
  assertTrue(System.loadModule("bin/mtest" + System.dll));
  assertEqual(TestThing.loads, loads + 1);
  assertEqual(before.describe(), "before=1", "objects made before the reload keep working");
  var after = new TestThing("after", 2);
  assertEqual(after.describe(), "after=2");
  assertTrue(TestThing.make("made") instanceof TestThing, "the module uses the new prototype");
  before = after = null;
  System.gc();
  assertEqual(TestThing.finalized - finalized, 3, "one finaliser per record, old and new class alike");
});

test("the class prototype outlives its global constructor", function () {
  var make = TestThing.make;
  TestThing = undefined;  // nothing else refers to the constructor or the prototype now
  System.gc();
  var t = make("orphan");
  assertEqual(t.describe(), "orphan=0");
  assertEqual(t.kind, "TestThing.kind");
  assertTrue(System.loadModule("bin/mtest" + System.dll), "reloading defines the class again");
  assertEqual(typeof TestThing, "function");
});
