// test_utils_helpers.js: the base helpers (Clock, putOwn, timeStamp, moveAside, describeError,
// withLock) and the object, array, number, binary-string, CSV and password helpers of
// scripts/libs/utils.js, and parseXML's refusal while the host has no XML reader.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");

// ---- base helpers ---------------------------------------------------------------------------

test("Clock: a manual clock moves only when advanced, then real time comes back", function () {
  var before = Date.now();
  assertTrue(Math.abs(Clock.now() - before) < 1000, "real time by default");
  try {
    Clock.useTestTime(1000000);
    assertEqual(Clock.now(), 1000000);
    System.sleep(20);
    assertEqual(Clock.now(), 1000000, "sleeping does not move the manual clock");
    assertEqual(Clock.advance(250), 1000250, "advance returns the new time");
    Clock.advance(750);
    assertEqual(Clock.now(), 1001000);
    Clock.useTestTime(5);
    assertEqual(Clock.now(), 5, "a second useTestTime starts again");
    assertEqual(timeStamp().length, 15, "timeStamp without a date reads the clock");
    assertEqual(timeStamp(), timeStamp(new Date(5)));
  } finally {
    Clock.useRealTime();
  }
  var now = Clock.now();
  assertTrue(now >= before && now - Date.now() <= 0, "real time again");
  Clock.advance(1000000);
  assertTrue(Clock.now() - Date.now() <= 0, "advance leaves real time alone");
});

test("timeStamp is the local YYYYMMDD_HHMMSS of a date; pad2 pads to two digits", function () {
  var cases = [
    [new Date(2024, 0, 2, 3, 4, 5), "20240102_030405"],
    [new Date(1999, 11, 31, 23, 59, 59, 999), "19991231_235959"],
    [new Date(2030, 9, 10, 10, 10, 10), "20301010_101010"]
  ];
  for (var i = 0; i < cases.length; i++) assertEqual(timeStamp(cases[i][0]), cases[i][1], "case " + i);
  assertEqual([pad2(0), pad2(9), pad2(10), pad2(59)], ["00", "09", "10", "59"]);
});

test("putOwn stores __proto__ as an own key and other names as usual", function () {
  var o = {};
  putOwn(o, "__proto__", {polluted: true});
  putOwn(o, "x", 1);
  assertTrue(Object.getPrototypeOf(o) === Object.prototype, "prototype kept");
  assertEqual(o.polluted, undefined);
  assertTrue(Object.prototype.hasOwnProperty.call(o, "__proto__"));
  assertEqual(o.x, 1);
  assertEqual(Object.keys(o), ["__proto__", "x"]);
});

test("moveAside renames to .broken-<stamp>, then _1, _2 while the name is taken", function () {
  var dir = tempDir() + "/aside";
  File.createDir(dir);
  var path = dir + "/data.db";
  try {
    Clock.useTestTime(new Date(2024, 4, 6, 7, 8, 9).getTime());
    var kept = [];
    for (var i = 0; i < 3; i++) {
      File.put(path, "broken " + i);
      kept.push(moveAside(path));
      assertFalse(File.status(path), "the file is out of the way, round " + i);
    }
    var base = path + ".broken-20240506_070809";
    assertEqual(kept, [base, base + "_1", base + "_2"]);
    assertEqual(File.get(base + "_2"), "broken 2");
    assertEqual(moveAside(dir + "/missing"), "", "a failed rename gives the empty text");
  } finally {
    Clock.useRealTime();
  }
});

test("describeError gives the dump of a value and never throws", function () {
  var e = new Error("boom");
  assertTrue(describeError(e).indexOf("boom") >= 0);
  assertEqual(describeError(5), "5");
  var hostile = {};
  Object.defineProperty(hostile, "x", {enumerable: true, get: function () { throw new Error("no"); }});
  assertEqual(typeof describeError(hostile), "string");
});

