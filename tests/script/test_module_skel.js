// test_module_skel.js: the skeleton module bin/skel (tests/module/skel.cpp) loaded and used:
// its class, argument checks, a result record, a system error text, and a blocking native
// that lets another script thread run while it waits.

var skelLoaded = System.loadModule("bin/skel" + System.dll);

test("the skeleton registers Probe; status gives a record or the system's reason", function () {
  assertTrue(skelLoaded, "System.loadModule result");
  var dir = tempDir();
  var f = new File(dir + "/five.txt", "wb");
  f.write("12345");
  f.close();
  assertEqual(new Probe(dir + "/five.txt").status(), {size: 5, dir: false});
  assertEqual(new Probe(dir).status().dir, true);
  assertThrows(function () { new Probe(dir + "/missing").status(); },
               "Probe.status " + dir + "/missing: No such file or directory");
});

test("arguments are checked before anything is made", function () {
  var cases = [
    [function () { new Probe(); }, "Native function format error: new Probe(<path>)"],
    [function () { new Probe("a\u0000b"); }, "Probe: the path holds a NUL byte"],
    [function () { new Probe("/").wait(); }, "Native function format error: Probe.wait(<ms>)"],
    [function () { new Probe("/").wait(-1); }, "Probe.wait: -1 is not 0 to 60000 ms"],
    [function () { Object.create(new Probe("/")).status(); }, "Probe.status: not a Probe"],
  ];
  for (var i = 0; i < cases.length; i++) assertThrows(cases[i][0], cases[i][1], "case " + i);
});

test("wait releases the engine: another script thread runs meanwhile", function () {
  global.skelTicks = 0;
  global.skelStop = false;
  System.createThread("while (!skelStop) { skelTicks++; System.sleep(1); }");
  var probe = new Probe("/");
  // The main thread holds the engine except inside wait, so any tick happened during a wait.
  for (var i = 0; i < 100 && skelTicks == 0; i++) assertEqual(probe.wait(50), true);
  var seen = skelTicks;
  skelStop = true;
  probe.wait(20);
  assertTrue(seen > 0, "the thread ticked while the main thread waited");
});
