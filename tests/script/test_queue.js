// test_queue.js: the Queue class as scripts see it: values of every kind kept in order, the
// time-out convention (0 polls, a positive time-out waits, -1 and none wait for a producer),
// capacity, producer and consumer threads, many waiters, close waking them, foreign objects.

// State shared with the helper threads (one global object for every context).
var QT = {};

function qtWaitFor(cond, what, ms) {
  var deadline = Date.now() + (ms || 20000);
  while (!cond()) {
    if (Date.now() > deadline) Assert.fail("timed out waiting for " + what);
    System.sleep(5);
  }
}

// Starts a script thread running `text`; fails the test when it cannot be started.
function qtThread(text) {
  assertTrue(System.createThread(text) != -1, "thread started");
}

test("a new Queue: empty, open, no own enumerable property; capacity must be a number >= 0", function () {
  var q = new Queue();
  assertEqual([q.size, q.closed], [0, false]);
  var keys = [];
  for (var k in q) if (Object.prototype.hasOwnProperty.call(q, k)) keys.push(k);
  assertEqual(keys, []);
  q.size = 5;
  assertEqual(q.size, 0, "size is read-only");
  var cases = [[undefined, true], [0, true], [3, true], [2.5, true], [-1, false], ["x", false], [NaN, false]];
  for (var i = 0; i < cases.length; i++) {
    var cap = cases[i][0];
    if (cases[i][1]) assertTrue(new Queue(cap) instanceof Queue, "capacity " + cap);
    else assertThrows(function () { new Queue(cap); }, "Native function format error: new Queue([capacity])");
  }
});

test("values of every kind come out in the order they went in, objects as themselves", function () {
  var obj = {a: 1}, arr = [1, 2], fn = function () { return 3; };
  var values = [0, -1.5, "", "text\u0000bytes", null, true, false, obj, arr, fn, NaN];
  var q = new Queue();
  for (var i = 0; i < values.length; i++) assertTrue(q.push(values[i]), "push " + i);
  assertEqual(q.size, values.length);
  for (var j = 0; j < values.length; j++) {
    var v = q.pop(0);
    if (values[j] !== values[j]) assertTrue(v !== v, "NaN");
    else assertTrue(v === values[j], "value " + j + ": " + String(v));
  }
  assertEqual([q.pop(0), q.size], [undefined, 0]);
  assertThrows(function () { q.push(undefined); }, "Native function format error: Queue.push(<value>, [timeoutMs])");
  assertThrows(function () { q.push(); }, "Native function format error: Queue.push(<value>, [timeoutMs])");
  // Slots are reused: many rounds through a small queue keep every value apart.
  for (var r = 0; r < 1000; r++) {
    q.push(r);
    q.push("s" + r);
    assertEqual([q.pop(0), q.pop(0)], [r, "s" + r]);
  }
});

test("pop time-outs: 0 and negative values poll, a positive one waits, -1 and none wait for a producer", function () {
  var cases = [  // [argument list, a producer pushes after 100 ms, result, at least ms waited]
    [[0], false, undefined, 0],
    [[-5], false, undefined, 0],
    [[NaN], false, undefined, 0],
    [[60], false, undefined, 55],
    [[-1], true, "late", 90],
    [[undefined], true, "late", 90],
    [[], true, "late", 90]
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    QT.q = new Queue();
    if (c[1]) qtThread("System.sleep(100); QT.q.push('late');");
    var t0 = Date.now();
    var got = QT.q.pop.apply(QT.q, c[0]);
    var waited = Date.now() - t0;
    assertEqual(got, c[2], "case " + i);
    assertTrue(waited >= c[3] && waited < 10000, "case " + i + " waited " + waited + " ms");
  }
});

test("waiting in pop gives the engine away: other threads run meanwhile", function () {
  QT.ticks = 0;
  QT.stop = false;
  qtThread("while (!QT.stop) { QT.ticks++; System.sleep(1); }");
  qtWaitFor(function () { return QT.ticks > 0; }, "the ticking thread");
  var before = QT.ticks;
  assertEqual(new Queue().pop(200), undefined);
  var during = QT.ticks - before;
  QT.stop = true;
  assertTrue(during >= 5, "the other thread ran " + during + " times while pop waited");
});

test("capacity: push polls, waits, or waits for a consumer when the queue is full", function () {
  QT.q = new Queue(2);
  assertEqual([QT.q.push("a"), QT.q.push("b")], [true, true]);
  assertEqual(QT.q.push("c", 0), false);
  var t0 = Date.now();
  assertEqual(QT.q.push("c", 60), false);
  assertTrue(Date.now() - t0 >= 55, "waited for room");
  assertEqual(QT.q.size, 2);
  qtThread("System.sleep(100); QT.popped = QT.q.pop(0);");
  assertEqual(QT.q.push("c"), true, "room made by the consumer");
  assertEqual([QT.popped, QT.q.pop(0), QT.q.pop(0), QT.q.size], ["a", "b", "c", 0]);
});

