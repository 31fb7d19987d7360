// test_db.js: DB and Dictionnary (scripts/libs/db.js, scripts/libs/dictionnary.js) on real
// database files: first start (directory, seven tables, no access for others), the schema on an
// existing file, inserts per table read back, batches with failing statements, query errors,
// writes kept and retried when the storage fails (BEGIN, COMMIT, a full or read-only
// database), the bound on kept writes, close, damaged files moved aside, writers on several
// threads, and the dictionary's numbering across a restart.
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/core/thread.js");
include("scripts/libs/db.js");
include("scripts/libs/dictionnary.js");

var TABLE_NAMES = ["dictionnary", "logs", "measures", "nodes", "status", "users", "views"];
var dbCount = 0;

// Closes the current database and opens a new one in its own directory; returns its path.
function freshDB() {
  DB.close();
  DB.cache = [];
  DB.file = tempDir() + "/d" + (++dbCount) + "/db/rk2.db";
  assertTrue(DB.init(), "DB.init");
  return DB.file;
}

function tableNames() {
  var rows = DB.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"), names = [];
  for (var i = 0; i < rows.length; i++) names.push(rows[i].name);
  return names;
}

function column(rows, name) {
  var out = [];
  for (var i = 0; i < rows.length; i++) out.push(rows[i][name]);
  return out;
}

// Reads a direct connection's rows of `sql` (bypassing DB).
function directRows(file, sql) {
  var db = new SQLite(file);
  try {
    return db.query(sql);
  } finally {
    db.close();
  }
}

// Writes `content` as the whole file.
function putBytes(path, content) {
  var f = new File();
  assertTrue(f.open(path, "wb"), path);
  f.write(content);
  f.close();
}

function getBytes(path) {
  var f = new File();
  assertTrue(f.open(path, "rb"), path);
  var content = f.length ? f.read() : "";
  f.close();
  return content;
}

// The permission bits in octal (through a shell: test paths are our own and may hold blanks).
function modeOf(path) {
  return System.exec("/usr/bin/stat -c %a '" + path + "'", null, true, true).stdout.replace(/\s+$/, "");
}

test("first start creates the directory, the file with the seven tables, and no access for others", function () {
  var file = freshDB();
  assertEqual(File.status(File.pathInfo(file).dir).type, "dir");
  assertEqual(tableNames(), TABLE_NAMES);
  assertEqual(modeOf(file).slice(-1), "0", "other users' access removed");
  assertTrue(DB.scheme.indexOf("BEGIN TRANSACTION;") == 0 && /COMMIT;$/.test(DB.scheme), DB.scheme);
  assertEqual(DB.scheme.match(/CREATE TABLE IF NOT EXISTS/g).length, 7);
});

test("restricting access: chmod without a shell; failures are logged with the command's error", function () {
  DB.close();
  var saved = DB.file, home = File.getCurrentWorkingDir(), spaced = tempDir() + "/install dir";
  File.createPath(spaced + "/db");
  putBytes(spaced + "/db/rk2.db", "");
  var results = [], errors;
  try {
    errors = capturedErrors(function () {
      // Relative to a working directory whose path holds a blank: the relative path is used.
      assertTrue(File.changeDir(spaced), "cd");
      DB.file = "db/rk2.db";
      System.exec("/bin/chmod 666 '" + spaced + "/db/rk2.db'", null, true, true);
      results.push(DB.restrictAccessToDbFile());
      File.changeDir(home);
      results.push(modeOf(spaced + "/db/rk2.db"));
      DB.file = tempDir() + "/missing/rk2.db";
      results.push(DB.restrictAccessToDbFile());
      DB.file = spaced + "/db/rk2.db";
      results.push(DB.restrictAccessToDbFile());
      // Shell syntax in the path is no command: chmod receives it as a file name.
      DB.file = tempDir() + "/rk2.db;touch${IFS}" + tempDir() + "/ran";
      results.push(DB.restrictAccessToDbFile());
    });
  } finally {
    File.changeDir(home);
    DB.file = saved;
  }
  assertEqual(results, [true, "660", false, false, false]);
  assertEqual(errors.length, 3, errors.join("\n"));
  var prefix = "DB: Security error: unable to change access rights on DB file: ";
  assertTrue(errors[0].indexOf(prefix) == 0 && /No such file/.test(errors[0]), errors[0]);
  assertTrue(errors[1].indexOf(prefix) == 0 && /holds a blank/.test(errors[1]), errors[1]);
  assertTrue(errors[2].indexOf(prefix) == 0 && /No such file/.test(errors[2]), errors[2]);
  assertFalse(File.status(tempDir() + "/ran"), "no shell ran the path");
});

