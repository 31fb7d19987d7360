// test_module_sqlite.js: the SQLite module (bin/msqlite) through the real host: the loader,
// argument and open errors, results of multi-statement texts (row objects, NULL, numbers,
// errors in the middle), byte strings, close and the finaliser, and several script threads
// using one file and one connection at once while the request is released.

include("scripts/libs/core/sqlite.js");

var sqliteDir = tempDir() + "/sqlite";
File.createDir(sqliteDir);
var sqliteFiles = 0;

// A new database file of this test file's directory.
function freshFile() {
  return sqliteDir + "/db" + (++sqliteFiles) + ".db";
}

// A connection on a fresh file with table t(k INTEGER UNIQUE, v).
function freshTable() {
  var db = new SQLite(freshFile());
  db.query("CREATE TABLE t (k INTEGER UNIQUE, v);");
  return db;
}

// Waits (the request released) until cond() holds; at most about 60 s.
function waitFor(cond, what) {
  for (var i = 0; i < 6000 && !cond(); i++) System.sleep(10);
  if (!cond()) Assert.fail("timed out waiting for " + what);
}

// The hexadecimal form of a byte string, as SQLite's hex() writes it.
function hexOf(bytes) {
  var out = "";
  for (var i = 0; i < bytes.length; i++) out += (bytes.charCodeAt(i) < 16 ? "0" : "") + bytes.charCodeAt(i).toString(16);
  return out.toUpperCase();
}

// Runs each source text on its own script thread; each sets sqliteThreads[i] to {error} when
// it ends (error undefined when it succeeded). Waits for all of them.
function runThreads(sources) {
  global.sqliteThreads = [];
  for (var i = 0; i < sources.length; i++) {
    var text = "try { (function (i) {" + sources[i] + "})(" + i + "); sqliteThreads[" + i + "] = {}; }" +
               " catch (e) { sqliteThreads[" + i + "] = {error: String(e && e.message || e)}; }";
    assertTrue(System.createThread(text) > 0, "thread " + i + " started");
  }
  waitFor(function () {
    for (var j = 0; j < sources.length; j++)
      if (!sqliteThreads[j]) return false;
    return true;
  }, "the threads");
  for (var k = 0; k < sources.length; k++) assertEqual(sqliteThreads[k].error, undefined, "thread " + k);
}

// Open file descriptors of this process.
function openFds() {
  return File.openDir("/proc/self/fd/*").filter(function (e) { return e.name != "." && e.name != ".."; }).length;
}

test("the loader defines the class SQLite with query and close", function () {
  assertEqual(typeof SQLite, "function");
  assertEqual(typeof SQLite.prototype.query, "function");
  assertEqual(typeof SQLite.prototype.close, "function");
  assertTrue(new SQLite(freshFile()) instanceof SQLite);
  include("scripts/libs/core/sqlite.js");  // included once: nothing happens
  assertTrue(System.loadPackagedModule("sqlite"), "loading again from disk");
  assertTrue(new SQLite(freshFile()).query("SELECT 1 AS one")[0].one === "1", "the class still works after a reload");
});

test("missing arguments, calls without new and unopenable files are reported", function () {
  var db = new SQLite(freshFile());
  var cases = [
    [function () { new SQLite(); }, "Native function format error: SQLite(<file>)"],
    [function () { db.query(); }, "Native function format error: SQLite.query(<sql>)"],
    [function () { SQLite(freshFile()); }, "SQLite: call it with new"],
    [function () { new SQLite(sqliteDir + "/no/such/dir/x.db"); }, "Can't open database: unable to open database file"],
    [function () { new SQLite(sqliteDir); }, "Can't open database: "],
    [function () { new SQLite(sqliteDir + "/a.db\x00b"); }, "Can't open database: the file name holds a NUL byte"],
    [function () { SQLite.prototype.query.call({}, "SELECT 1"); }, "SQL error: database object not initialized"]
  ];
  for (var i = 0; i < cases.length; i++) assertThrows(cases[i][0], cases[i][1], "case " + i);
  assertFalse(File.status(sqliteDir + "/a.db"), "no file made of a name cut at its NUL byte");
});

