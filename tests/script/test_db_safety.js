// test_db_safety.js: hostile values through DB (scripts/libs/db.js): quotes, backslashes, NUL
// bytes, multi-byte text and classic injection strings through every insert target (each table
// and a template) and through query arguments; the tables then hold exactly what was given and
// nothing else ran. Values stored in source form come back equal and are read as data only.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/db.js");

var EVIL = [
  "'; DROP TABLE logs; --",
  "' OR '1'='1",
  "x'); DELETE FROM nodes; --",
  "'); COMMIT; DROP TABLE measures; BEGIN; --",
  "back\\slash\\' and \\\\",
  "\"double\" \"\"quotes\"\"",
  "'",
  "''",
  "--",
  "/* open comment",
  "*/",
  ";",
  "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac",  // UTF-8 bytes
  "}); System.exit(1); ({",
  "line\nfeed\r\ttab",
  "\\x00 is not a NUL",
  "{0} {1}",
  "%_[]^",
  ""
];
var TABLE_NAMES = ["dictionnary", "logs", "measures", "nodes", "status", "users", "views"];

function freshDB(name) {
  DB.close();
  DB.cache = [];
  DB.file = tempDir() + "/" + name + "/rk2.db";
  assertTrue(DB.init(), "DB.init");
}

function tableNames() {
  var rows = DB.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"), names = [];
  for (var i = 0; i < rows.length; i++) names.push(rows[i].name);
  return names;
}

function tableOf(name) {
  for (var t = 0; t < DB.tables.length; t++)
    if (DB.tables[t].name == name) return DB.tables[t];
}

function isSource(table, column) {
  return !!table.source && table.source.indexOf(column) >= 0;
}

// The record of row i of a table: every plain column the hostile text (suffixed "#i" so that
// unique columns stay unique), every source column an object carrying it as value and as
// property name.
function hostileRecord(table, text, i) {
  var record = {};
  for (var c = 0; c < table.columns.length; c++) {
    var column = table.columns[c];
    if (isSource(table, column)) {
      var o = {text: text, list: [text, i], nested: {when: new Date(i)}};
      o[text] = text;
      record[column] = o;
    } else {
      record[column] = text + "#" + i;
    }
  }
  return record;
}

test("hostile text through every table's insert is stored exactly; nothing else runs", function () {
  freshDB("tables");
  for (var t = 0; t < DB.tables.length; t++) assertTrue(DB.insert(DB.tables[t].name, hostileRecord(DB.tables[t], "sentinel", 0)));
  assertTrue(DB.flush());
  for (var i = 0; i < EVIL.length; i++)
    for (var u = 0; u < DB.tables.length; u++)
      assertTrue(DB.insert(DB.tables[u].name, hostileRecord(DB.tables[u], EVIL[i], i + 1)), DB.tables[u].name + " " + EVIL[i]);
  var errors = capturedErrors(function () {
    assertTrue(DB.flush(), "one committed batch");
  });
  assertEqual(errors, []);
  assertEqual(tableNames(), TABLE_NAMES);
  for (var k = 0; k < DB.tables.length; k++) {
    var table = DB.tables[k], rows = DB.query("SELECT * FROM " + table.name + " ORDER BY rowid;");
    assertEqual(rows.length, EVIL.length + 1, table.name + " row count");
    for (var r = 0; r < rows.length; r++) {
      var expected = hostileRecord(table, r == 0 ? "sentinel" : EVIL[r - 1], r);
      for (var c = 0; c < table.columns.length; c++) {
        var column = table.columns[c], got = rows[r][column];
        if (isSource(table, column)) got = DB.readSource(got);
        assertTrue(compareObjects(got, expected[column]), table.name + "." + column + " row " + r + ": " + uneval(got));
      }
    }
  }
});

