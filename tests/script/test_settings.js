// test_settings.js: the Settings class over files in temporary installation directories:
// first start, paths, reads with defaults completion and deep copies, set/delete and `changed`,
// the exact file text of save, key round trips, atomic saves and their failures, concurrent
// saves, broken user files kept aside, and the constructor's failure.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/settings.js");

var ST = {n: 0, defaults: "scripts/configs/default_cfg.js"};

// A fresh installation directory for one test.
function stDir() {
  var dir = tempDir() + "/settings" + (++ST.n);
  assertTrue(File.createDir(dir), "create " + dir);
  return dir;
}

function stLogged(lines, text) {
  for (var i = 0; i < lines.length; i++)
    if (lines[i].indexOf(text) >= 0) return true;
  Assert.fail("expected a logged line with " + Assert.show(text) + ", got " + Assert.show(lines));
}

// Deep equality of data regardless of property order.
function stSame(a, b) {
  if (a === b) return true;
  if (a === null || b === null || typeof a != "object" || typeof b != "object") return a !== a && b !== b;
  if ((a instanceof Array) != (b instanceof Array)) return false;
  var ka = Object.keys(a), kb = Object.keys(b);
  if (ka.length != kb.length) return false;
  for (var i = 0; i < ka.length; i++)
    if (!Object.prototype.hasOwnProperty.call(b, ka[i]) || !stSame(a[ka[i]], b[ka[i]])) return false;
  return true;
}

function assertSame(actual, expected, message) {
  if (!stSame(actual, expected))
    Assert.fail((message ? message + ": " : "") + "expected " + Assert.show(expected) + ", got " + Assert.show(actual));
}

// A Settings object over a user file holding `userText` (none when undefined) and the defaults
// `defaultsText` (the main configuration's defaults when undefined, none when null).
function stSettings(userText, defaultsText) {
  var dir = stDir();
  var file = dir + "/configs/config.js";
  File.createDir(dir + "/configs");
  if (userText !== undefined) File.put(file, userText);
  var defaults = ST.defaults;
  if (defaultsText === null) defaults = undefined;
  else if (defaultsText !== undefined) {
    defaults = dir + "/defaults.js";
    File.put(defaults, defaultsText);
  }
  var s = new Settings(file, defaults);
  return {dir: dir, file: file, s: s};
}

function stBrokenCopies(dir) {
  var names = [], list = File.openDir(dir + "/configs/*");
  for (var i = 0; i < list.length; i++)
    if (/^config\.js\.broken-/.test(list[i].name)) names.push(list[i].name);
  return names;
}

test("first start: configs/config.js is created with the whole default tree, changed false", function () {
  var dir = stDir();
  var file = dir + "/configs/config.js";
  var s = new Settings(file, ST.defaults);
  assertEqual(File.status(file).type, "file", "the user file");
  assertFalse(s.changed);
  assertEqual(File.get(file), "cfg =" + dump(s.defaultSettings, 10), "the file's text");
  assertSame(s.currentSettings, s.defaultSettings, "the user tree");
  assertTrue(s.currentSettings !== s.defaultSettings, "the user tree is its own object");
  assertSame(loadUserFile(file), s.defaultSettings, "the file reads back");
  assertFalse(File.status(file + ".tmp"), "no temporary file left");
  assertEqual(s.get("httpServers.http.port"), 4679);
  assertFalse(s.changed, "reading a key the file holds changes nothing");
});

test("get of a key missing with its subtree: the default, changed; save writes that key only", function () {
  var t = stSettings("cfg = {sysInfo: {contact: \"me\"}}");
  assertFalse(t.s.changed);
  assertEqual(t.s.get("mqtt.restPort"), 80);
  assertTrue(t.s.changed, "the default was materialised");
  assertTrue(t.s.save());
  assertFalse(t.s.changed);
  assertSame(loadUserFile(t.file), {sysInfo: {contact: "me"}, mqtt: {restPort: 80}});
});

test("get of a subtree completes it with every default, at every depth", function () {
  var t = stSettings("cfg = {shutdownSettings: {powerSource: \"ups1\"}, mqtt: {restPort: 8080, tls: {}}}");
  var expected = Settings.copy(t.s.defaultSettings.shutdownSettings);
  expected.powerSource = "ups1";
  assertSame(t.s.get("shutdownSettings"), expected);
  assertSame(t.s.currentSettings.shutdownSettings, expected, "completed in the user's tree");
  assertTrue(t.s.changed);
  var mqtt = t.s.get("mqtt");
  assertEqual(mqtt.restPort, 8080, "the user's value wins");
  assertSame(mqtt.tls, t.s.defaultSettings.mqtt.tls, "the nested subtree is completed");
  assertTrue(t.s.save());
  assertSame(loadUserFile(t.file).mqtt, mqtt, "the completion is saved");
});