test("withLock runs under the lock and always releases it; a refused lock runs nothing", function () {
  var events = [];
  var mutex = {
    free: true,
    lock: function () {
      events.push("lock");
      if (!this.free) return false;
      this.free = false;
      return true;
    },
    unlock: function () {
      events.push("unlock");
      this.free = true;
    }
  };
  assertEqual(withLock(mutex, "the test lock", function () {
    events.push("run");
    return 42;
  }), 42);
  assertEqual(events, ["lock", "run", "unlock"]);
  events = [];
  assertThrows(function () {
    withLock(mutex, ["Test", "Unable to lock {0}", "x"], function () { throw new Error("inner"); });
  }, "inner");
  assertEqual(events, ["lock", "unlock"], "released after a throw");
  assertTrue(mutex.free);
  mutex.free = false;
  events = [];
  var logged = [], savedError = global.error;
  global.error = function (module, msg, a0) { logged.push(module + ": " + S(msg, a0)); };
  try {
    assertEqual(withLock(mutex, ["Test", "Unable to lock {0}", "x"], function () { events.push("run"); }, false), false);
    assertEqual(withLock(mutex, "the test lock", function () { events.push("run"); }), undefined);
  } finally {
    global.error = savedError;
  }
  assertEqual(logged, ["Test: Unable to lock x", "Lock: the test lock"], "the refusal is logged");
  assertEqual(events, ["lock", "lock"], "nothing ran, nothing was unlocked");
  var real = new Mutex();
  assertEqual(withLock(real, "a real mutex", function () { return "in"; }), "in");
  assertTrue(real.lock(), "released");
  real.unlock();
});

test("Config: raw values, flags, numbers and texts with their defaults, from the settings given or the global ones", function () {
  var values = {t: true, ts: "true", one: 1, ones: "1", f: false, fs: "false", yes: "yes", n: 12, ns: " 7 ", nan: "abc",
                neg: -3, empty: "", nul: null, obj: {a: 1}};
  var given = {get: function (path, def) {
    if (path == "boom") throw new Error("unreadable");
    return values.hasOwnProperty(path) ? values[path] : def;
  }};
  // [call, path, default, expected]
  var rows = [
    ["get", "n", 0, 12], ["get", "absent", "d", "d"], ["get", "boom", "d", "d"], ["get", "obj", null, {a: 1}],
    ["flag", "t", false, true], ["flag", "ts", false, true], ["flag", "one", false, true], ["flag", "ones", false, true],
    ["flag", "f", true, false], ["flag", "fs", true, false], ["flag", "yes", true, false], ["flag", "absent", true, true],
    ["flag", "boom", true, true],
    ["number", "n", 0, 12], ["number", "ns", 0, 7], ["number", "nan", 5, 5], ["number", "empty", 5, 5],
    ["number", "absent", 5, 5], ["number", "nul", 5, 5],
    ["text", "n", "", "12"], ["text", "empty", "d", ""], ["text", "nul", "d", "d"], ["text", "absent", "d", "d"]
  ];
  var saved = Config.source;
  try {
    assertEqual(Config.get("n", "none"), "none", "no settings: the default");
    Config.use(given);
    for (var i = 0; i < rows.length; i++) {
      var r = rows[i];
      assertEqual(Config[r[0]](r[1], r[2]), r[3], r.slice(0, 3).join(" "));
    }
    assertEqual(Config.number("neg", 9, function (v) { return v > 0; }), 9, "a number the test refuses");
    assertEqual(Config.settings(), given);
    Config.use(null);
    global.mainCfg = {get: function (path, def) { return path == "n" ? 3 : def; }};
    assertEqual(Config.get("n", 0), 3, "the global settings when none are given");
  } finally {
    delete global.mainCfg;
    Config.use(saved);
  }
});

test("copyObject copies down to its level and shortens what lies deeper", function () {
  var when = new Date(1000);
  var src = {a: 1, d: when, f: function () {}, o: {p: {q: 1}, arr: [1, [2, 3]]}};
  var c1 = copyObject(src);
  assertEqual(c1.a, 1);
  assertEqual(c1.o, "[object]");
  assertEqual(c1.f, "[function]");
  assertTrue(c1.d !== when && c1.d.getTime() == 1000, "dates are cloned");
  var c2 = copyObject(src, 2);
  assertEqual(c2.o.p, "[object]");
  assertEqual(c2.o.arr, "[array size: 2]");
  var c3 = copyObject(src, 3);
  assertEqual(c3.o.arr[1], "[array size: 2]");
  assertTrue(c3.o !== src.o);
  assertEqual(copyObject(5), 5);
});

