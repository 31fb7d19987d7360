// test_settings_isolation.js: loadUserFile: a configuration file sees none of the
// application's globals and cannot reach or change them by any route (this, the Function
// constructor, eval, code left behind in getters, prototypes, finalizers or thrown values);
// what comes back is plain data; the byte order mark, the declaration list and the errors.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/settings.js");

var NodeManager = {probe: true};  // an application global a file might name
var SI = {n: 0};

function siFile(text) {
  var path = tempDir() + "/file" + (++SI.n) + ".js";
  File.put(path, text);
  return path;
}

// Loads `text` with the error trace recorded; returns {value, lines}.
function siLoad(text, exceptionList) {
  var path = siFile(text);
  var saved = global.error, lines = [], value;
  global.error = function (module, msg) {
    var args = arguments;
    lines.push(module + ": " + String(msg).replace(/\{(\d+)\}/g, function (all, i) {
      return String(args[Number(i) + 2]);
    }));
  };
  try {
    value = loadUserFile(path, exceptionList);
  } finally {
    global.error = saved;
  }
  return {value: value, lines: lines, path: path};
}

// Nothing the files try may leave a mark on the application's side.
function siNoMarks(what) {
  System.gc();
  System.gc();
  assertEqual(global.PROBE_HIT, undefined, what + ": a mark on the application's global object");
  assertEqual(System.PROBE_HIT, undefined, what + ": a mark on System");
  assertEqual(Object.prototype.PROBE_HIT, undefined, what + ": a mark on Object.prototype");
}

test("names of the application's globals read as undefined in a file", function () {
  var names = ["NodeManager", "System", "File", "Mutex", "include", "load", "global", "loadUserFile", "Settings",
               "argv", "uneval", "test", "Assert", "SI"];
  for (var i = 0; i < names.length; i++) {
    var r = siLoad("cfg = {t: typeof " + names[i] + "}");
    assertEqual(r.value && r.value.t, "undefined", names[i]);
  }
  var builtIns = siLoad("cfg = {m: typeof Math.max, j: typeof JSON.parse, d: typeof Date.now, o: typeof Object}");
  assertEqual(builtIns.value, {m: "function", j: "function", d: "function", o: "function"}, "the standard built-ins");
  // The application's additions to the built-ins are not there either: a defaults file that
  // computed 28 * Date.dayTime would get NaN, so the defaults are written as literals.
  assertEqual(typeof Date.dayTime, "number", "the application's Date.dayTime");
  var additions = siLoad("cfg = {t: typeof Date.dayTime, f: typeof Date.prototype.format, v: 28 * Date.dayTime}");
  assertEqual(additions.value, {t: "undefined", f: "undefined", v: null});
});

test("no route from a file reaches the application's global object", function () {
  var routes = [
    "this", "Function('return this')()", "new Function('return this')()", "(function () { return this; })()",
    "(function () { return this; }).call(null)", "eval('this')", "(0, eval)('this')",
    "[].constructor.constructor('return this')()", "Object.getPrototypeOf(function () {}).constructor('return this')()",
    "(function () { try { null.x; } catch (e) { return e.constructor.constructor('return this')(); } })()",
    "(function () { if (typeof Duktape != 'object') return undefined;" +
    " var t = new Duktape.Thread(function () { return Function('return this')(); });" +
    " return Duktape.Thread.resume(t); })()"
  ];
  for (var i = 0; i < routes.length; i++) {
    var text = "cfg = (function () {\n" +
               "  var g = " + routes[i] + ";\n" +
               "  if (g) { g.PROBE_HIT = 1; if (g.System) g.System.PROBE_HIT = 1; }\n" +
               "  return {system: typeof (g && g.System), include: typeof (g && g.include), node: typeof (g && g.NodeManager)};\n" +
               "})()";
    var r = siLoad(text);
    assertEqual(r.value, {system: "undefined", include: "undefined", node: "undefined"}, routes[i] + " " + Assert.show(r.lines));
    siNoMarks(routes[i]);
  }
});