test("producer and consumer threads: every value delivered once, each producer's order kept", function () {
  var producers = 3, each = 300, consumers = 2;
  QT.q = new Queue(16);
  QT.got = [];
  QT.consumersDone = 0;
  for (var c = 0; c < consumers; c++) {
    QT.got.push([]);
    qtThread("(function () { var v; while ((v = QT.q.pop(-1)) !== 'end') QT.got[" + c + "].push(v);" +
             " QT.consumersDone++; })();");
  }
  QT.producersDone = 0;
  for (var p = 0; p < producers; p++)
    qtThread("(function () { for (var i = 0; i < " + each + "; i++) QT.q.push({p: " + p + ", i: i});" +
             " QT.producersDone++; })();");
  qtWaitFor(function () { return QT.producersDone == producers; }, "the producers");
  for (var e = 0; e < consumers; e++) QT.q.push("end");
  qtWaitFor(function () { return QT.consumersDone == consumers; }, "the consumers");
  var seen = {}, total = 0;
  for (var k = 0; k < consumers; k++) {
    var last = {};
    for (var j = 0; j < QT.got[k].length; j++) {
      var v = QT.got[k][j], key = v.p + ":" + v.i;
      assertTrue(!seen[key], "delivered twice: " + key);
      seen[key] = true;
      assertTrue(!(v.p in last) || last[v.p] < v.i, "order of producer " + v.p + " at consumer " + k);
      last[v.p] = v.i;
      total++;
    }
  }
  assertEqual(total, producers * each);
});

test("many waiters: each pushed value wakes exactly one of them", function () {
  var waiters = 12;
  QT.q = new Queue();
  QT.results = [];
  QT.waiting = 0;
  for (var i = 0; i < waiters; i++) qtThread("QT.waiting++; QT.results.push(QT.q.pop(-1));");
  qtWaitFor(function () { return QT.waiting == waiters; }, "the waiters");
  System.sleep(50);
  for (var v = 0; v < waiters; v++) QT.q.push(v);
  qtWaitFor(function () { return QT.results.length == waiters; }, "every waiter");
  assertEqual(QT.results.sort(function (a, b) { return a - b; }), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
  assertEqual(QT.q.size, 0);
});

test("close wakes every waiting pop and push; from then on both fail at once, queued values dropped", function () {
  QT.q = new Queue();
  QT.full = new Queue(1);
  QT.full.push("held");
  QT.woken = [];
  QT.waiting = 0;
  for (var i = 0; i < 5; i++) {
    qtThread("QT.waiting++; QT.woken.push(['pop', QT.q.pop(-1)]);");
    qtThread("QT.waiting++; QT.woken.push(['push', QT.full.push('more')]);");
  }
  qtWaitFor(function () { return QT.waiting == 10; }, "the waiters");
  System.sleep(50);
  assertEqual(QT.woken, [], "all still waiting");
  QT.q.push("before close");
  qtWaitFor(function () { return QT.woken.length == 1; }, "one pop to take the value");
  assertEqual(QT.woken[0], ["pop", "before close"]);
  QT.q.close();
  QT.full.close();
  qtWaitFor(function () { return QT.woken.length == 10; }, "every waiter");
  var pops = 0, pushes = 0;
  for (var j = 1; j < 10; j++) {
    if (QT.woken[j][0] == "pop") { assertEqual(QT.woken[j][1], undefined); pops++; }
    else { assertEqual(QT.woken[j][1], false); pushes++; }
  }
  assertEqual([pops, pushes], [4, 5]);
  assertEqual([QT.q.closed, QT.full.closed, QT.full.size], [true, true, 0], "the held value dropped");
  var t0 = Date.now();
  assertEqual([QT.q.pop(-1), QT.q.pop(), QT.q.push(1), QT.q.push(1, -1), QT.q.size], [undefined, undefined, false, false, 0]);
  assertTrue(Date.now() - t0 < 5000, "at once");
  QT.q.close();  // closing again does nothing
  assertEqual(QT.q.closed, true);
});

test("methods on objects that are not queues throw; an inheriting object is not a queue", function () {
  var q = new Queue();
  var child = Object.create(q);
  var cases = [
    [function () { Queue.prototype.pop.call({}); }, "Queue.pop: not a Queue object"],
    [function () { child.pop(0); }, "Queue.pop: not a Queue object"],
    [function () { Queue.prototype.push.call(new Mutex(), 1); }, "Queue.push: not a Queue object"],
    [function () { child.close(); }, "Queue.close: not a Queue object"]
  ];
  for (var i = 0; i < cases.length; i++) assertThrows(cases[i][0], cases[i][1]);
  assertEqual([child.size, child.closed], [0, false]);
});

test("queues holding values are collected with them; values stay alive while queued", function () {
  var kept = new Queue();
  for (var i = 0; i < 200; i++) {
    var q = new Queue(4);
    q.push({n: i});
    q.push("s" + i);
    if (i % 2) q.close();
    kept.push({payload: new Array(100).join("x") + i});
  }
  System.gc();
  for (var j = 0; j < 200; j++) assertEqual(kept.pop(0).payload, new Array(100).join("x") + j);
  assertEqual(kept.size, 0);
});