test("copy makes a complete deep copy through the literal form", function () {
  var src = {a: [1, {b: "x\n"}], d: new Date(5), n: null, s: "q\"uote"};
  var c = copy(src);
  assertTrue(compareObjects(c, src));
  assertTrue(c.a[1] !== src.a[1] && c.d !== src.d);
  c.a[1].b = "changed";
  assertEqual(src.a[1].b, "x\n");
  assertEqual(copy(undefined), undefined);
});

test("merge is the recursive union, the second argument winning", function () {
  var a = {x: 1, o: {p: 1, q: 2}, arr: [1, 2, 3]};
  var b = {y: 2, o: {q: 20, r: 30}, arr: [9]};
  var m = merge(a, b);
  assertEqual(m, {x: 1, o: {p: 1, q: 20, r: 30}, arr: [9, 2, 3], y: 2});
  assertEqual(a.o, {p: 1, q: 2}, "the inputs are unchanged");
  assertEqual(merge(a, b, 0).o, {q: 20, r: 30}, "depth 0 replaces subtrees");
  assertTrue(isArray(merge([1], [undefined, 2])));
  assertEqual(merge(undefined, {a: 1}), {a: 1});
});

test("copies and merges keep a key named __proto__ as data", function () {
  var outside = JSON.parse("{\"__proto__\": {\"polluted\": true}, \"x\": 1}");
  var copies = [copyObject(outside, 3), merge({}, outside), merge(outside, {y: 2})];
  for (var i = 0; i < copies.length; i++) {
    assertTrue(Object.getPrototypeOf(copies[i]) === Object.prototype, "prototype kept, case " + i);
    assertEqual(copies[i].polluted, undefined, "case " + i);
    assertTrue(Object.prototype.hasOwnProperty.call(copies[i], "__proto__"), "own key, case " + i);
  }
});

test("foreach, isDefined, getProperty, setProperty and getParam", function () {
  var seen = [];
  assertTrue(foreach({a: 1, b: 2, c: 3}, function (k, v) {
    seen.push(k + v);
    return v == 2 ? true : 1;
  }));
  assertEqual(seen, ["a1", "b2"]);
  var o = {a: {b: {c: 0}}, n: null};
  assertTrue(isDefined(o, "a", "b", "c"));
  assertFalse(isDefined(o, "a", "x", "c"));
  assertFalse(isDefined(o, "n", "x"));
  assertFalse(isDefined(undefined));
  assertEqual(getProperty(o, "a", "b", "c", 5), 0);
  assertEqual(getProperty(o, "a", "x", "c", 5), 5);
  assertEqual(getProperty(o, "n", "x", "d"), "d");
  var t = {};
  var holder = setProperty(t, ["list", 0, "name"], "first");
  assertTrue(isArray(t.list), "a number as next element makes an array");
  assertEqual(t.list[0].name, "first");
  assertTrue(holder === t.list[0]);
  setProperty(t, "x.y.z", 1);
  assertEqual(t.x, {y: {z: 1}});
  assertEqual(getParam(undefined, 3), 3);
  assertEqual(getParam(0, 3), 0);
  assertEqual(getParam(null, 3), null);
});

test("compare: numbers as numbers, text as lower-case text", function () {
  var cases = [
    ["10", "9", ">", true],
    ["b", "A", ">", true],
    ["B", "a", "<", false],
    ["abc", "ABC", "==", true],
    ["1.0", 1, "==", true],
    [undefined, "", "==", true],
    [undefined, "0", "==", false],
    ["", 0, "==", false],
    ["10", "9a", ">", false],
    [5, 5, ">=", true],
    [5, 6, "<=", true],
    [5, 6, "!=", true],
    ["Hello World", "WORLD", "contains", true],
    ["123", "23", "contains", true],
    ["abc", "x", "contains", false],
    [1, 2, "~", true]
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    assertEqual(compare(c[0], c[1], c[2]), c[3], "case " + i + ": " + uneval(c));
  }
});