test("hostile text through a template insert and through query arguments stays a value", function () {
  freshDB("queries");
  for (var i = 0; i < EVIL.length; i++)
    assertTrue(DB.insert("INSERT INTO status VALUES ('{0}', '{1}', '{2}');", EVIL[i], "o" + i, EVIL[i]));
  assertTrue(DB.insert("nodes", {nodeID: "n", nodeClass: "c"}));
  assertEqual(DB.query("SELECT count(*) n FROM status;"), [{n: String(EVIL.length)}]);
  for (var j = 0; j < EVIL.length; j++) {
    var rows = DB.query("SELECT nodeID, object, value FROM status WHERE nodeID = '{0}' AND value = '{0}';", EVIL[j]);
    assertEqual(rows, [{nodeID: EVIL[j], object: "o" + j, value: EVIL[j]}], uneval(EVIL[j]));
  }
  // The always-true condition is only a value: no row matches it.
  assertEqual(DB.query("SELECT count(*) n FROM status WHERE nodeID = '{0}';", "x' OR '1'='1"), [{n: "0"}]);
  assertEqual(DB.query("SELECT count(*) n FROM status WHERE nodeID IN ({0});", EVIL), [{n: String(EVIL.length)}]);
  assertEqual(DB.query("SELECT count(*) n FROM status WHERE nodeID IN ({0});", ["') OR ('1'='1", "x"]), [{n: "0"}]);
  // Hostile text where a number belongs: refused, logged, nothing run.
  var results = [];
  var errors = capturedErrors(function () {
    for (var k = 0; k < EVIL.length; k++) {
      results.push(DB.query("DELETE FROM status WHERE rowid > {0};", EVIL[k]));
      results.push(DB.insert("DELETE FROM nodes WHERE rowid > {0};", EVIL[k]));
    }
  });
  for (var m = 0; m < results.length; m++) assertFalse(results[m], "refused " + m);
  assertEqual(errors.length, results.length, errors.join("\n"));
  assertEqual(DB.cache, []);
  assertEqual(DB.query("SELECT count(*) n FROM status;"), [{n: String(EVIL.length)}]);
  assertEqual(DB.query("SELECT count(*) n FROM nodes;"), [{n: "1"}]);
  assertEqual(tableNames(), TABLE_NAMES);
});

test("NUL bytes: refused in plain columns and arguments, kept through source forms", function () {
  freshDB("nul");
  var results = [];
  var errors = capturedErrors(function () {
    results.push(DB.insert("nodes", {nodeID: "a\x00b", nodeClass: "c"}));
    results.push(DB.insert("status", {nodeID: "n", object: "o", value: "v\x00; DROP TABLE logs"}));
    results.push(DB.query("SELECT * FROM nodes WHERE nodeID = '{0}';", "a\x00"));
  });
  assertEqual(results, [false, false, false]);
  assertEqual(errors.length, 3, errors.join("\n"));
  for (var i = 0; i < errors.length; i++) assertTrue(/NUL byte/.test(errors[i]), errors[i]);
  var event = {msg: "a\x00b", raw: "\x00\x01\xff"};
  assertTrue(DB.insert("logs", {logID: 1, date: 2, module: "m", type: 1, level: 1, event: event}));
  var rows = DB.query("SELECT event FROM logs;");
  assertTrue(compareObjects(DB.readSource(rows[0].event), event), rows[0].event);
  assertEqual(DB.query("SELECT count(*) n FROM nodes;"), [{n: "0"}]);
  assertEqual(tableNames(), TABLE_NAMES);
});

test("wide characters: plain columns store UTF-8, source forms come back equal", function () {
  freshDB("wide");
  assertTrue(DB.insert("nodes", {nodeID: "\u20ac\u65e5", nodeClass: "c"}));
  assertTrue(DB.insert("views", {viewID: "v", descriptor: {title: "\u20ac\u65e5\u00e9"}}));
  assertEqual(DB.query("SELECT nodeID FROM nodes;"), [{nodeID: "\xe2\x82\xac\xe6\x97\xa5"}]);
  var stored = DB.query("SELECT descriptor FROM views;")[0].descriptor;
  assertEqual(DB.readSource(stored), {title: "\u20ac\u65e5\u00e9"});
});

test("stored source forms are read as data only: code in them never runs", function () {
  freshDB("code");
  var event = {msg: "}); System.exit(1); ({", other: "\"); System.exit(2); (\"", fn: "function () { System.exit(3); }"};
  assertTrue(DB.insert("logs", {logID: 1, date: 1, module: "m", type: 1, level: 1, event: event}));
  var texts = [
    "({a:1}); System.exit(4)",
    "(function () { System.exit(5); })()",
    "({get a() { System.exit(6); }})",
    "System.exit(7)",
    "[1, System.exit(8)]"
  ];
  for (var i = 0; i < texts.length; i++)
    assertTrue(DB.insert("INSERT INTO logs VALUES ('{0}', 1, 'm', 1, 1, '{1}');", i + 2, texts[i]));
  var rows = DB.query("SELECT logID, event FROM logs ORDER BY logID;"), read = [];
  var errors = capturedErrors(function () {
    for (var j = 0; j < rows.length; j++) read.push(DB.readSource(rows[j].event));
  });
  assertTrue(compareObjects(read[0], event), uneval(read[0]));
  for (var k = 1; k < read.length; k++) assertEqual(read[k], undefined, texts[k - 1]);
  assertEqual(errors.length, texts.length, errors.join("\n"));
  assertEqual(DB.readSource(undefined), undefined);
});