test("every result row of every statement comes back in order, values as text or undefined", function () {
  var db = freshTable();
  var cases = [
    ["SELECT 1 AS a; SELECT 'x' AS b, 'y' AS c;", [{a: "1"}, {b: "x", c: "y"}]],
    ["SELECT 42 AS i, -7 AS n, 1.5 AS r, NULL AS z, '' AS e", [{i: "42", n: "-7", r: "1.5", z: undefined, e: ""}]],
    ["BEGIN;", []],
    ["ROLLBACK;", []],
    ["INSERT INTO t VALUES (1, 'one'); INSERT INTO t VALUES (2, NULL);", []],
    ["SELECT k, v FROM t ORDER BY k; SELECT count(*) AS n FROM t", [{k: "1", v: "one"}, {k: "2", v: undefined}, {n: "2"}]],
    ["SELECT 1 AS a;; -- a comment\n ; SELECT 2 AS a; /* the end */", [{a: "1"}, {a: "2"}]],
    ["SELECT k FROM t WHERE k > 5", []],
    ["   ", []],
    ["PRAGMA integrity_check", [{integrity_check: "ok"}]]
  ];
  for (var i = 0; i < cases.length; i++) {
    var rows = db.query(cases[i][0]);
    assertTrue(rows instanceof Array, "case " + i + " gives an array");
    assertEqual(rows, cases[i][1], "case " + i);
  }
});

test("a row holds enumerable read-only properties in column order, a NULL one included", function () {
  var db = new SQLite(freshFile());
  var row = db.query("SELECT 3 AS zeta, NULL AS alpha, 'm' AS mid")[0];
  assertEqual(Object.keys(row), ["zeta", "alpha", "mid"]);
  assertTrue(row.hasOwnProperty("alpha") && row.alpha === undefined, "a NULL column is a property holding undefined");
  var d = Object.getOwnPropertyDescriptor(row, "zeta");
  assertEqual([d.value, d.enumerable, d.writable], ["3", true, false]);
  row.zeta = "changed";
  assertEqual(row.zeta, "3");
  assertTrue(Object.getPrototypeOf(row) === Object.prototype, "a plain object");
});

test("a failing statement keeps the effects before it and names the whole text", function () {
  var db = freshTable();
  var cases = [
    ["INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (2, 'b'); SELEC 1; INSERT INTO t VALUES (3, 'c');",
     'near "SELEC": syntax error', ["1", "2"]],
    ["INSERT INTO t VALUES (4, 'd'); INSERT INTO t VALUES (1, 'again'); INSERT INTO t VALUES (5, 'e');",
     "UNIQUE constraint failed: t.k", ["1", "2", "4"]],
    ["SELECT k FROM t; SELECT * FROM missing; INSERT INTO t VALUES (6, 'f');", "no such table: missing",
     ["1", "2", "4"]]
  ];
  for (var i = 0; i < cases.length; i++) {
    var sql = cases[i][0];
    var e = assertThrows(function () { db.query(sql); }, "SQL error: " + cases[i][1] + "\nSQL query: " + sql,
                         "case " + i);
    assertEqual(e.message, "SQL error: " + cases[i][1] + "\nSQL query: " + sql, "case " + i);
    assertEqual(db.query("SELECT k FROM t ORDER BY k").map(function (r) { return r.k; }), cases[i][2], "case " + i);
  }
});

