// test_module_threads.js: modules and threads: a blocking native call suspends its request so
// that other threads run script code meanwhile, a native thread of the module's own runs script
// code on a context of its own, and a script thread calls module natives.

System.loadModule("bin/mtest" + System.dll);

// Waits (the request suspended) until cond() holds; at most about 20 s.
function waitFor(cond, what) {
  for (var i = 0; i < 2000 && !cond(); i++) System.sleep(10);
  if (!cond()) Assert.fail("timed out waiting for " + what);
}

// The result a worker publishes on the global object when it ends.
function workerResult(id) {
  waitFor(function () { return global["mtestWorker" + id] !== undefined; }, "worker " + id);
  return global["mtestWorker" + id];
}

test("a blocking call reports the depth it suspended", function () {
  assertEqual(MTest.blockingSleep(1), 1);
  assertEqual(MTest.evaluate("MTest.blockingSleep(0)"), 1, "a native inside evaluation suspends the whole request");
});

test("a module thread runs script code on its own context, calling back into script functions", function () {
  global.mtestTicks = 0;
  global.workerTick = function () { return ++global.mtestTicks; };
  var id = MTest.startWorker("workerTick()", 5, 1);
  var result = workerResult(id);
  assertEqual([result.runs, result.failures, result.last, result.nested], [5, 0, 5, 2]);
  assertEqual(global.mtestTicks, 5);
  assertTrue(MTest.joinWorkers() >= 1);
});

test("failures on a module thread are reported there and bring nothing down", function () {
  var id = MTest.startWorker("throw new Error('worker boom')", 2, 0);
  var result = workerResult(id);
  assertEqual([result.runs, result.failures], [2, 2]);
  assertEqual(result.last, NaN);
  // A result whose conversion raises: reported on the worker, the process goes on.
  id = MTest.startWorker("({valueOf: function () { throw new Error('no number'); }})", 1, 0);
  result = workerResult(id);
  assertEqual([result.runs, result.failures, result.last], [1, 0, NaN]);
  MTest.joinWorkers();
});

test("only a suspended request lets another thread run script code", function () {
  global.mtestStop = false;
  global.mtestSpin = 0;
  var id = MTest.startWorker("mtestStop ? -1 : ++mtestSpin", 1000000, 1);
  waitFor(function () { return global.mtestSpin > 0; }, "the worker's first run");
  var before = global.mtestSpin;
  MTest.busySleep(150);  // holds the request: the worker cannot take the engine
  assertEqual(global.mtestSpin, before, "no script code ran while the request was held");
  for (var i = 0; i < 100 && global.mtestSpin == before; i++) MTest.blockingSleep(100);
  assertTrue(global.mtestSpin > before, "the worker ran while the native slept suspended");
  global.mtestStop = true;
  assertEqual(workerResult(id).last, -1);
  MTest.joinWorkers();
});

test("a script thread runs while a native of the main thread sleeps suspended", function () {
  global.mtestThreadStop = false;
  global.mtestThreadTicks = 0;
  global.mtestThreadDone = false;
  var tid = System.createThread(
      "while (!mtestThreadStop) { mtestThreadTicks++; MTest.blockingSleep(1); } mtestThreadDone = true;");
  assertEqual(typeof tid, "number", "System.createThread gives the thread id");
  assertTrue(tid > 0, "thread id " + tid);
  waitFor(function () { return global.mtestThreadTicks > 0; }, "the script thread's first round");
  var before = global.mtestThreadTicks;
  MTest.busySleep(100);
  assertEqual(global.mtestThreadTicks, before, "no script code ran while the request was held");
  for (var i = 0; i < 100 && global.mtestThreadTicks == before; i++) MTest.blockingSleep(100);
  assertTrue(global.mtestThreadTicks > before, "the script thread ran while the native slept suspended");
  global.mtestThreadStop = true;
  waitFor(function () { return global.mtestThreadDone; }, "the script thread's end");
});