test("get of a path in neither tree: the given default is returned and stored", function () {
  var t = stSettings("cfg = {}");
  assertEqual(t.s.get("extra.level", 5), 5);
  assertTrue(t.s.changed);
  assertEqual(t.s.currentSettings.extra.level, 5);
  assertEqual(t.s.get("extra.level", 7), 5, "the stored value wins afterwards");
  t.s.changed = false;
  assertEqual(t.s.get("absent.key"), undefined);
  assertFalse(t.s.changed, "nothing stored without a default");
  assertFalse(Object.prototype.hasOwnProperty.call(t.s.currentSettings, "absent"));
  var obj = {a: [1]};
  assertSame(t.s.get("objects.x", obj), obj);
  assertTrue(t.s.currentSettings.objects.x !== obj, "a default object is stored as a copy");
});

test("get returns deep copies: the settings change only through set", function () {
  var t = stSettings("cfg = {list: [1, {x: 2}]}");
  var mqtt = t.s.get("mqtt");
  mqtt.tls.cert_reqs = 99;
  mqtt.restPort = 1;
  var list = t.s.get("list");
  list[1].x = 3;
  list.push(4);
  assertEqual(t.s.get("mqtt.tls.cert_reqs"), 1);
  assertEqual(t.s.get("mqtt.restPort"), 80);
  assertSame(t.s.get("list"), [1, {x: 2}]);
  assertEqual(t.s.defaultSettings.mqtt.restPort, 80, "the defaults are untouched");
  t.s.set("mqtt.restPort", 81);
  assertEqual(t.s.defaultSettings.mqtt.restPort, 80, "a set never reaches the defaults");
});

test("arrays are values: a user's list is not refilled from the default list", function () {
  var cases = [[[], []], [["#a"], ["#a"]], [["#a", "#b", "#c"], ["#a", "#b", "#c"]]];
  for (var i = 0; i < cases.length; i++) {
    var t = stSettings("cfg = {shutdownSettings: {shutdownCriteria: " + JSON.stringify(cases[i][0]) + "}}");
    assertSame(t.s.get("shutdownSettings").shutdownCriteria, cases[i][1], "case " + i);
    assertSame(t.s.get("shutdownSettings.shutdownCriteria"), cases[i][1], "case " + i + " direct");
  }
});

test("set marks changed only when the stored value differs (identity)", function () {
  var shared = {k: 1};
  var cases = [
    // [stored (undefined: absent), new value, changed]
    [1, 1, false], ["a", "a", false], [true, true, false], [null, null, false], [NaN, NaN, false],
    [shared, shared, false], [shared, {k: 1}, true], [1, "1", true], [0, false, true],
    [undefined, 0, true], [1, 2, true]
  ];
  for (var i = 0; i < cases.length; i++) {
    var t = stSettings("cfg = {}");
    if (cases[i][0] !== undefined) t.s.currentSettings.k = cases[i][0];
    var holder = t.s.set("k", cases[i][1]);
    assertEqual(t.s.changed, cases[i][2], "case " + i + " " + Assert.show(cases[i]));
    assertTrue(holder === t.s.currentSettings, "case " + i + ": the holder is returned");
    assertTrue(t.s.currentSettings.k === cases[i][1] || cases[i][1] !== cases[i][1], "case " + i + " stored");
  }
});

test("set creates intermediate objects; undefined and delete remove; the holder is returned", function () {
  var t = stSettings("cfg = {a: {b: 1, c: 2}, n: 5}");
  var holder = t.s.set("p.q.r", 3);
  assertTrue(holder === t.s.currentSettings.p.q);
  assertSame(t.s.currentSettings.p, {q: {r: 3}});
  t.s.changed = false;
  assertTrue(t.s.set("a.b", undefined) === t.s.currentSettings.a);
  assertSame(t.s.currentSettings.a, {c: 2});
  assertTrue(t.s.changed);
  t.s.changed = false;
  assertTrue(t.s["delete"]("a.c") === t.s.currentSettings.a);
  assertSame(t.s.currentSettings.a, {});
  assertTrue(t.s.changed);
  t.s.changed = false;
  assertEqual(t.s["delete"]("nothing.here"), undefined, "no holder");
  assertEqual(t.s["delete"]("a.absent"), t.s.currentSettings.a);
  assertFalse(t.s.changed, "removing what is absent changes nothing");
  assertFalse(Object.prototype.hasOwnProperty.call(t.s.currentSettings, "nothing"), "no link created");
  t.s.set("n.sub", 1);
  assertSame(t.s.currentSettings.n, {sub: 1}, "a value in the way becomes an object");
  var none = Object.create(Settings.prototype);
  none.currentSettings = null;
  assertEqual(none.set("a", 1), undefined, "no user settings loaded");
});