test("the schema is applied to an existing file: missing tables are added, rows are kept, others lose their access", function () {
  DB.close();
  DB.file = tempDir() + "/partial/rk2.db";
  File.createPath(File.pathInfo(DB.file).dir);
  var db = new SQLite(DB.file);
  db.query("CREATE TABLE nodes (nodeID, nodeClass, UNIQUE (nodeID)); INSERT INTO nodes VALUES ('n1', 'ups');");
  db.close();
  System.exec("/bin/chmod 644 " + DB.file, null, true, true, true);
  assertTrue(DB.init());
  assertEqual(tableNames(), TABLE_NAMES);
  assertEqual(DB.query("SELECT * FROM nodes;"), [{nodeID: "n1", nodeClass: "ups"}]);
  assertEqual(modeOf(DB.file), "640", "an existing file with access for others loses it too");
  assertTrue(DB.init(), "a second init does nothing");
});

test("every table's insert stores its columns in order; source forms read back equal", function () {
  freshDB();
  var event = {msg: "x", values: [1, "two", null], when: new Date(1234), nested: {a: {b: true}}};
  var view = {name: "v", columns: ["a", "b"], filter: {level: 2}};
  var records = [
    ["nodes", {nodeID: "node/1", nodeClass: "UPS"}, {nodeID: "node/1", nodeClass: "UPS"}],
    ["status", {nodeID: "node/1", object: "UPS.PowerSummary.PercentLoad", value: 42},
     {nodeID: "node/1", object: "UPS.PowerSummary.PercentLoad", value: "42"}],
    ["views", {viewID: "view/1", descriptor: view}, {viewID: "view/1", descriptor: view}],
    ["users", {userID: "admin", descriptor: {login: "admin", profile: 0}},
     {userID: "admin", descriptor: {login: "admin", profile: 0}}],
    ["logs", {logID: 5, date: 1700000000123, module: "node/1", type: 1, level: 2, event: event},
     {logID: "5", date: "1700000000123", module: "node/1", type: "1", level: "2", event: event}],
    ["dictionnary", {ID: 2, name: "node/1"}, {ID: "2", name: "node/1"}],
    ["measures", {date: 1700000000000, nodeNumID: 2, objectID: 3, value: 230.5},
     {date: "1700000000000", nodeNumID: "2", objectID: "3", value: "230.5"}]
  ];
  for (var i = 0; i < records.length; i++) assertTrue(DB.insert(records[i][0], records[i][1]), records[i][0]);
  assertEqual(DB.cache.length, records.length);
  for (var j = 0; j < records.length; j++) {
    var name = records[j][0], rows = DB.query("SELECT * FROM " + name + ";");
    assertEqual(rows.length, 1, name);
    var table = null;
    for (var t = 0; t < DB.tables.length; t++)
      if (DB.tables[t].name == name) table = DB.tables[t];
    assertEqual(Object.keys(rows[0]), table.columns, name + " column order");
    for (var k in records[j][2]) {
      var got = rows[0][k];
      if (table.source && table.source.indexOf(k) >= 0) got = DB.readSource(got);
      assertTrue(compareObjects(got, records[j][2][k]), name + "." + k + ": " + uneval(got));
    }
  }
  assertEqual(DB.cache, [], "the reads flushed the queue");
  // Integer columns hold integers.
  assertEqual(DB.query("SELECT typeof(logID) t, typeof(date) d FROM logs;"), [{t: "integer", d: "integer"}]);
});

