// test_preproc.js: the preprocessor P of scripts/libs/preproc.js: tag expansion (HOOK, DBG,
// TRC, ERR, PRF) on the tag's own line, DBG tags that cost nothing when off, loggers and
// records, P.getLog, the id check with its slash rule, and P.init wrapping include and
// File.eval with the start-up loader's rules.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");

// Runs fn with the given parsing options, no ids and no loggers; restores P after.
function withP(options, fn) {
  var saved = {idList: P.idList, loggers: P.loggers, parsingOption: P.parsingOption};
  P.idList = {};
  P.loggers = {};
  P.parsingOption = options;
  try {
    fn();
  } finally {
    for (var k in saved) P[k] = saved[k];
  }
}

// Evaluates code (after P.parse) as a file of its own and returns its completion value.
function run(name, code) {
  return System.evaluate(name, P.parse(code));
}

test("a DBG tag expands to a guarded P.log call on its own line", function () {
  withP({DBG: true}, function () {
    var tag = "//#DBG:Scan:Scan NUT: Error message '{e.message}'";
    assertEqual(P.parse(tag), "/*[DBG:Scan]*/ if(P.checkID(\"DBG:Scan\")) P.log('DBG', 'Scan', " +
                "\"Scan NUT: Error message '{e.message}'\", {'e.message': e.message});");
    assertEqual(P.parse("x = 1; // #DBG:DB:Query: \"{query}\" {n:2} {query}"),
                "x = 1; /*[DBG:DB]*/ if(P.checkID(\"DBG:DB\")) P.log('DBG', 'DB', " +
                "\"Query: \\\"{query}\\\" {n:2} {query}\", {'query': query, 'n': n});");
    assertEqual(P.parse("//#TRC:Start:go"), "//#TRC:Start:go", "kinds not enabled stay comments");
  });
  withP({TRC: true, ERR: true}, function () {
    assertEqual(P.parse("//#TRC:Start:go {a}"), "/*[TRC:Start]*/ P.log('TRC', 'Start', \"go {a}\", {'a': a});");
    assertEqual(P.parse("//#ERR:{this.name}:failed"),
                "/*[ERR:{this.name}]*/ P.log('ERR', (this.name), \"failed\", {});");
  });
});

test("with the preprocessor off tags are left exactly as written", function () {
  var code = "var a = 1; //#DBG:X:value {a}\n//#HOOK:H\nb();\n/*#HOOK:H\nc();\n//#HOOK:H */\n//#TRC:Y:t\n";
  withP({}, function () {
    assertTrue(P.parse(code) === code);
  });
  withP({DBG: false, HOOK: false, TRC: false}, function () {
    assertTrue(P.parse(code) === code);
  });
});

test("expanded code keeps its line numbers", function () {
  var code = ["var n = 1;",
              "//#DBG:Lines:first {n}",
              "//#HOOK:LineHook",
              "n = 2; //#TRC:Lines:second {n:1}",
              "/*#HOOK:LineHook",
              "n = 3;",
              "//#HOOK:LineHook */",
              "//#ERR:{'Lines'}:third",
              "//#PRF:START:lines",
              "//#PRF:STOP:lines",
              "throw new Error('line 11');"].join("\n");
  withP({HOOK: true, DBG: true, TRC: true, ERR: true, PRF: true}, function () {
    P.setID("DBG:Lines", true);
    var records = [];
    P.setLogger("rec", function (r) {
      records.push(r);
    });
    var e = assertThrows(function () {
      run("lines_test.js", code);
    }, "line 11");
    assertEqual(e.lineNumber, 11);
    assertEqual(e.fileName, "lines_test.js");
    assertEqual(P.parse(code).split("\n").length, 11);
    assertEqual(records.length, 3);
  });
});