test("dotted and array paths", function () {
  var items = [["a.b.c", ["a", "b", "c"]], [["a.b", "c"], ["a.b", "c"]], ["single", ["single"]],
               ["", []], [[], []], [["x"], ["x"]]];
  for (var i = 0; i < items.length; i++)
    assertSame(Settings.getPathItems(items[i][0]), items[i][1], "getPathItems " + Assert.show(items[i][0]));
  var input = ["a", "b"];
  Settings.getPathItems(input).push("c");
  assertSame(input, ["a", "b"], "the caller's array is not changed");

  var t = stSettings("cfg = {}");
  t.s.set(["host.example.com", "port"], 81);
  assertSame(t.s.currentSettings["host.example.com"], {port: 81});
  assertEqual(t.s.get(["host.example.com", "port"]), 81);
  assertEqual(t.s.get("httpServers.https.port"), t.s.get(["httpServers", "https", "port"]));
  assertEqual(t.s.get(["mqtt", "tls", "keyfile"]), "configs/tls/client.key");
  t.s.changed = false;
  assertEqual(t.s.get("constructor"), undefined, "inherited names are not settings");
  assertEqual(t.s.get("toString.x"), undefined);
  assertEqual(t.s.get("httpServers.http.port.more"), undefined, "no walk through a number");
  assertFalse(t.s.changed);
});

test("save writes the exact file text: cfg = and the dumped tree", function () {
  var t = stSettings("cfg = {}", null);
  t.s.set("a", 1);
  t.s.set("b", {c: "x\"y\\z\nw\rv", n: -1.5});
  t.s.set("d", [1, true, null]);
  t.s.set("e", {});
  t.s.set("f", []);
  assertTrue(t.s.save());
  var expected = [
    "cfg =",
    "{",
    "  \"a\": 1, ",
    "  \"b\": ",
    "  {",
    "    \"c\": \"x\\\"y\\\\z\\nw\\rv\", ",
    "    \"n\": -1.5",
    "  }, ",
    "  \"d\": ",
    "  [1, true, null",
    "  ], ",
    "  \"e\": ",
    "  {",
    "  }, ",
    "  \"f\": ",
    "  [",
    "  ]",
    "}"
  ].join("\r\n");
  assertEqual(File.get(t.file), expected);
  assertSame(loadUserFile(t.file), {a: 1, b: {c: "x\"y\\z\nw\rv", n: -1.5}, d: [1, true, null], e: {}, f: []});
});

test("any key round-trips through save and load", function () {
  var keys = ["q\"uote", "back\\slash", "line\nfeed", "car\rret", "dot.ted", "\xE9t\xE9\xFF", "", "tab\there",
              "__proto__", "constructor", "0", "a b", "{0}", "'single'", "/*c*/", "</script>"];
  var t = stSettings("cfg = {}", null);
  var tree = {};
  for (var i = 0; i < keys.length; i++) {
    var value = {inner: keys[i]};
    t.s.set([keys[i]], value);
    putOwn(tree, keys[i], {inner: keys[i]});
  }
  assertTrue(t.s.save());
  var s2 = new Settings(t.file);
  assertSame(s2.currentSettings, tree);
  for (var j = 0; j < keys.length; j++)
    assertEqual(s2.get([keys[j], "inner"]), keys[j], "key " + Assert.show(keys[j]));
  assertTrue(Object.getPrototypeOf(s2.currentSettings) === Object.prototype, "__proto__ stays a plain key");
});

test("save with nothing changed writes nothing", function () {
  var t = stSettings("cfg = {a: 1}");
  File.put(t.file, "cfg = {a: 2}");
  assertTrue(t.s.save());
  assertEqual(File.get(t.file), "cfg = {a: 2}");
});

