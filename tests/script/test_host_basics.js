// test_host_basics.js: the host's runtime as scripts see it: one global object, the heap
// limit, evaluation, sleeping and the System natives that exist at start-up.

test("System.evaluate returns the completion value and lets exceptions through", function () {
  assertEqual(System.evaluate("calc.js", "var evalLocal = 20; evalLocal + 22"), 42);
  assertEqual(global.evalLocal, 20, "declarations land on the one global object");
  var e = assertThrows(function () { System.evaluate("bad.js", "\nvar x = ;"); }, "empty expression");
  assertEqual(e.name, "SyntaxError");
  assertEqual(e.lineNumber, 2);
  e = assertThrows(function () { System.evaluate("throws.js", "throw new TypeError('inner')"); }, "inner");
  assertEqual(e.name, "TypeError");
  assertThrows(function () { System.evaluate("only one"); },
               "Native function format error: System.evaluate(<script file name>, <script source>)");
});

test("natives check their argument count with the usage text", function () {
  var cases = [
    [function () { System.print(); }, "System.print(<msg>)"],
    [function () { System.sleep(); }, "System.sleep(<msDelay>)"],
    [function () { new File().open("x"); }, "File.open(<path>, <mode>)"],
    [function () { new File().write(); }, "File.write(<content>)"],
    [function () { new File().seek(); }, "File.seek(<pos>)"]
  ];
  for (var i = 0; i < cases.length; i++)
    assertThrows(cases[i][0], "Native function format error: " + cases[i][1]);
});

test("System.sleep returns the suspended request depth", function () {
  assertEqual(System.sleep(1), 1);
  assertEqual(System.sleep(0), 1);
});

test("the heap limit turns runaway allocation into a catchable error", function () {
  var caught = false, s = "0123456789abcdef";
  try {
    for (var i = 0; i < 40; i++) s = s + s;  // would need terabytes
  } catch (e) {
    caught = true;
  }
  s = null;
  System.gc();
  assertTrue(caught, "allocation beyond the heap limit must fail");
  var after = [];
  for (var j = 0; j < 1000; j++) after.push({j: j});
  assertEqual(after.length, 1000, "the runtime works on after the failure");
});

test("System identifies the platform", function () {
  assertTrue(/^Linux\/\d/.test(System.getSysName()), System.getSysName());
  assertTrue(System.getSysName("Linux"));
  assertFalse(System.getSysName("Windows"));
  assertEqual(typeof System.getPID(), "number");
  assertTrue(System.getAdminRights());
  assertEqual(System.getProcessCycles(), undefined);
  assertEqual(typeof System.getLocale(), "string");
});

test("File streams: missing file, partial reads, seeking from the end", function () {
  var missing = new File(tempDir() + "/missing", "rb");
  assertEqual([missing.length, missing.time, missing.read()], [0, 0, undefined]);
  var path = tempDir() + "/ten";
  var w = new File(path, "wb");
  assertEqual(w.write("0123456789"), 10);
  assertEqual(w.pos, 10);
  w.close();
  assertEqual(w.write("x"), undefined, "no stream after close");
  var f = new File(path, "rb");
  assertEqual([f.path, f.mode, f.length], [path, "rb", 10]);
  assertTrue(f.time > 0 && f.time % 1000 == 0, "time in whole seconds as milliseconds");
  f.seek(4);
  assertEqual(f.read(), "456789", "read() reads the opened length from the position");
  f.seek(-1);
  assertEqual(f.pos, 9);
  assertEqual(f.read(5), "9", "fewer bytes at the end of the file");
  f.seek(0);
  assertEqual(f.read(3), "012");
  assertEqual(f.pos, 3);
  f.close();
});