test("compareObjects, findElement, arrayRemove, filterArray, intersectStringArray", function () {
  assertTrue(compareObjects({a: [1, {b: new Date(3)}], n: NaN}, {n: NaN, a: [1, {b: new Date(3)}]}));
  assertFalse(compareObjects({a: 1}, {a: 1, b: undefined}));
  assertFalse(compareObjects([1, 2], {0: 1, 1: 2}));
  assertFalse(compareObjects({a: "1"}, {a: 1}));
  assertEqual(findElement({x: 1, y: 2, z: 2}, 2), "y");
  assertEqual(findElement({x: 1}, 3), -1);
  assertEqual(findElement(["a", "b"], "b"), 1);
  var arr = [1, 2, 3, 2];
  assertTrue(arrayRemove(arr, 2));
  assertEqual(arr, [1, 3, 2]);
  assertFalse(arrayRemove(arr, 7));
  assertEqual(filterArray([1, 2, 3, 4], [4, 2, 9]), [2, 4]);
  assertEqual(intersectStringArray("show,edit,create", "create,show,export"), "show,create");
  assertEqual(intersectStringArray("", "show"), "");
});

test("hex, dumpBin, numToBin, binToNum and binToString", function () {
  assertEqual(hex(10), "0a");
  assertEqual(hex(0x1234, 8), "00001234");
  assertEqual(hex(0xabcde, 2), "abcde");
  assertEqual(hex(-1, 8), "ffffffff");
  assertEqual(dumpBin("\x00\x7f\xff"), "00 7f ff");
  var cases = [
    // size, value, flag, bytes
    [2, 0x1234, false, "\x12\x34"],
    [2, 0x1234, true, "\x34\x12"],
    [4, 0x01020304, false, "\x01\x02\x03\x04"],
    [4, 0x01020304, true, "\x04\x03\x02\x01"],
    [1, 0x1ff, false, "\xff"],
    [4, 0xfffffffe, false, "\xff\xff\xff\xfe"],
    [2, -2, false, "\xff\xfe"],
    [6, 0x0a0b, false, "\x00\x00\x00\x00\x0a\x0b"]
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    assertEqual(numToBin(c[0], c[1], c[2]), c[3], "numToBin case " + i);
    var back = c[1] < 0 ? (c[1] & (Math.pow(2, 8 * c[0]) - 1)) : c[1] % Math.pow(2, 8 * Math.min(c[0], 4));
    assertEqual(binToNum(c[3], 0, c[0], c[2]), back, "binToNum case " + i);
  }
  var block = "XY\x12\x34\x56Z";
  assertEqual(binToNum(block, 2, 2), 0x1234);
  assertEqual(binToNum(block, 2, 2, true), 0x3412);
  assertEqual(binToNum("\x01\x02"), 0x0102, "the rest of the block by default");
  assertEqual(binToNum("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 0), 0x05060708, "at most 8 bytes, 32 bits kept");
  assertEqual(binToString("ab\x00cd", 0), "ab");
  assertEqual(binToString("xxname\x00\x00", 2, 6), "name");
  assertEqual(binToString("xxabc", 2), "abc");
});

test("round, rand, convertValue, checkPassword and getUniqueID", function () {
  assertEqual(round(3.14159), 3.14);
  assertEqual(round(3.14159, 3), 3.142);
  assertEqual(round(2.5, 0), 3);
  for (var i = 0; i < 200; i++) {
    var r = rand(5, 10);
    assertTrue(r >= 10 && r < 15 && r === Math.floor(r), "rand in range: " + r);
    assertTrue(["a", "b"].indexOf(rand(["a", "b"])) >= 0);
  }
  assertEqual(convertValue(10, "div", 4), 2.5);
  assertEqual(convertValue(10, "mult", 4), 40);
  assertEqual(convertValue("2", "list", {"2": "two", defaultValue: "?"}), "two");
  assertEqual(convertValue("3", "list", {"2": "two", defaultValue: "?"}), "?");
  assertEqual(convertValue(7, "other", 2), 7);
  var passwords = [["", false], ["***", false], ["*", false], ["a*", true], ["secret", true], [undefined, false]];
  for (var j = 0; j < passwords.length; j++) assertEqual(checkPassword(passwords[j][0]), passwords[j][1], "password " + j);
  var id = getUniqueID("node");
  assertTrue(/^node\/[0-9a-f]{16}$/.test(id), id);
  assertTrue(getUniqueID("node") != id);
});

test("CSVParse handles quoting, separators and headers", function () {
  assertEqual(CSVParse("a,b,c\r\n1,2,3\n"), [["a", "b", "c"], ["1", "2", "3"]]);
  assertEqual(CSVParse("\"x,y\",\"say \"\"hi\"\"\",\"multi\nline\"\n,,\n"),
              [["x,y", "say \"hi\"", "multi\nline"], ["", "", ""]]);
  assertEqual(CSVParse("a;\"b;c\"\n\n2;3", ";"), [["a", "b;c"], ["2", "3"]], "empty lines are skipped");
  assertEqual(CSVParse("name,value\nx,1\ny\n", ",", true), [{name: "x", value: "1"}, {name: "y", value: ""}]);
  assertEqual(CSVParse("a,"), [["a", ""]]);
  assertEqual(CSVParse("\"unterminated"), [["unterminated"]]);
  assertEqual(CSVParse(""), []);
  var many = "";
  for (var i = 0; i < 10005; i++) many += i + "\n";
  var rows = CSVParse(many);
  assertEqual(rows.length, 10000);
  assertEqual(rows[9999], ["9999"]);
  assertEqual(CSVParse("h\n" + many, ",", true).length, 10000);
});

test("CSVJoin appends one quoted line and reads back", function () {
  var csv = CSVJoin("", ["a", "b\"c", 3, undefined]);
  assertEqual(csv, "\"a\",\"b\"\"c\",\"3\",\"\"\r\n");
  csv = CSVJoin(csv, ["x,y", "line\nend"]);
  assertEqual(CSVParse(csv), [["a", "b\"c", "3", ""], ["x,y", "line\nend"]]);
});

test("parseXML reports the missing XML reader", function () {
  assertEqual(parseXML(""), undefined);
  assertEqual(parseXML("<?xml version=\"1.0\"?>\x00 "), undefined);
  assertThrows(function () {
    parseXML("<a/>");
  }, "XML reader not available");
});

test("XXTEA matches the published algorithm", function () {
  // Figures from the reference code of Wheeler and Needham's Corrected Block TEA.
  var key = [0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210];
  assertEqual(XXTEA.encrypt([0, 0], key), [0x005625c2, 0xf8f85ecd]);
  var v = [1, 2, 3, 0xffffffff, 0x80000000];
  assertEqual(XXTEA.encrypt(v, key), [0x0b9d4cd8, 0xaf564beb, 0xd92cd9c7, 0x275acde3, 0xe332f309]);
  assertEqual(XXTEA.decrypt(v, key), [1, 2, 3, 0xffffffff, 0x80000000]);
});

test("encodePassword and decodePassword: the legacy form round trip", function () {
  var passwords = ["secret", "", "a", "exactly8", "with \"quotes\" and \\ and \n", "\xe9\xff\x01bytes", "0123456789abcdefXYZ"];
  for (var i = 0; i < passwords.length; i++) {
    var stored = encodePassword(passwords[i]);
    assertEqual(stored.charCodeAt(0), 1, "legacy form starts with code 1");
    assertTrue(stored.indexOf(passwords[i]) < 0 || passwords[i] === "" || passwords[i] === "a", "not stored in clear");
    assertEqual(decodePassword(stored), passwords[i], "round trip " + i);
  }
  assertEqual(decodePassword("plain"), "plain", "other values are left alone");
  assertEqual(decodePassword(""), "");
  assertEqual(decodePassword(undefined), undefined);
  assertEqual(decodePassword("\x01!!not base64 of a block"), "\x01!!not base64 of a block", "not Base64");
  assertEqual(decodePassword("\x01QUJD"), "\x01QUJD", "shorter than a block");
  assertEqual(encodePassword("secret"), encodePassword("secret"), "a fixed key gives a fixed form");
});

test("the legacy key comes from mainCfg when the main configuration exists", function () {
  var builtIn = encodePassword("secret");
  var asked = [];
  global.mainCfg = {
    key: undefined,
    get: function (path, def) {
      asked.push([path, def]);
      return this.key === undefined ? def : this.key;
    }
  };
  try {
    assertEqual(encodePassword("secret"), builtIn, "the setting's default is the built-in key");
    assertEqual(asked[0][0], "security.legacyPasswordKey");
    mainCfg.key = "Other7!";
    var other = encodePassword("secret");
    assertTrue(other != builtIn, "another key gives another form");
    assertEqual(decodePassword(other), "secret");
    mainCfg.key = "";
    assertEqual(encodePassword("secret"), builtIn, "an empty setting falls back to the built-in key");
  } finally {
    delete global.mainCfg;
  }
});