test("a failed save returns false, keeps changed and the old file, and leaves no temporary file", function () {
  var cases = [
    {name: "temporary name taken by a directory", block: function (file) { File.createDir(file + ".tmp"); },
     unblock: function (file) { File.removeDir(file + ".tmp"); }, keeps: true},
    {name: "target replaced by a directory", block: function (file) { File.remove(file); File.createDir(file); },
     unblock: function (file) { File.removeDir(file); }, keeps: false}
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    var t = stSettings("cfg = {a: 1}");
    c.block(t.file);
    t.s.set("a", 2);
    var result;
    var lines = capturedErrors(function () { result = t.s.save(); });
    assertFalse(result, c.name);
    assertTrue(t.s.changed, c.name + ": still changed");
    stLogged(lines, "Unable to save settings file '" + t.file + "'");
    if (c.keeps) {
      assertEqual(File.get(t.file), "cfg = {a: 1}", c.name + ": the old file is intact");
    } else {
      assertEqual(File.status(t.file).type, "dir", c.name);
      assertFalse(File.status(t.file + ".tmp"), c.name + ": the temporary file is removed");
    }
    c.unblock(t.file);
    assertTrue(t.s.save(), c.name + ": saving again once the way is free");
    assertFalse(t.s.changed);
    assertEqual(loadUserFile(t.file).a, 2);
    assertFalse(File.status(t.file + ".tmp"));
  }
});

test("one lock per file; saves from two threads never mix their files", function () {
  var t = stSettings("cfg = {}");
  assertTrue(new Settings(t.file, ST.defaults).mutex === t.s.mutex, "the same lock for the same file");
  assertTrue(stSettings("cfg = {}").s.mutex !== t.s.mutex, "another file, another lock");
  ST.shared = t.s;
  ST.done = 0;
  ST.failures = [];
  var body = "(function () { for (var i = 0; i < 15; i++) { ST.shared.set(['T{0}', 'k' + i], i);" +
             " if (!ST.shared.save()) ST.failures.push('{0}/' + i); } ST.done++; })();";
  assertTrue(System.createThread(body.replace(/\{0\}/g, "1")) != -1);
  assertTrue(System.createThread(body.replace(/\{0\}/g, "2")) != -1);
  var deadline = Date.now() + 60000;
  while (ST.done < 2) {
    if (Date.now() > deadline) Assert.fail("timed out waiting for the saving threads");
    System.sleep(5);
  }
  assertSame(ST.failures, []);
  assertTrue(t.s.save());
  var saved = loadUserFile(t.file);
  for (var i = 0; i < 15; i++) {
    assertEqual(saved.T1["k" + i], i);
    assertEqual(saved.T2["k" + i], i);
  }
  assertFalse(File.status(t.file + ".tmp"));
});

test("a save while another thread's save is under way returns once that save's file is written", function () {
  // The other thread's save is held in its rename (the last step of the write) for a while: a
  // save meanwhile finds nothing changed, and must not answer before the file holds the settings.
  var t = stSettings("cfg = {a: 1}");
  var rename = File.rename;
  ST.shared = t.s;
  ST.renaming = false;
  ST.done = false;
  File.rename = function (from, to) {
    ST.renaming = true;
    System.sleep(1000);
    return rename(from, to);
  };
  try {
    t.s.set("a", 2);
    assertTrue(System.createThread("ST.saved = ST.shared.save(); ST.done = true;") != -1);
    var deadline = Date.now() + 60000;
    while (!ST.renaming) {
      if (Date.now() > deadline) Assert.fail("timed out waiting for the other save");
      System.sleep(5);
    }
    assertFalse(t.s.changed, "cleared by the save under way");
    assertTrue(t.s.save());
    assertEqual(loadUserFile(t.file).a, 2, "the file holds the settings once save() returned");
    while (!ST.done) {
      if (Date.now() > deadline) Assert.fail("timed out waiting for the other save to end");
      System.sleep(5);
    }
    assertTrue(ST.saved);
  } finally {
    File.rename = rename;
  }
  assertFalse(File.status(t.file + ".tmp"));
});

test("close saves what changed, and no save writes the file afterwards", function () {
  var t = stSettings("cfg = {a: 1}");
  t.s.set("a", 2);
  assertTrue(t.s.close());
  assertEqual(loadUserFile(t.file).a, 2);
  var other = new Settings(t.file, ST.defaults);  // the same file through another object
  t.s.set("a", 3);
  assertFalse(t.s.save(), "a change after the close is not written");
  assertTrue(t.s.changed, "and stays to be written");
  assertEqual(loadUserFile(t.file).a, 2);
  assertFalse(File.status(t.file + ".tmp"));
  assertTrue(t.s.save() === false && t.s.close() === false);
  other.set("a", 4);
  assertTrue(other.save(), "closing one object of a file leaves the others");
  assertEqual(loadUserFile(t.file).a, 4);
  var u = stSettings("cfg = {a: 1}");
  assertTrue(u.s.close(), "nothing changed: nothing to write");
  assertEqual(File.get(u.file), "cfg = {a: 1}");
  assertTrue(u.s.save(), "still nothing changed");
});