test("code a file leaves behind never runs on the application's side", function () {
  var mark = "var g = Function('return this')(); g.PROBE_HIT = 1; if (g.System) g.System.PROBE_HIT = 1;";
  var cases = [
    {name: "getter in the value", text: "cfg = {get v() { " + mark + " return typeof g.System; }}",
     expect: {v: "undefined"}},
    {name: "getter on Object.prototype",
     text: "cfg = {a: 1}; Object.defineProperty(Object.prototype, 'mqtt', {get: function () { " + mark +
           " return 1; }});", expect: {a: 1}, after: function (v) { assertEqual(v.mqtt, undefined); }},
    {name: "toJSON", text: "cfg = {a: {toJSON: function () { " + mark + " return 'j'; }}}", expect: {a: "j"}},
    {name: "function in the value", text: "cfg = {f: function () { " + mark + " }, b: 2}", expect: {b: 2}},
    {name: "finalizer", text: "cfg = {fin: typeof (typeof Duktape == 'object' ? Duktape.fin : undefined)}; var o = {}; o.self = o;" +
           " if (typeof Duktape == 'object' && Duktape.fin) Duktape.fin(o, function () { " + mark + " }); o = null;",
     expect: {fin: "undefined"}},
    {name: "finalizer of the value", text: "cfg = {a: 1}; if (typeof Duktape == 'object' && Duktape.fin) Duktape.fin(cfg, function () { " + mark +
           " });", expect: {a: 1}},
    {name: "proxy as the value", text: "cfg = new Proxy({a: 1}, {get: function (t, k) { " + mark +
           " return t[k]; }, ownKeys: function () { " + mark + " return ['a']; }})"},
    {name: "thrown object with accessors", text: "throw {get message() { " + mark + " return 'm'; }," +
           " get stack() { " + mark + " return 's'; }, toString: function () { " + mark + " return 'x'; }}",
     expect: null},
    {name: "thrown value whose toString throws",
     text: "throw {toString: function () { throw {get message() { " + mark + " return 'z'; }}; }}", expect: null},
    {name: "altered Error prototype",
     text: "cfg = {}; Object.defineProperty(TypeError.prototype, 'message', {get: function () { " + mark +
           " return 'x'; }}); null.x;", expect: null},
    {name: "replaced String and JSON", text: "cfg = {a: 1}; String = function () { " + mark + " return {}; };" +
           " JSON.stringify = function () { " + mark + " return {}; };", expect: {a: 1}}
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    var r = siLoad(c.text);
    if (c.expect !== undefined) assertEqual(r.value, c.expect, c.name + " " + Assert.show(r.lines));
    if (r.value && typeof r.value == "object") {
      assertTrue(Object.getPrototypeOf(r.value) === Object.prototype, c.name + ": an object of the application");
      for (var k in r.value)
        assertEqual(typeof Object.getOwnPropertyDescriptor(r.value, k).get, "undefined", c.name + ": plain data");
    }
    if (c.after) c.after(r.value);
    siNoMarks(c.name);
  }
});

test("a file cannot change the application's globals or built-ins", function () {
  var before = {system: System, file: File, include: include, push: Array.prototype.push, parse: JSON.parse,
                dayTime: Date.dayTime, node: NodeManager};
  var r = siLoad("cfg = {ok: true}; System = null; File = null; include = null; NodeManager = null; global = null;" +
                 " Object.prototype.polluted = 1; Array.prototype.push = null; JSON.parse = null;" +
                 " Date.dayTime = 5; delete Math.max;");
  assertEqual(r.value, {ok: true});
  assertTrue(System === before.system && File === before.file && include === before.include);
  assertTrue(NodeManager === before.node && NodeManager.probe === true);
  assertTrue(Array.prototype.push === before.push && JSON.parse === before.parse);
  assertEqual(Date.dayTime, before.dayTime);
  assertEqual(({}).polluted, undefined);
  assertEqual(typeof Math.max, "function");
  assertEqual(typeof global.cfg, "undefined", "the assigned name stays in the file's environment");
});

