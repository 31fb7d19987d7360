// test_host_natives.js: the host's own additions to System and File: isolated evaluation of
// configuration text and the durable rename used to save files.

test("evaluateIsolated sees none of the application's globals by any route", function () {
  global.isolationSecret = 42;
  var probes = [
    "typeof System", "typeof File", "typeof include", "typeof global", "typeof isolationSecret",
    "(function () { return typeof this.isolationSecret; })()",
    "typeof Function('return this')().File",
    "typeof (0, eval)('this').System",
    "typeof Duktape"
  ];
  for (var i = 0; i < probes.length; i++)
    assertEqual(System.evaluateIsolated("probe.js", probes[i]), "undefined", probes[i]);
  var cfg = System.evaluateIsolated("cfg.js", "cfg = {a: 1, list: [1, 'x'], when: new Date(0), n: 28 * 86400000}");
  assertEqual(uneval(cfg), '({a:1, list:[1, "x"], when:(new Date(0)), n:2419200000})');
});

test("evaluateIsolated cannot change the application's globals", function () {
  System.evaluateIsolated("evil.js", "System = null; Object.prototype.polluted = 1; Array.prototype.push = null;");
  assertEqual(typeof System.print, "function");
  assertEqual({}.polluted, undefined);
  var a = [];
  a.push(1);
  assertEqual(a.length, 1);
});

test("evaluateIsolated passes the file's errors on", function () {
  var e = assertThrows(function () { System.evaluateIsolated("bad.js", "cfg = {"); }, "line 1");
  assertEqual(e.name, "SyntaxError");
  assertThrows(function () { System.evaluateIsolated("throw.js", "throw new Error('from the file')"); }, "from the file");
  assertThrows(function () { System.evaluateIsolated("x"); },
               "Native function format error: System.evaluateIsolated(<script file name>, <script source>)");
});

test("File.rename replaces the target whole, or reports failure", function () {
  var dir = tempDir();
  File.put(dir + "/new.tmp", "new content");
  File.put(dir + "/target.js", "old");
  assertTrue(File.rename(dir + "/new.tmp", dir + "/target.js"));
  assertEqual(File.get(dir + "/target.js"), "new content");
  assertFalse(File.status(dir + "/new.tmp"));
  assertFalse(File.rename(dir + "/missing.tmp", dir + "/target.js"));
  assertEqual(File.get(dir + "/target.js"), "new content", "a failed rename leaves the target");
  File.createDir(dir + "/adir");
  File.put(dir + "/file.tmp", "x");
  assertFalse(File.rename(dir + "/file.tmp", dir + "/adir"), "a file cannot replace a directory");
  assertThrows(function () { File.rename("a"); }, "Native function format error: File.rename(<from>, <to>)");
});

test("System.readLiteral reads JSON and the literal form as data only", function () {
  assertEqual(System.readLiteral('{"a":[1,2.5,"x\\/"],"b":null,"c":true}'), {a: [1, 2.5, "x/"], b: null, c: true});
  assertEqual(System.readLiteral("({object:\"UPS.X\", value:'1', d:(new Date(0))})"),
              {object: "UPS.X", value: "1", d: new Date(0)});
  var stored = '"}); System.exit(1); ({"';
  assertEqual(System.readLiteral(uneval({text: stored})).text, stored, "a stored string comes back equal");
  var refused = ["({a:f()})", "System.exit(1)", "({a:1}); System.exit(1)", "[1, 2] + x", ""];
  for (var i = 0; i < refused.length; i++)
    assertThrows(function () { System.readLiteral(refused[i]); }, "literal", refused[i]);
});

test("error messages of natives keep their bytes", function () {
  var e = assertThrows(function () { System.package.extract("caf\xE9.js"); }, "no member 'caf\xE9.js'");
  assertEqual(e.message.indexOf("\xC3"), -1, "not re-encoded");
});