test("a user file that cannot be loaded is kept aside once and the defaults are used", function () {
  var contents = ["cfg = {a: ", "cfg = 5", "cfg = [1, 2]", "cfg = null", "cfg = \"text\"", "",
                  "cfg = (function () { throw new Error('boom'); })()", "cfg = undefined", "\xEF\xBB\xBFcfg = {"];
  var defaults = "cfg = {a: 1, sub: {b: 2}}";
  for (var i = 0; i < contents.length; i++) {
    var what = "case " + Assert.show(contents[i]);
    var t;
    var lines = capturedErrors(function () { t = stSettings(contents[i], defaults); });
    stLogged(lines, "Unable to load user settings file: " + t.file);
    stLogged(lines, "kept as '" + t.file + ".broken-");
    assertSame(t.s.currentSettings, {a: 1, sub: {b: 2}}, what);
    assertTrue(t.s.currentSettings !== t.s.defaultSettings, what + ": a copy of the defaults");
    assertFalse(t.s.changed, what);
    assertEqual(File.get(t.file), contents[i], what + ": the user's file is untouched");
    var copies = stBrokenCopies(t.dir);
    assertEqual(copies.length, 1, what);
    assertTrue(/^config\.js\.broken-\d{8}_\d{6}(_\d+)?$/.test(copies[0]), what + ": " + copies[0]);
    assertEqual(File.get(t.dir + "/configs/" + copies[0]), contents[i], what + ": the copy");
    capturedErrors(function () { t.s.load(); });
    assertEqual(stBrokenCopies(t.dir).length, 1, what + ": the same content is kept only once");
    t.s.set("sub.b", 3);
    assertEqual(t.s.defaultSettings.sub.b, 2, what + ": the defaults stay apart");
    assertTrue(t.s.save(), what);
    assertSame(loadUserFile(t.file), {a: 1, sub: {b: 3}}, what + ": saved over the broken file");
    assertEqual(File.get(t.dir + "/configs/" + copies[0]), contents[i], what + ": the copy survives");
  }
});

test("a user file that is not a regular file is never read or overwritten", function () {
  var dir = stDir();
  var file = dir + "/config.js";
  File.createDir(file);  // a directory where the file should be: neither read nor copied
  var s;
  var lines = capturedErrors(function () { s = new Settings(file, ST.defaults); });
  stLogged(lines, "Settings file '" + file + "' is not read: it is not a regular file (dir)");
  assertEqual(s.get("httpServers.http.port"), 4679, "reads work on the defaults");
  s.set("a", 1);
  var result;
  lines = capturedErrors(function () { result = s.save(); });
  assertFalse(result);
  assertTrue(s.changed);
  assertEqual(File.status(file).type, "dir");
});

test("the user file's byte order mark is ignored", function () {
  var t;
  var lines = capturedErrors(function () { t = stSettings("\xEF\xBB\xBFcfg = {sysInfo: {contact: \"x\"}}"); });
  assertSame(lines, []);
  assertEqual(t.s.get("sysInfo.contact"), "x");
  assertSame(stBrokenCopies(t.dir), []);
});

test("without any loadable file the constructor throws 'Unable to load settings'", function () {
  var cases = [
    {user: undefined, defaults: "/nonexistent/defaults.js"},
    {user: "cfg = {", defaults: "/nonexistent/defaults.js"},
    {user: undefined, defaults: undefined},
    {user: "cfg = 1", defaults: "cfg = 2"}
  ];
  for (var i = 0; i < cases.length; i++) {
    var dir = stDir();
    var file = dir + "/config.js";
    if (cases[i].user !== undefined) File.put(file, cases[i].user);
    var defaults = cases[i].defaults;
    if (defaults && defaults.charAt(0) != "/") {
      File.put(dir + "/defaults.js", defaults);
      defaults = dir + "/defaults.js";
    }
    capturedErrors(function () {
      assertThrows(function () { new Settings(file, defaults); }, "Unable to load settings", "case " + i);
    });
  }
});

