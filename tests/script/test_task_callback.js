// test_task_callback.js: Callback (scripts/libs/callback.js): invoking nothing, functions and
// descriptors made by Callback.define, with scopes and argument lists combined.
include("scripts/libs/callback.js");

function tcRecorder() {
  return function () {
    return {self: this, args: Array.prototype.slice.call(arguments)};
  };
}

test("invoke: null and undefined do nothing", function () {
  assertEqual(Callback.invoke(null, [1]), undefined);
  assertEqual(Callback.invoke(undefined), undefined);
});

test("invoke: a function gets the scope and the arguments and its result is returned", function () {
  var fn = tcRecorder(), scope = {s: 1};
  var cases = [
    // args, expected arguments
    [[1, 2], [1, 2]],
    [undefined, []],
    [[], []],
    ["one", ["one"]]
  ];
  for (var i = 0; i < cases.length; i++) {
    var r = Callback.invoke(fn, cases[i][0], scope);
    assertTrue(r.self === scope, "case " + i + ": this is the scope");
    assertEqual(r.args, cases[i][1], "case " + i);
  }
});

test("invoke: a descriptor uses its own scope (else the given one) and appends its own args", function () {
  var fn = tcRecorder(), own = {own: true}, given = {given: true};
  var cases = [
    // descriptor, args, expected this, expected arguments
    [Callback.define(fn, own, ["u1", "u2"]), [1], own, [1, "u1", "u2"]],
    [Callback.define(fn, undefined, ["u"]), [1, 2], given, [1, 2, "u"]],
    [Callback.define(fn, null), undefined, given, []],
    [Callback.define(fn, own, "single"), ["a"], own, ["a", "single"]],
    [{callback: Callback.define(fn, undefined, ["inner"]), scope: own, args: ["outer"]}, [0], own, [0, "outer", "inner"]]
  ];
  for (var i = 0; i < cases.length; i++) {
    var r = Callback.invoke(cases[i][0], cases[i][1], given);
    assertTrue(r.self === cases[i][2], "case " + i + ": this");
    assertEqual(r.args, cases[i][3], "case " + i);
  }
});

test("define builds {callback, scope, args}; invoke rejects what is neither form", function () {
  var fn = function () {};
  var d = Callback.define(fn, 1, [2]);
  assertTrue(d.callback === fn);
  assertEqual([d.scope, d.args], [1, [2]]);
  assertThrows(function () { Callback.invoke("text"); }, "neither a function nor a callback descriptor");
  assertThrows(function () { Callback.invoke({callback: 5}); }, "neither a function nor a callback descriptor");
});

test("an exception of the callback reaches the caller", function () {
  assertThrows(function () {
    Callback.invoke(Callback.define(function () { throw new Error("from callback"); }));
  }, "from callback");
});