test("a write is visible to a query on the same thread; a replaced row is replaced", function () {
  freshDB();
  DB.insert("status", {nodeID: "n", object: "o", value: "1"});
  assertEqual(DB.query("SELECT value FROM status;"), [{value: "1"}]);
  DB.insert("status", {nodeID: "n", object: "o", value: "2"});
  assertEqual(DB.query("SELECT value FROM status WHERE nodeID = '{0}' AND object = '{1}';", "n", "o"), [{value: "2"}]);
});

test("a batch holding an invalid statement commits the others and logs the invalid one", function () {
  freshDB();
  var ok;
  var errors = capturedErrors(function () {
    DB.insert("nodes", {nodeID: "a", nodeClass: "x"});
    DB.insert("INSERT INTO no_such_table VALUES ('{0}');", "q");
    DB.insert("nodes", {nodeID: "b", nodeClass: "y"});
    ok = DB.flush();
  });
  assertTrue(ok, "the batch committed");
  assertEqual(column(DB.query("SELECT nodeID FROM nodes ORDER BY nodeID;"), "nodeID"), ["a", "b"]);
  assertEqual(errors.length, 1, errors.join("\n"));
  assertTrue(errors[0].indexOf("DB: Error in DB request: 'INSERT INTO no_such_table VALUES ('q');' -> ") == 0, errors[0]);
  assertTrue(errors[0].indexOf("no such table") > 0, errors[0]);
  assertEqual(DB.cache, []);
});

test("query errors return false and are logged; an empty queue flushes to true", function () {
  freshDB();
  var results = [];
  var errors = capturedErrors(function () {
    results.push(DB.query("SELEC 1;"));
    results.push(DB.query("SELECT * FROM logs LIMIT {0};", "5; DROP TABLE logs"));
    results.push(DB.flush());
  });
  assertEqual(results, [false, false, true]);
  assertEqual(errors.length, 2, errors.join("\n"));
  assertTrue(errors[0].indexOf("syntax error") > 0 && errors[1].indexOf("finite number") > 0, errors.join("\n"));
  assertEqual(tableNames(), TABLE_NAMES);
});

// A stand-in for DB.db that fails the statements `failing` picks (with the engine's error
// form) and passes everything else to the real connection.
function failingConnection(real, failing) {
  return {
    query: function (sql) {
      var msg = failing(sql);
      if (msg) throw new Error("SQL error: " + msg + "\nSQL query: " + sql);
      return real.query(sql);
    },
    close: function () {
      return real.close();
    }
  };
}

test("writes are kept in order and written at the next flush when the storage fails", function () {
  var cases = [
    ["BEGIN fails", function (sql) { return sql == "BEGIN;" ? "database is locked" : ""; }],
    ["COMMIT fails", function (sql) { return sql == "COMMIT;" ? "database or disk is full" : ""; }],
    ["a write fails for lack of space", function (sql) { return sql.indexOf("'3'") > 0 ? "database or disk is full" : ""; }],
    ["a write meets a disk error", function (sql) { return sql.indexOf("'4'") > 0 ? "disk I/O error" : ""; }]
  ];
  for (var c = 0; c < cases.length; c++) {
    freshDB();
    DB.query("CREATE TABLE t (n);");
    var real = DB.db, result, later, errors;
    DB.db = failingConnection(real, cases[c][1]);
    errors = capturedErrors(function () {
      for (var i = 0; i < 6; i++) DB.insert("INSERT INTO t VALUES ('{0}');", i);
      result = DB.flush();
      DB.insert("INSERT INTO t VALUES ('{0}');", 6);
    });
    assertFalse(result, cases[c][0] + ": flush reports the failure");
    assertEqual(errors.length, 1, cases[c][0] + ": " + errors.join("\n"));
    assertTrue(/kept for the next flush/.test(errors[0]), errors[0]);
    assertEqual(directRows(DB.file, "SELECT count(*) n FROM t;"), [{n: "0"}], cases[c][0] + ": nothing half-written");
    assertEqual(DB.cache.length, 7, cases[c][0]);
    DB.db = real;
    errors = capturedErrors(function () {
      later = DB.flush();
    });
    assertTrue(later, cases[c][0] + ": the retry commits");
    assertEqual(errors, []);
    assertEqual(column(DB.query("SELECT n FROM t ORDER BY rowid;"), "n"), ["0", "1", "2", "3", "4", "5", "6"], cases[c][0]);
  }
});