test("a user file alone, and load() reading the files again", function () {
  var t = stSettings("cfg = {a: {b: 1}}", null);
  assertEqual(t.s.defaultSettings, null);
  assertEqual(t.s.get("a.b"), 1);
  assertEqual(t.s.get("a.c", 4), 4);
  assertTrue(t.s.changed);
  File.put(t.file, "cfg = {a: {b: 2}}");
  t.s.load();
  assertFalse(t.s.changed);
  assertSame(t.s.currentSettings, {a: {b: 2}});
});

// Text in settings is UTF-8 held as bytes, as everywhere in the agent. A file may write a
// character as a \u escape (JSON tools do: "\u00e9" for "é"); a value may come as UTF-16 text
// (a character above U+00FF). Either way the tree holds, and the saved file carries, the UTF-8
// bytes, so that a path with "é" reaches the file system and the file as C3 A9.
test("text round-trips as UTF-8 bytes: raw UTF-8, \\u escapes, byte escapes, names", function () {
  var file = [
    // [literal text in the file, the value read (bytes)]
    ["\"/opt/\xc3\xa9t\xc3\xa9\"", "/opt/\xc3\xa9t\xc3\xa9"],
    ["\"/opt/\\u00e9t\\u00E9\"", "/opt/\xc3\xa9t\xc3\xa9"],
    ["\"\\u20ac \\u00ac\"", "\xe2\x82\xac \xc2\xac"],
    ["\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"],
    ["\"\\ud83d|\\ude00\"", "\xef\xbf\xbd|\xef\xbf\xbd"],
    ["\"\\\\u00e9\"", "\\u00e9"],
    ["\"\\\\\\u00e9\"", "\\\xc3\xa9"],
    ["\"\\u0041\\u000a\\u0000\"", "A\n\x00"],
    ["\"\\xe9\"", "\xe9"]
  ];
  var forms = [
    // A data literal (read without running anything) and a computed file (evaluated).
    function (lit) { return "cfg = {\"v\": " + lit + ", \"caf\\u00e9\": 1}"; },
    function (lit) { return "// written by hand\ncfg = {\"v\": " + lit + " + \"\", \"caf\\u00e9\": 1};\n"; }
  ];
  for (var f = 0; f < forms.length; f++) {
    for (var i = 0; i < file.length; i++) {
      var what = "form " + f + ", case " + i + " " + file[i][0];
      var t = stSettings(forms[f](file[i][0]), null);
      assertEqual(t.s.get("v"), file[i][1], what);
      assertEqual(Object.keys(t.s.currentSettings).sort(), ["caf\xc3\xa9", "v"], what + ": the name");
      t.s.set("w", 1);
      assertTrue(t.s.save(), what + ": saved");
      var text = File.get(t.file);
      assertTrue(!/\\u/.test(text.replace(/\\\\/g, "")), what + ": the file holds no \\u escape: " + text);
      var again = new Settings(t.file);
      assertEqual(again.get("v"), file[i][1], what + ": read again");
    }
  }
});

test("a value set as UTF-16 text is held and saved as its UTF-8 bytes", function () {
  var t = stSettings("cfg = {}", null);
  t.s.set("a", "\u20ac/\u00e9");
  t.s.set("b", {list: ["x\u0101", "\xc3\xa9"], "k\u20ac": "\ud83d\ude00"});
  t.s.set(["n\u20ac"], "\xe9");
  var expected = {a: "\xe2\x82\xac/\xc3\xa9", b: {list: ["x\xc4\x81", "\xc3\xa9"], "k\xe2\x82\xac": "\xf0\x9f\x98\x80"},
                  "n\xe2\x82\xac": "\xe9"};
  assertSame(t.s.currentSettings, expected);
  assertEqual(t.s.get("a"), "\xe2\x82\xac/\xc3\xa9");
  assertEqual(t.s.get("b.k\u20ac"), "\xf0\x9f\x98\x80", "a name given as UTF-16 text finds its entry");
  assertEqual(t.s.get(["b", "k\xe2\x82\xac"]), "\xf0\x9f\x98\x80");
  assertEqual(t.s.get("d\u20ac", "\u20ac"), "\xe2\x82\xac", "a default given as UTF-16 text");
  t.s["delete"]("d\u20ac");
  assertTrue(t.s.save());
  assertSame(new Settings(t.file).currentSettings, expected);
  var same = {x: "plain"};
  t.s.set("c", same);
  assertTrue(Settings.lookup(t.s.currentSettings, ["c"]) === same, "a byte-string value is stored as given");
});