test("a DBG tag evaluates nothing while its id is off", function () {
  var code = "var counter = {n: 0, get value() { this.n++; return this.n; }};\n" +
             "function work() { //#DBG:Cost:value {counter.value}\n return 1; }\n" +
             "for (var i = 0; i < 5; i++) work();\ncounter.n;";
  withP({DBG: true}, function () {
    var records = [];
    P.setLogger("rec", function (r) {
      records.push(r);
    });
    assertEqual(run("cost_off.js", code), 0, "parameters not evaluated");
    assertEqual(records.length, 0);
    P.setID("DBG:Cost", true);
    assertEqual(run("cost_on.js", code), 5);
    assertEqual(records.length, 5);
    assertEqual(records[0].params, {"counter.value": 1});
  });
  withP({}, function () {
    assertEqual(run("cost_none.js", code), 0, "a comment without the preprocessor");
  });
});

test("a module written in braces is an expression for the module and the id", function () {
  withP({DBG: true}, function () {
    var records = [];
    P.setLogger("rec", function (r) {
      records.push(r);
    });
    P.setID("DBG:Node/7", true);
    run("expr_module.js", "var node = {name: 'Node/7'}, other = {name: 'Other'};\n" +
        "(function (n) { //#DBG:{n.name}:hello {n.name}\n })(node);\n" +
        "(function (n) { //#DBG:{n.name}:hello {n.name}\n })(other);");
    assertEqual(records.length, 1);
    assertEqual([records[0].type, records[0].module, records[0].msg], ["DBG", "Node/7", "hello {n.name}"]);
    assertEqual(P.getLog("{module}: {msg}", records[0]), "Node/7: hello Node/7");
  });
});

test("HOOK tags switch between the normal and the alternative code", function () {
  var code = "var out = [];\n//#HOOK:DisableDB\nout.push('normal');\n/*#HOOK:DisableDB\n" +
             "out.push('alternative');\n//#HOOK:DisableDB */\nout.push('after');\nout.join(',');";
  withP({}, function () {
    assertEqual(run("hook_off.js", code), "normal,after", "without the preprocessor");
  });
  withP({HOOK: true}, function () {
    assertEqual(run("hook_clear.js", code), "normal,after", "the hook's id is not set");
    P.setID("HOOK:DisableDB", true);
    assertEqual(run("hook_set.js", code), "alternative,after");
    var expanded = P.parse(code).split("\n");
    assertEqual(expanded[1], "/*[HOOK:DisableDB]*/ if (!P.checkID(\"HOOK:DisableDB\")) {");
    assertEqual(expanded[3], "/*[HOOK:DisableDB]*/ } else {");
    assertEqual(expanded[5], "/*[HOOK:DisableDB]*/ }");
  });
});

test("PRF tags count the time of their section when their id is on", function () {
  withP({PRF: true}, function () {
    var code = "for (var i = 0; i < 3; i++) {\n//#PRF:START:loop\nvar x = i * 2;\n//#PRF:STOP:loop\n}";
    run("prf_off.js", code);
    assertFalse(Object.prototype.hasOwnProperty.call(P.profiles, "loop"));
    P.setID("PRF:loop", true);
    run("prf_on.js", code);
    assertEqual(P.profiles.loop.count, 3);
    assertTrue(P.profiles.loop.total >= 0 && P.profiles.loop.max >= 0);
  });
});

test("checkID: an id, or its part before the first slash", function () {
  withP({}, function () {
    P.setID("DBG:Scan", true);
    P.setID("DBG:Off", false);
    P.setID("DBG:Sub/part", true);
    var cases = [
      ["DBG:Scan", true],
      ["DBG:Scan/detail", true],
      ["DBG:Scan/detail/deeper", true],
      ["DBG:Scanner", false],
      ["DBG:Scan2/x", false],
      ["DBG:Off", false],
      ["DBG:Off/x", false],
      ["DBG:Sub/part", true],
      ["DBG:Sub", false],
      ["DBG:Sub/other", false],
      ["/DBG:Scan", false],
      ["constructor", false],
      ["toString/x", false],
      ["", false]
    ];
    for (var i = 0; i < cases.length; i++)
      assertEqual(P.checkID(cases[i][0]), cases[i][1], cases[i][0]);
  });
});