test("a full database keeps the writes until the engine accepts them", function () {
  freshDB();
  var pages = Number(DB.query("PRAGMA page_count;")[0].page_count);
  var filler = new Array(2001).join("x"), result, errors;
  var setups = [
    ["full", "PRAGMA max_page_count = " + pages + ";", "PRAGMA max_page_count = 1000000;", "database or disk is full"]
  ];
  for (var s = 0; s < setups.length; s++) {
    DB.db.query(setups[s][1]);
    errors = capturedErrors(function () {
      for (var i = 0; i < 20; i++) DB.insert("measures", {date: s * 100 + i, nodeNumID: 2, objectID: 3, value: filler});
      result = DB.flush();
    });
    assertFalse(result, setups[s][0]);
    assertEqual(DB.cache.length, 20, setups[s][0]);
    assertTrue(errors.length == 1 && errors[0].indexOf(setups[s][3]) > 0, errors.join("\n"));
    DB.db.query(setups[s][2]);
    assertTrue(DB.flush(), setups[s][0] + ": retried");
    assertEqual(DB.query("SELECT count(*) n FROM measures WHERE date >= {0} AND date < {1};", s * 100, s * 100 + 100),
                [{n: "20"}], setups[s][0]);
  }
});

test("a read-only connection is reopened once per flush: the writes go through as soon as the file is writable", function () {
  freshDB();
  var realOpen = DB.open, writable = false, opened = 0, results = [], errors;
  // Connections opened while "the file system is read-only" cannot write.
  DB.open = function () {
    opened++;
    var db = realOpen();
    if (db && !writable) db.query("PRAGMA query_only = ON;");
    return db;
  };
  try {
    DB.db.query("PRAGMA query_only = ON;");
    errors = capturedErrors(function () {
      for (var i = 0; i < 3; i++) DB.insert("nodes", {nodeID: "n" + i, nodeClass: "c"});
      results.push(DB.flush());  // reopened once, still read-only: kept
      results.push(DB.flush());  // once more
      writable = true;
      results.push(DB.flush());  // reopened on a writable file: written
    });
  } finally {
    DB.open = realOpen;
  }
  assertEqual(results, [false, false, true]);
  assertEqual(opened, 3, "one reopening per flush");
  var reopened = errors.filter(function (e) { return /could not be written by its connection: reopened it/.test(e); });
  assertEqual(reopened.length, 3, errors.join("\n"));
  assertTrue(/time 3 since the last write/.test(reopened[2]), reopened[2]);
  assertEqual(DB.reopens, 0, "reset by the write");
  assertEqual(column(DB.query("SELECT nodeID FROM nodes ORDER BY rowid;"), "nodeID"), ["n0", "n1", "n2"]);
});

test("kept writes are bounded: beyond maxQueued the oldest are dropped with an error", function () {
  freshDB();
  var real = DB.db, saved = DB.maxQueued, errors;
  DB.maxQueued = 5;
  DB.db = failingConnection(real, function (sql) { return sql == "BEGIN;" ? "database is locked" : ""; });
  try {
    errors = capturedErrors(function () {
      for (var i = 0; i < 8; i++) DB.insert("nodes", {nodeID: "n" + i, nodeClass: "c"});
      DB.flush();
    });
  } finally {
    DB.db = real;
    DB.maxQueued = saved;
  }
  assertTrue(errors.some(function (e) { return /the 3 oldest queued writes are dropped/.test(e); }), errors.join("\n"));
  assertTrue(DB.flush());
  assertEqual(column(DB.query("SELECT nodeID FROM nodes ORDER BY rowid;"), "nodeID"), ["n3", "n4", "n5", "n6", "n7"]);
});

test("close flushes and forgets the connection; later writes stay queued", function () {
  var file = freshDB();
  DB.insert("nodes", {nodeID: "kept", nodeClass: "c"});
  assertTrue(DB.close());
  assertEqual(DB.db, undefined);
  assertEqual(directRows(file, "SELECT nodeID FROM nodes;"), [{nodeID: "kept"}]);
  var result, errors = capturedErrors(function () {
    DB.insert("nodes", {nodeID: "late", nodeClass: "c"});
    result = DB.query("SELECT * FROM nodes;");
  });
  assertEqual(result, false);
  assertTrue(/not open/.test(errors.join("\n")), errors.join("\n"));
  assertEqual(DB.cache.length, 1);
  assertFalse(DB.flush(), "nothing to write to");
  DB.cache = [];
});

