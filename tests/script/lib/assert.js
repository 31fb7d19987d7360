// assert.js: the assertion library of the script tests. Tests register with test(name, fn);
// each assertion throws an AssertionError that the runner reports with the test's name.
function AssertionError(message) {
  this.name = "AssertionError";
  this.message = message;
}
AssertionError.prototype = new Error();

var Assert = {
  tests: [],

  show: function (v) {
    try {
      return typeof uneval == "function" ? uneval(v) : String(v);
    } catch (e) {
      return String(v);
    }
  },

  fail: function (message) {
    throw new AssertionError(message);
  }
};

function test(name, fn) {
  Assert.tests.push({name: name, fn: fn});
}

function assertTrue(value, message) {
  if (!value) Assert.fail((message || "expected a true value") + ", got " + Assert.show(value));
}

function assertFalse(value, message) {
  if (value) Assert.fail((message || "expected a false value") + ", got " + Assert.show(value));
}

// Strict equality; arrays and plain objects are compared by their literal form.
function assertEqual(actual, expected, message) {
  var same = actual === expected ||
      (actual !== actual && expected !== expected) ||
      (typeof actual == "object" && actual !== null && typeof expected == "object" && expected !== null &&
       Assert.show(actual) == Assert.show(expected));
  if (!same)
    Assert.fail((message ? message + ": " : "") + "expected " + Assert.show(expected) + ", got " + Assert.show(actual));
}

// fn must throw; when `expected` is given the error's message must contain it (a string) or
// match it (a RegExp).
function assertThrows(fn, expected, message) {
  var thrown = false, error;
  try {
    fn();
  } catch (e) {
    thrown = true;
    error = e;
  }
  if (!thrown) Assert.fail((message || "expected an exception") + ", none was thrown");
  if (expected === undefined) return error;
  var text = error && error.message !== undefined ? String(error.message) : String(error);
  var ok = expected instanceof RegExp ? expected.test(text) : text.indexOf(expected) >= 0;
  if (!ok) Assert.fail((message ? message + ": " : "") + "expected error " + Assert.show(String(expected)) + ", got " + Assert.show(text));
  return error;
}

// A fresh directory under /tmp for one test file, removed by the runner at the end.
function tempDir() {
  if (!Assert.tmp) {
    Assert.tmp = "/tmp/rk2test_" + System.getPID() + "_" + Math.floor(Math.random() * 1e9);
    if (!File.createDir(Assert.tmp)) Assert.fail("cannot create " + Assert.tmp);
  }
  return Assert.tmp;
}

// Runs fn with the lines logged through error(module, msg, args...) captured instead; returns
// them formatted as "module: message".
function capturedErrors(fn) {
  var lines = [], saved = global.error;
  global.error = function (module, msg) {
    var args = arguments;
    lines.push(module + ": " + String(msg).replace(/\{(\d+)\}/g, function (all, n) {
      return String(args[Number(n) + 2]);
    }));
  };
  try {
    fn();
  } finally {
    global.error = saved;
  }
  return lines;
}

// Runs fn with a stand-in main configuration answering get(path, default) from `values`
// (dotted paths), then puts the real one (or none) back.
function withMainCfg(values, fn) {
  var had = global.hasOwnProperty("mainCfg"), saved = global.mainCfg;
  global.mainCfg = {
    get: function (path, fallback) {
      return values.hasOwnProperty(path) ? values[path] : fallback;
    }
  };
  try {
    fn();
  } finally {
    if (had) global.mainCfg = saved;
    else delete global.mainCfg;
  }
}