test("loggers get each record in registration order; a throwing logger ends the dispatch", function () {
  withP({}, function () {
    var got = [];
    P.setLogger("b", function (r) {
      got.push("b:" + r.msg);
    });
    P.setLogger("a", function (r) {
      got.push("a:" + r.msg);
    });
    var deep = {l1: {l2: {l3: {l4: {l5: {l6: 1}}}}}};
    var before = new Date().getTime();
    P.log("TRC", "Mod", "hello {x}", {x: deep});
    assertEqual(got, ["b:hello {x}", "a:hello {x}"]);
    P.setLogger("b", null);
    P.setLogger("c", function (r) {
      got.push(r);
    });
    P.log("ERR", "Mod", "second", {x: deep});
    var record = got[got.length - 1];
    assertEqual([record.type, record.module, record.msg], ["ERR", "Mod", "second"]);
    assertTrue(record.date >= before && record.date <= new Date().getTime() + 1000);
    assertEqual(record.params.x.l1.l2.l3.l4, "[object]", "params copied to depth 5");
    assertTrue(record.params.x !== deep);
    P.setLogger("a", function () {
      throw new Error("logger failed");
    });
    got = [];
    assertThrows(function () {
      P.log("TRC", "Mod", "third");
    }, "logger failed");
    assertEqual(got.length, 0, "loggers after the failing one are not called");
  });
});

test("getLog formats date, module and message fields", function () {
  var record = {type: "DBG", module: "DB", date: new Date(2024, 4, 6, 7, 8, 9, 10).getTime(),
                msg: "Query {q} -> {rows:2} ({missing}) {obj}", params: {q: "SELECT 1", rows: [{a: 1}], obj: {a: 1}}};
  assertEqual(P.getLog("{date} [{module}] {msg}", record),
              "2024/05/06-07:08:09.010 [DB] Query SELECT 1 -> \r\n[\r\n  {\r\n    \"a\": 1\r\n  }\r\n] ({missing}) [object Object]");
  assertEqual(P.getLog("{msg}", {msg: "no params {x}"}), "no params {x}");
});

test("P.init preprocesses included files and File.eval, once per name", function () {
  var realInclude = include, realEval = File.eval, wasInit = P.initialized;
  var dir = tempDir();
  var path = dir + "/tagged.js";
  File.put(path, "var taggedRuns = (typeof taggedRuns == 'number' ? taggedRuns : 0) + 1;\n" +
           "//#TRC:Tagged:loaded {taggedRuns}\n");
  withP({}, function () {
    try {
      var records = [];
      P.initialized = false;
      P.init({TRC: true});
      P.init({DBG: true});
      assertEqual(P.parsingOption, {TRC: true, DBG: true}, "every call copies its options");
      assertTrue(include !== realInclude && include.list === realInclude.list, "the same once-only list");
      P.setLogger("rec", function (r) {
        records.push(r);
      });
      include(path);
      include(path);
      assertEqual(global.taggedRuns, 1, "included once");
      assertEqual(records.length, 1);
      assertEqual(records[0].params, {taggedRuns: 1});
      File.eval(path);
      assertEqual(global.taggedRuns, 2);
      assertEqual(records.length, 2, "File.eval preprocesses too");
      assertThrows(function () {
        include(dir + "/missing.js");
      }, "Unable to load");
      assertTrue(include.list[dir + "/missing.js"], "a failed file counts as included, as at start-up");
      include(dir + "/missing.js");  // not tried again
      include("scripts/libs/preproc.js");
      assertTrue(P.initialized, "an included-before file is not loaded again");
    } finally {
      global.include = realInclude;
      File.eval = realEval;
      P.initialized = wasInit;
      delete global.taggedRuns;
    }
  });
});