test("a file that is not a database, or a damaged one, is moved aside and a fresh one started", function () {
  var makeDamaged = function (path) {
    var db = new SQLite(path);
    db.query("CREATE TABLE big (x); BEGIN;");
    for (var i = 0; i < 200; i++) db.query("INSERT INTO big VALUES ('" + new Array(200).join("y") + i + "');");
    db.query("COMMIT;");
    db.close();
    var bytes = getBytes(path), page = 4096;
    // Pages 2 to 5 overwritten with a pattern: the table's b-tree no longer parses.
    putBytes(path, bytes.substring(0, page) + new Array(4 * page + 1).join("\xa5") + bytes.substring(5 * page));
  };
  var cases = [
    ["text", function (path) { putBytes(path, "this is not a database, just text\n" + new Array(200).join("z")); }],
    ["damaged", makeDamaged]
  ];
  for (var c = 0; c < cases.length; c++) {
    DB.close();
    var dir = tempDir() + "/broken" + c;
    DB.file = dir + "/rk2.db";
    File.createPath(dir);
    cases[c][1](DB.file);
    // A write-ahead log left beside it: moved aside with the file when the engine has not
    // removed it already.
    putBytes(DB.file + "-wal", "stale log");
    var original = getBytes(DB.file), result;
    var errors = capturedErrors(function () {
      result = DB.init();
    });
    assertTrue(result, cases[c][0]);
    assertTrue(/is unusable/.test(errors.join("\n")), cases[c][0] + ": " + errors.join("\n"));
    var list = File.openDir(dir + "/*"), aside = [];
    for (var i = 0; i < list.length; i++)
      if (/^rk2\.db\.broken-/.test(list[i].name)) aside.push(list[i].name);
    aside.sort();
    assertTrue(/^rk2\.db\.broken-\d{8}_\d{6}$/.test(aside[0]), uneval(aside));
    for (var k = 1; k < aside.length; k++)
      assertTrue(/^-(journal|wal|shm)$/.test(aside[k].substring(aside[0].length)), uneval(aside));
    assertEqual(getBytes(dir + "/" + aside[0]), original, "the broken file is kept as it was");
    var wal = File.status(DB.file + "-wal") ? getBytes(DB.file + "-wal") : "";
    assertTrue(wal.indexOf("stale log") < 0, "no stale log beside the new file");
    assertEqual(tableNames(), TABLE_NAMES);
    assertEqual(DB.query("PRAGMA integrity_check;"), [{integrity_check: "ok"}]);
    assertEqual(modeOf(DB.file).slice(-1), "0", "the new file is restricted");
  }
});

test("the file check: problems found by the engine mean broken, other failures mean unknown", function () {
  var stub = function (result) {
    return {query: function (sql) {
      if (typeof result == "string") throw new Error("SQL error: " + result + "\nSQL query: " + sql);
      return result;
    }};
  };
  var cases = [
    [[{quick_check: "ok"}], ""],
    [[{quick_check: "*** in database main ***"}, {quick_check: "Page 5: btreeInitPage() returns error code 11"}],
     "integrity check: *** in database main ***; Page 5: btreeInitPage() returns error code 11"],
    ["file is not a database", "file is not a database"],
    ["database disk image is malformed", "database disk image is malformed"],
    ["database is locked", null],
    ["disk I/O error", null]
  ];
  for (var i = 0; i < cases.length; i++) {
    var got, errors = capturedErrors(function () {
      got = DB.checkFile(stub(cases[i][0]));
    });
    assertEqual(got, cases[i][1], uneval(cases[i][0]));
    assertEqual(errors.length, cases[i][1] === null ? 1 : 0, errors.join("\n"));
  }
});