test("byte strings with every byte value and embedded quotes go in and come back unchanged", function () {
  var db = freshTable();
  var all = "";
  for (var c = 1; c < 256; c++) all += String.fromCharCode(c);
  var values = [all, "it's \"quoted\" ''twice''", "\xE9t\xE9 \x80\xFF", "a\\b\\\\'c", "; DROP TABLE t; --"];
  for (var i = 0; i < values.length; i++)
    db.query("INSERT INTO t VALUES (" + i + ", '" + values[i].replace(/'/g, "''") + "')");
  var rows = db.query("SELECT k, v, hex(v) AS h FROM t ORDER BY k");
  assertEqual(rows.length, values.length);
  for (var j = 0; j < values.length; j++) {
    assertEqual(rows[j].v, values[j], "value " + j);
    assertEqual(rows[j].h, hexOf(values[j]), "value " + j + " is stored as exactly its bytes");
  }
  // Column names are byte strings too.
  var named = db.query("SELECT 1 AS \"\xE9t\xE9\", 2 AS \"it's\"")[0];
  assertEqual(Object.keys(named), ["\xE9t\xE9", "it's"]);
});

test("values holding NUL bytes come back whole; a text holding one is refused, nothing of it runs", function () {
  var db = freshTable();
  var cases = [
    ["SELECT CAST(X'610062' AS TEXT) AS v", "a\x00b"],
    ["SELECT X'00FF00' AS v", "\x00\xFF\x00"],
    ["SELECT 'x' || char(0) || 'y' AS v", "x\x00y"]
  ];
  for (var i = 0; i < cases.length; i++) assertEqual(db.query(cases[i][0])[0].v, cases[i][1], "case " + i);
  db.query("INSERT INTO t VALUES (1, 'keep')");
  var sql = "INSERT INTO t VALUES (2, 'x');\x00DELETE FROM t;";
  assertThrows(function () { db.query(sql); }, "SQL error: NUL byte at offset 30 of the SQL text");
  assertEqual(db.query("SELECT k FROM t"), [{k: "1"}]);
});

test("close returns true, forgets the connection and every later query fails", function () {
  var file = freshFile();
  var db = new SQLite(file);
  db.query("CREATE TABLE t (x); INSERT INTO t VALUES ('kept');");
  assertEqual(db.close(), true);
  assertEqual(db.close(), true, "closing twice");
  assertThrows(function () { db.query("SELECT 1"); }, "SQL error: database object not initialized");
  assertEqual(new SQLite(file).query("SELECT x FROM t"), [{x: "kept"}], "the data is in the file");
});

test("the finaliser closes the connections of forgotten objects", function () {
  System.gc();
  var before = openFds();
  var file = freshFile(), kept = [];
  for (var i = 0; i < 20; i++) kept.push(new SQLite(file));
  kept[0].query("CREATE TABLE t (x)");
  for (i = 0; i < 20; i++) kept[i].query("SELECT * FROM t");
  assertTrue(openFds() >= before + 20, "each connection holds its file open");
  kept = null;
  System.gc();
  System.gc();
  assertTrue(openFds() < before + 5, "the collected connections are closed: " + openFds() + " fds, " + before + " before");
});

test("several threads each on its own connection insert into one file at once", function () {
  var file = freshFile();
  new SQLite(file).query("CREATE TABLE w (thread INTEGER, n INTEGER, v, UNIQUE (thread, n));");
  global.sqliteFile = file;
  var sources = [];
  for (var i = 0; i < 4; i++)
    sources.push("var db = new SQLite(sqliteFile);" +
                 "for (var n = 0; n < 40; n++) {" +
                 "  db.query('INSERT INTO w VALUES (' + i + ', ' + n + ', \\'t' + i + '\\'); SELECT count(*) FROM w');" +
                 "  if (n % 10 == 0) db.query('BEGIN IMMEDIATE; INSERT INTO w VALUES (' + i + ', 1000 + ' + n + ', 0); COMMIT;');" +
                 "}" +
                 "db.close();");
  runThreads(sources);
  var db = new SQLite(file);
  assertEqual(db.query("PRAGMA integrity_check"), [{integrity_check: "ok"}]);
  assertEqual(db.query("SELECT thread, count(*) AS n FROM w GROUP BY thread ORDER BY thread"),
              [{thread: "0", n: "44"}, {thread: "1", n: "44"}, {thread: "2", n: "44"}, {thread: "3", n: "44"}]);
});

test("several threads share one connection, querying and inserting at once", function () {
  global.sqliteShared = new SQLite(freshFile());
  sqliteShared.query("CREATE TABLE s (thread INTEGER, n INTEGER, UNIQUE (thread, n));");
  var sources = [];
  for (var i = 0; i < 4; i++)
    sources.push("for (var n = 0; n < 50; n++) {" +
                 "  sqliteShared.query('INSERT INTO s VALUES (' + i + ', ' + n + ')');" +
                 "  var mine = sqliteShared.query('SELECT count(*) AS c FROM s WHERE thread = ' + i)[0].c;" +
                 "  if (mine != String(n + 1)) throw new Error('thread ' + i + ' sees ' + mine + ' rows after ' + (n + 1));" +
                 "  var rows = sqliteShared.query('SELECT thread, n FROM s');" +
                 "  if (rows.length < n + 1 || rows[0].thread === undefined) throw new Error('bad rows');" +
                 "}");
  runThreads(sources);
  assertEqual(sqliteShared.query("SELECT count(*) AS c, count(DISTINCT thread) AS t FROM s; PRAGMA integrity_check"),
              [{c: "200", t: "4"}, {integrity_check: "ok"}]);
  sqliteShared.close();
});

test("a query waiting for a lock releases the request, waits for the lock and completes", function () {
  var file = freshFile();
  var holder = new SQLite(file);
  holder.query("CREATE TABLE b (x); INSERT INTO b VALUES (1);");
  global.sqliteWaiter = new SQLite(file);
  global.sqliteWaitState = 0;
  holder.query("BEGIN EXCLUSIVE; INSERT INTO b VALUES (2);");
  // The thread marks itself in the query, then blocks on the lock. This thread sees the mark
  // only if the query released the request (script code cannot be pre-empted).
  System.createThread("try { sqliteWaitState = 1; sqliteWaitRows = sqliteWaiter.query('SELECT count(*) AS n FROM b');" +
                      " sqliteWaitState = 2; } catch (e) { sqliteWaitError = e.message; sqliteWaitState = 3; }");
  waitFor(function () { return sqliteWaitState != 0; }, "the query to start");
  assertEqual(sqliteWaitState, 1, "the other thread waits inside its query: " + global.sqliteWaitError);
  // Closing the object meanwhile: the running query keeps its connection until it ends.
  assertEqual(sqliteWaiter.close(), true);
  holder.query("COMMIT;");
  waitFor(function () { return sqliteWaitState > 1; }, "the query to end");
  assertEqual([sqliteWaitState, global.sqliteWaitError], [2, undefined]);
  assertEqual(sqliteWaitRows, [{n: "2"}], "the query ran after the lock was released");
  assertThrows(function () { sqliteWaiter.query("SELECT 1"); }, "SQL error: database object not initialized");
  holder.close();
});

test("a large result keeps every row and value", function () {
  var db = new SQLite(freshFile());
  var rows = db.query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) " +
                      "SELECT x, 'v' || x AS v, NULL AS z FROM c");
  assertEqual(rows.length, 20000);
  assertEqual([rows[0], rows[19999]], [{x: "1", v: "v1", z: undefined}, {x: "20000", v: "v20000", z: undefined}]);
  for (var i = 0; i < rows.length; i += 997) assertEqual(rows[i].x, String(i + 1));
});

test("loadPackagedModule refuses names that are not bare words and reports a missing module", function () {
  var names = ["../sqlite", "a/b", "", "sqlite.so", "x y", "..", "sqlite\x00"];
  for (var i = 0; i < names.length; i++) assertFalse(System.loadPackagedModule(names[i]), "name " + i);
  assertFalse(System.loadPackagedModule("nosuchmodule"));
  assertFalse(File.status("bin/mnosuchmodule" + System.dll));
});
