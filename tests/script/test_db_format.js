// test_db_format.js: DB.format and DB.formatNumber (scripts/libs/db.js): quoting inside single
// quotes, IN lists, number placeholders outside quotes, the values refused (and never spliced
// into SQL text), and DB.insert refusing a write whose formatting fails.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/db.js");

test("placeholders inside quotes get the text with each quote doubled", function () {
  var cases = [
    ["SELECT * FROM nodes WHERE nodeID = '{0}'", ["O'Brien"], "SELECT * FROM nodes WHERE nodeID = 'O''Brien'"],
    ["'{0}'", ["'; DROP TABLE logs; --"], "'''; DROP TABLE logs; --'"],
    ["'{0}'", ["' OR '1'='1"], "''' OR ''1''=''1'"],
    ["'{0}'", ["back\\slash\\'"], "'back\\slash\\'''"],
    ["'{0}'", ["\xc3\xa9t\xc3\xa9 \xe2\x82\xac"], "'\xc3\xa9t\xc3\xa9 \xe2\x82\xac'"],
    // A text holding a character above U+00FF is Unicode text: all of it is written in UTF-8.
    ["'{0}'", ["\u20ac\u00e9"], "'\xe2\x82\xac\xc3\xa9'"],
    ["'{0}'", [12.5], "'12.5'"],
    ["'{0}'", [undefined], "'undefined'"],
    ["name LIKE '%{0}%'", ["50%'"], "name LIKE '%50%''%'"],
    ["'it''s {0}'", ["a'b"], "'it''s a''b'"],
    ["'{1}' || '{0}' || '{1}'", ["x", "y"], "'y' || 'x' || 'y'"],
    ["SELECT '{a}', '{ 0}', '{}'", [], "SELECT '{a}', '{ 0}', '{}'"],
    ["SELECT 1", [], "SELECT 1"]
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    assertEqual(DB.format.apply(DB, [c[0]].concat(c[1])), c[2], c[0] + " with " + uneval(c[1]));
  }
});

test("an array outside quotes becomes an IN list of quoted elements", function () {
  var cases = [
    [["a", "b"], "x IN ('a','b')"],
    [["it's", "') OR 1=1 --"], "x IN ('it''s',''') OR 1=1 --')"],
    [[1, 2], "x IN ('1','2')"],
    [[], "x IN ()"]
  ];
  for (var i = 0; i < cases.length; i++)
    assertEqual(DB.format("x IN ({0})", cases[i][0]), cases[i][1], uneval(cases[i][0]));
});

test("a placeholder outside quotes takes a finite number, written as that number", function () {
  var cases = [
    [10, "10"], ["10", "10"], [" 2.5e3 ", "2500"], ["+7", "7"], [".5", "0.5"], [-5, "(-5)"], ["-0.25", "(-0.25)"],
    [new Date(1500), "1500"], [new Number(3), "3"], [new String("42"), "42"], [1e21, "1e+21"]
  ];
  for (var i = 0; i < cases.length; i++) {
    assertEqual(DB.format("SELECT * FROM logs WHERE date >= {0} LIMIT {0}", cases[i][0]),
                "SELECT * FROM logs WHERE date >= " + cases[i][1] + " LIMIT " + cases[i][1], uneval(cases[i][0]));
    assertEqual(DB.formatNumber(cases[i][0]), cases[i][1]);
  }
  // A negative number after a minus sign cannot start a comment.
  assertEqual(DB.format("SELECT 1-{0}", -1), "SELECT 1-(-1)");
});

test("values that cannot be formatted safely are refused with an error", function () {
  var notNumbers = ["1; DROP TABLE logs", "1 OR 1=1", "abc", "", "  ", "0x10", "1e999", "1,2", null, undefined, true,
                    {}, NaN, Infinity, -Infinity, new Date(NaN), "--1"];
  for (var i = 0; i < notNumbers.length; i++) {
    var v = notNumbers[i];
    assertThrows(function () { DB.format("SELECT * FROM logs LIMIT {0}", v); }, "must be a finite number", uneval(v));
    assertThrows(function () { DB.formatNumber(v); }, "must be a finite number", uneval(v));
  }
  var refused = [
    ["'{0}'", ["a\x00b"], "NUL byte"],
    ["x IN ({0})", [["ok", "a\x00"]], "NUL byte"],
    ["'{0}'", [["a", "b"]], "list inside quotes"],
    ["SELECT \"{0}\" FROM nodes", ["nodeID"], "quoted identifier"],
    ["SELECT 1 -- {0}\n", ["x\nDELETE FROM nodes"], "comment"],
    ["SELECT 1 /* {0} */", ["*/ DELETE FROM nodes /*"], "comment"],
    ["'{0}' AND {1}", ["fine", "1; DELETE FROM nodes"], "argument 1 outside quotes"]
  ];
  for (var j = 0; j < refused.length; j++) {
    var r = refused[j];
    assertThrows(function () { DB.format.apply(DB, [r[0]].concat(r[1])); }, r[2], r[0]);
  }
});

test("quote state follows the template: after a closed literal a placeholder is bare again", function () {
  assertEqual(DB.format("SELECT 'a''b', {0}, '{1}', -- it's\n {2}", 1, "q'", 3), "SELECT 'a''b', 1, 'q''', -- it's\n 3");
  assertEqual(DB.format("/* don't */ SELECT {0}", 2), "/* don't */ SELECT 2");
  assertEqual(DB.format("SELECT \"it's\", '{0}'", "x"), "SELECT \"it's\", 'x'");
});

test("DB.insert refuses a write whose formatting fails: logged, nothing queued", function () {
  DB.cache = [];
  var results = [];
  var errors = capturedErrors(function () {
    results.push(DB.insert("DELETE FROM logs WHERE date < {0}", "0 OR 1=1"));
    results.push(DB.insert("nodes", {nodeID: "a\x00b", nodeClass: "x"}));
    results.push(DB.insert("logs", null));
    results.push(DB.insert("DELETE FROM logs WHERE date < {0}", "17"));
  });
  assertEqual(results, [false, false, false, true]);
  assertEqual(DB.cache, ["DELETE FROM logs WHERE date < 17"]);
  assertEqual(errors.length, 3, errors.join("\n"));
  assertTrue(/^DB: Write to .*must be a finite number/.test(errors[0]), errors[0]);
  assertTrue(/NUL byte/.test(errors[1]), errors[1]);
  DB.cache = [];
});

test("the per-table insert texts quote every value in column order", function () {
  DB.cache = [];
  assertTrue(DB.insert("measures", {value: "v'1", objectID: 3, nodeNumID: 2, date: 1000}));
  assertTrue(DB.insert("logs", {logID: 7, date: 8, module: "m", type: 1, level: 2, event: {msg: "it's"}}));
  assertTrue(DB.insert("views", {viewID: "v", descriptor: ["a", 1]}));
  assertEqual(DB.cache, [
    "INSERT OR REPLACE INTO measures VALUES ('1000','2','3','v''1');",
    "INSERT OR REPLACE INTO logs VALUES ('7','8','m','1','2','({msg:\"it''s\"})');",
    "INSERT OR REPLACE INTO views VALUES ('v','[\"a\", 1]');"
  ]);
  DB.cache = [];
});