test("writers on several threads and concurrent flushes lose nothing", function () {
  freshDB();
  var THREADS = 4, ROWS = 300, done = 0, m = new Mutex();
  for (var t = 0; t < THREADS; t++) {
    assertTrue(ThreadPool.run(function (id) {
      for (var i = 0; i < ROWS; i++) {
        DB.insert("measures", {date: i, nodeNumID: id, objectID: 1, value: id + "/" + i});
        if (i % 50 == 49) DB.flush();
        if (i % 10 == 0) System.sleep(0);
      }
      m.lock();
      done++;
      m.unlock();
    }, t));
  }
  var deadline = Date.now() + 60000;
  while (done < THREADS) {
    assertTrue(Date.now() < deadline, "writers finished");
    DB.flush();
    System.sleep(5);
  }
  assertEqual(DB.query("SELECT count(*) n, count(DISTINCT nodeNumID) k FROM measures;"), [{n: String(THREADS * ROWS), k: "4"}]);
  assertEqual(DB.query("SELECT count(*) n FROM measures WHERE value != nodeNumID || '/' || date;"), [{n: "0"}]);
});

test("Dictionnary numbers new names from 2 and continues from the highest after a restart", function () {
  var file = freshDB();
  assertTrue(Dictionnary.init());
  assertEqual(Dictionnary.currentMaxID, 1);
  assertEqual(Dictionnary.getID("node/a"), 2);
  assertEqual(Dictionnary.getID("UPS.PowerSummary.PercentLoad"), 3);
  assertEqual(Dictionnary.getID("node/a"), 2, "a known name keeps its number");
  assertEqual([Dictionnary.getName(2), Dictionnary.getName("3"), Dictionnary.getName(4)],
              ["node/a", "UPS.PowerSummary.PercentLoad", undefined]);
  var names = ["__proto__", "toString", "it's \xc3\xa9"];
  for (var i = 0; i < names.length; i++) assertEqual(Dictionnary.getID(names[i]), 4 + i, names[i]);
  assertEqual(Dictionnary.getName(4), "__proto__");
  var refused, errors = capturedErrors(function () {
    refused = Dictionnary.getID("bad\x00name");
  });
  assertEqual(refused, undefined);
  assertEqual(errors.length, 2, errors.join("\n"));
  assertEqual(Dictionnary.currentMaxID, 6, "a refused name takes no number");
  Dictionnary.clear();
  assertEqual([Dictionnary.currentMaxID, Dictionnary.getName(2)], [1, undefined]);
  // Restart: the queued names were written by close.
  DB.close();
  DB.file = file;
  assertTrue(DB.init());
  assertTrue(Dictionnary.init());
  assertEqual(Dictionnary.currentMaxID, 6);
  assertEqual([Dictionnary.getID("it's \xc3\xa9"), Dictionnary.getName(5), Dictionnary.getID("new")], [6, "toString", 7]);
  DB.close();
});

test("Dictionnary hands out no number while its table is unknown and never relabels a stored row", function () {
  var file = freshDB();
  assertTrue(DB.insert("dictionnary", {ID: 2, name: "node/a"}) && DB.flush());
  DB.close();
  var got, errors = capturedErrors(function () {
    assertFalse(Dictionnary.init(), "the table cannot be read: the database is closed");
    got = [Dictionnary.getID("node/b"), Dictionnary.getID("node/c")];
  });
  assertEqual(got, [undefined, undefined], "no number before the table is known");
  assertTrue(/No number for new names/.test(errors.join("\n")), errors.join("\n"));
  DB.file = file;
  assertTrue(DB.init());
  assertTrue(Dictionnary.init());
  assertEqual(Dictionnary.getID("node/b"), 3);
  // Another writer took the next number meanwhile: the clash is refused, not replaced.
  assertTrue(DB.insert("dictionnary", {ID: 4, name: "written elsewhere"}) && DB.flush());
  errors = capturedErrors(function () {
    Dictionnary.getID("node/c");
    DB.flush();
  });
  assertTrue(/UNIQUE constraint failed/.test(errors.join("\n")), errors.join("\n"));
  assertEqual(DB.query("SELECT ID, name FROM dictionnary ORDER BY ID;"),
              [{ID: "2", name: "node/a"}, {ID: "3", name: "node/b"}, {ID: "4", name: "written elsewhere"}]);
  DB.close();
});