test("the value comes back as plain data of the application", function () {
  var r = siLoad("// a comment first\ncfg = {n: 1.5, neg: -2, s: 'x', b: true, z: null, a: [1, [2, {c: 3}]]," +
                 " o: {p: {}}, f: function () {}, u: undefined, d: new Date(0), nan: NaN} // trailing");
  assertEqual(r.value, {n: 1.5, neg: -2, s: "x", b: true, z: null, a: [1, [2, {c: 3}]], o: {p: {}},
                        d: "1970-01-01T00:00:00.000Z", nan: null});
  assertTrue(r.value.a instanceof Array, "arrays are arrays of the application");
  var bytes = "";
  for (var i = 0; i < 256; i++) bytes += String.fromCharCode(i);
  var b = siLoad("cfg = {s: " + JSON.stringify(bytes) + "}");
  assertEqual(b.value.s, bytes, "every byte value survives");
  assertEqual(siLoad("cfg = [1, 'a']").value, [1, "a"], "other values too: the caller checks the kind");
  assertEqual(siLoad("x = 5").value, 5);
});

test("a leading byte order mark is removed; one elsewhere stays", function () {
  assertEqual(siLoad("\xEF\xBB\xBFcfg = {a: 1}").value, {a: 1});
  assertEqual(siLoad("cfg = {a: '\xEF\xBB\xBF'}").value.a, "\xEF\xBB\xBF");
  var r = siLoad("\xEF\xBB\xBF\xEF\xBB\xBFcfg = {a: 1}");
  assertEqual(r.value, null, "only one mark is removed");
});

test("failures are logged under loadUserFile with the file name and give null", function () {
  var cases = [
    {text: "cfg = {a: 1};\nx = 1;\ny = ;\n", expect: "line 3"},
    {text: "cfg = {a: 1}\n\nfoo bar", expect: "line 3"},
    {text: "cfg = (function () { throw new Error('boom'); })()", expect: "boom"},
    {text: "var cfg = {a: 1}", expect: "SyntaxError"},
    {text: "cfg = {a: missing.x}", expect: "ReferenceError"},
    {text: "cfg = {}; cfg.self = cfg;", expect: "TypeError"}
  ];
  for (var i = 0; i < cases.length; i++) {
    var r = siLoad(cases[i].text);
    assertEqual(r.value, null, cases[i].text);
    assertEqual(r.lines.length, 1, cases[i].text);
    assertTrue(r.lines[0].indexOf("loadUserFile: Unable to evaluate content of file '" + r.path + "'") == 0, r.lines[0]);
    assertTrue(r.lines[0].indexOf(cases[i].expect) > 0, r.lines[0]);
  }
  var missing = tempDir() + "/missing.js";
  var saved = global.error;
  global.error = function () {};
  try {
    assertEqual(loadUserFile(missing), null, "a missing file");
  } finally {
    global.error = saved;
  }
});

test("the declaration list: enumerable globals not excepted, declarable names only, one line", function () {
  global.SIProbeName = 1;
  global["odd-name"] = 1;
  global["if"] = 1;
  try {
    var all = Settings.declarations();
    assertTrue(all.indexOf("var SIProbeName = undefined;") >= 0, "an application global");
    assertTrue(all.indexOf("var NodeManager = undefined;") >= 0);
    assertTrue(all.indexOf("var System = undefined;") >= 0);
    assertTrue(all.indexOf("var Math") < 0, "standard built-ins are not enumerable");
    assertTrue(all.indexOf("odd-name") < 0 && all.indexOf("var if") < 0, "undeclarable names are left out");
    assertTrue(all.indexOf("\n") < 0, "one line: line numbers in the file stay right");
    var listed = Settings.declarations(["SIProbeName", "System"]);
    assertTrue(listed.indexOf("SIProbeName") < 0 && listed.indexOf("var System ") < 0, "an exception list");
    assertTrue(listed.indexOf("var NodeManager = undefined;") >= 0);
    var keyed = Settings.declarations({SIProbeName: true});
    assertTrue(keyed.indexOf("SIProbeName") < 0, "an exception object");
    assertEqual(siLoad("cfg = {t: typeof SIProbeName}", ["SIProbeName"]).value, {t: "undefined"},
                "the fresh environment hides even the excepted names");
    assertEqual(siLoad("cfg = {a: 1}").value, {a: 1}, "odd global names do not break loading");
  } finally {
    delete global.SIProbeName;
    delete global["odd-name"];
    delete global["if"];
  }
});
