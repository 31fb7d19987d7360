// db.js: DB, the application's single SQLite database (db/rk2.db): the schema applied at every
// start, SQL formatting with quoting, reads that flush first, and writes queued in memory and
// committed in one transaction per flush. Used from every thread. Needs scripts/libs/utils.js
// (error, dump) and the SQLite class (scripts/libs/core/sqlite.js).
//
// Formatting rules (DB.format), decided by where a placeholder {n} stands in the template:
//  - inside a single-quoted SQL string ('{0}', '%{0}%'): the argument as text, every single
//    quote doubled; a text holding characters above U+00FF is Unicode text and is written as
//    its UTF-8 bytes (scripts otherwise hold text as bytes); a NUL byte is refused
//    (SQL text cannot carry it through the engine's text interface, and cutting the value there
//    would store something else than was given); an array is refused;
//  - outside quotes: an array becomes its elements, each quoted as above, joined by commas
//    (IN lists); anything else must be a finite number (a number, a Date, a Number object or a
//    decimal text) and is written as that number, a negative one in parentheses; every other
//    value is refused;
//  - inside a double-quoted identifier or a comment: refused.
// A refused value makes DB.format throw; DB.query and DB.insert log the error and run nothing.
//
// Writes (DB.flush): the queue is swapped out under flushMutex and run between BEGIN and COMMIT.
// A statement that fails on its own (syntax, constraint) is logged and dropped; a failure of the
// storage (BEGIN or COMMIT failing, a full or read-only disk, a locked or closed database) rolls
// the transaction back and puts the batch back at the front of the queue, in order, for the next
// flush. Only DB.maxQueued writes are kept that way; beyond that the oldest are dropped with a
// logged error, so a disk that stays full cannot exhaust the heap. DB.lastFailure holds the cause
// of the last flush that kept writes queued ("" once a flush committed), so that a close that
// loses writes can say why.
//
// A write refused because the connection is read-only reopens the connection (once per flush,
// logged) and tries the batch again at once: a file system that was read-only when the
// database was opened is written again as soon as it is writable.
//
// A database file that is not a database or is damaged is logged and moved aside as
// db/rk2.db.broken-YYYYMMDD_HHMMSS (with its journal files) and a fresh database is started.
include("scripts/libs/utils.js");
include("scripts/libs/core/file.js");
include("scripts/libs/core/sqlite.js");

var DB = (function () {
  var has = Object.prototype.hasOwnProperty;

  // The tables: name, column declarations, the columns an insert record fills (in column
  // order) and those of them stored in source form.
  var TABLES = [
    {name: "nodes", declaration: "nodeID, nodeClass, UNIQUE (nodeID)", columns: ["nodeID", "nodeClass"]},
    {name: "status", declaration: "nodeID, object, value, UNIQUE (nodeID, object)",
     columns: ["nodeID", "object", "value"]},
    {name: "views", declaration: "viewID, descriptor, UNIQUE (viewID)", columns: ["viewID", "descriptor"],
     source: ["descriptor"]},
    {name: "users", declaration: "userID, descriptor, UNIQUE (userID)", columns: ["userID", "descriptor"],
     source: ["descriptor"]},
    {name: "logs",
     declaration: "logID INTEGER, date INTEGER, module, type INTEGER, level INTEGER, event, UNIQUE (logID)",
     columns: ["logID", "date", "module", "type", "level", "event"], source: ["event"]},
    {name: "dictionnary", declaration: "ID INTEGER UNIQUE, name UNIQUE", columns: ["ID", "name"]},
    {name: "measures",
     declaration: "date INTEGER, nodeNumID INTEGER, objectID INTEGER, value, PRIMARY KEY (date, nodeNumID, objectID)",
     columns: ["date", "nodeNumID", "objectID", "value"]}
  ];

  // Beginnings of engine error messages that mean the storage failed rather than the statement:
  // the batch is kept for the next flush.
  var STORAGE_FAILURES = [
    "database or disk is full", "disk I/O error", "attempt to write a readonly database", "database is locked",
    "database table is locked", "out of memory", "unable to open database file", "database disk image is malformed",
    "file is not a database", "database object not initialized"
  ];

  // The beginning of the engine's error message for a connection that cannot write: the file
  // (or its file system) was read-only when the connection was opened, and stays so for that
  // connection even once it is writable again.
  var READ_ONLY = "attempt to write a readonly database";

  // Beginnings of engine error messages that mean the file itself is unusable.
  var BROKEN_FILE = ["file is not a database", "database disk image is malformed"];

  // Files that belong to a database file (moved aside with it).
  var COMPANION_SUFFIXES = ["-journal", "-wal", "-shm"];

  // What withLock logs when flushMutex cannot be had.
  var FLUSH_LOCK_REFUSED = ["DB", "Unable to take the flush lock"];

  // Compiled templates, by their text (bounded: cleared when full).
  var compiled = Object.create(null), compiledCount = 0, COMPILED_MAX = 1000;

  // Breaks a template into texts and placeholders: {texts: [t0, ..., tn], slots: [{index,
  // where}]} with where "quoted", "bare", "identifier" or "comment". Quote state follows SQL:
  // '...' strings (a doubled quote stays inside), "..." identifiers, -- and /* */ comments.
  function compile(sql) {
    var texts = [], slots = [], start = 0, i = 0, n = sql.length, state = "bare", m;
    var PLACEHOLDER = /^\{(\d+)\}/;
    while (i < n) {
      var c = sql.charAt(i);
      if (c == "{" && (m = PLACEHOLDER.exec(sql.substring(i, i + 12)))) {
        texts.push(sql.substring(start, i));
        slots.push({index: Number(m[1]), where: state == "line" || state == "block" ? "comment" : state});
        i += m[0].length;
        start = i;
        continue;
      }
      switch (state) {
        case "bare":
          if (c == "'") state = "quoted";
          else if (c == "\"") state = "identifier";
          else if (c == "-" && sql.charAt(i + 1) == "-") state = "line";
          else if (c == "/" && sql.charAt(i + 1) == "*") state = "block";
          break;
        case "quoted":
          if (c == "'") state = "bare";
          break;
        case "identifier":
          if (c == "\"") state = "bare";
          break;
        case "line":
          if (c == "\n") state = "bare";
          break;
        case "block":
          if (c == "*" && sql.charAt(i + 1) == "/") {
            state = "bare";
            i++;
          }
          break;
      }
      i++;
    }
    texts.push(sql.substring(start));
    return {texts: texts, slots: slots};
  }

  function compiledTemplate(sql) {
    var t = compiled[sql];
    if (t) return t;
    if (compiledCount >= COMPILED_MAX) {
      compiled = Object.create(null);
      compiledCount = 0;
    }
    compiledCount++;
    return (compiled[sql] = compile(sql));
  }

  // A short printable form of a refused value for the error text.
  function shown(v) {
    var text;
    try {
      text = typeof v == "string" ? uneval(v) : String(v);
    } catch (e) {
      text = "?";
    }
    return text.length > 60 ? text.substring(0, 60) + "..." : text;
  }

  var SPECIAL = /[\x00'\u0100-\uffff]/, NUL = /\x00/, WIDE = /[^\x00-\xff]/, QUOTE = /'/g;

  // The text of a value for the inside of a single-quoted SQL string (a hot path: most values
  // need no change and pass one test).
  function quoteText(v, index) {
    if (typeof v == "number") return "" + v;
    var text = typeof v == "string" ? v : String(v);
    if (!SPECIAL.test(text)) return text;
    if (NUL.test(text)) throw new Error("DB.format: argument " + index + " holds a NUL byte, which SQL text cannot carry");
    if (WIDE.test(text)) text = unescape(encodeURIComponent(text));
    return text.replace(QUOTE, "''");
  }

  var DECIMAL = /^\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$/;

  // The SQL text of a number placeholder (outside quotes); throws for anything that is not a
  // finite number.
  function formatNumber(v, index) {
    var n = NaN;
    if (typeof v == "object" && v !== null && Object.prototype.toString.call(v) == "[object Date]") n = v.getTime();
    else if (v instanceof Number || v instanceof String) v = v.valueOf();
    if (typeof v == "number") n = v;
    else if (typeof v == "string" && DECIMAL.test(v)) n = Number(v);
    if (!isFinite(n)) {
      throw new Error("DB.format: argument " + (index === undefined ? "" : index + " ") +
                      "outside quotes must be a finite number, got " + shown(v));
    }
    var text = String(n);
    return text.charAt(0) == "-" ? "(" + text + ")" : text;
  }

  function formatSlot(slot, v) {
    switch (slot.where) {
      case "quoted":
        if (Array.isArray(v)) throw new Error("DB.format: argument " + slot.index + " is a list inside quotes");
        return quoteText(v, slot.index);
      case "bare":
        if (!Array.isArray(v)) return formatNumber(v, slot.index);
        var items = [];
        for (var i = 0; i < v.length; i++) items.push("'" + quoteText(v[i], slot.index) + "'");
        return items.join(",");
    }
    throw new Error("DB.format: placeholder {" + slot.index + "} inside " +
                    (slot.where == "comment" ? "a comment" : "a quoted identifier") + " is not allowed");
  }

  // format(sql, args): the template with each placeholder replaced (rules above).
  function formatArray(sql, args) {
    var t = compiledTemplate(String(sql));
    if (t.slots.length == 0) return t.texts[0];
    var out = t.texts[0];
    for (var i = 0; i < t.slots.length; i++) out += formatSlot(t.slots[i], args[t.slots[i].index]) + t.texts[i + 1];
    return out;
  }

  // The engine's own message of a SQLite error ("SQL error: <message>\nSQL query: <text>"), so
  // that nothing of the statement text (which carries data) is taken for the message.
  function engineMessage(e) {
    var text = String(e && e.message !== undefined ? e.message : e);
    var head = "SQL error: ", cut = text.indexOf("\nSQL query: ");
    if (cut >= 0) text = text.substring(0, cut);
    return text.indexOf(head) == 0 ? text.substring(head.length) : text;
  }

  function startsWithAny(text, list) {
    for (var i = 0; i < list.length; i++)
      if (text.indexOf(list[i]) == 0) return true;
    return false;
  }

  var tablesByName = {};
  for (var t = 0; t < TABLES.length; t++) tablesByName[TABLES[t].name] = TABLES[t];

  function tableNamed(name) {
    return typeof name == "string" && has.call(tablesByName, name) ? tablesByName[name] : undefined;
  }

  function schemeText() {
    var lines = ["BEGIN TRANSACTION;"];
    for (var i = 0; i < TABLES.length; i++)
      lines.push("CREATE TABLE IF NOT EXISTS " + TABLES[i].name + " (" + TABLES[i].declaration + ");");
    lines.push("COMMIT;");
    return lines.join("\n");
  }

  var DB = {
    file: "db/rk2.db",
    scheme: schemeText(),
    db: undefined,
    cache: [],
    flushMutex: new Mutex(),
    reopens: 0,  // reopenings since the last flush that committed
    lastFailure: "",  // why the last flush kept its writes queued ("" after a commit)

    // Most writes kept queued while the storage keeps failing: bench/db_flush_bench.sh flushes
    // about 110,000 queued inserts a second, so a full queue is written in about a second once
    // the storage works again.
    maxQueued: 100000,
    tables: TABLES,

    // Opens the database once: a damaged file is moved aside, the file is checked, the schema
    // is applied, and the file loses the access of other users (outside developer mode). True
    // when a connection is open and ready. False (logged) when the file cannot be opened, checked
    // or given its schema (busy, locked, unreadable): no connection is kept, writes stay queued,
    // and a later call tries again (a failed read is never taken for an empty database).
    init: function () {
      if (DB.db) return true;
      var existed = !!File.status(DB.file);
      if (!existed && !File.createPath(File.pathInfo(DB.file).dir)) {
        error("DB", "Unable to create the directory of '{0}'", DB.file);
        return false;
      }
      var db = DB.open();
      if (!db) return false;
      var broken = DB.checkFile(db);
      if (broken === null) {
        DB.closeConnection(db);
        return false;
      }
      if (broken) {
        error("DB", "Database file '{0}' is unusable ({1}); it is moved aside and a new one is started", DB.file, broken);
        DB.closeConnection(db);
        if (!DB.moveAside()) return false;
        db = DB.open();
        if (!db) return false;
      }
      try {
        db.query(DB.scheme);
      } catch (e) {
        error("DB", "Unable to apply the database schema: {0}", dump(e));
        DB.rollback(db);
        DB.closeConnection(db);
        return false;
      }
      DB.db = db;
      // At every start: a file made or copied with looser permissions is restricted too.
      if (!Debug.developer) DB.restrictAccessToDbFile();
      return true;
    },

    // A new SQLite object on DB.file, or undefined (logged).
    open: function () {
      try {
        return new SQLite(DB.file);
      } catch (e) {
        error("DB", "Unable to open the database '{0}': {1}", DB.file, dump(e));
        return undefined;
      }
    },

    // Why the open file cannot be used as a database, "" when it can, or null (logged) when it
    // could not be checked (busy, locked, unreadable): nothing is known about it yet.
    checkFile: function (db) {
      var rows;
      try {
        rows = db.query("PRAGMA quick_check;");
      } catch (e) {
        var msg = engineMessage(e);
        if (startsWithAny(msg, BROKEN_FILE)) return msg;
        error("DB", "Unable to check the database '{0}': {1}", DB.file, msg);
        return null;
      }
      if (rows.length == 1 && rows[0].quick_check == "ok") return "";
      var found = [];
      for (var i = 0; i < rows.length && i < 5; i++) found.push(rows[i].quick_check);
      return "integrity check: " + found.join("; ");
    },

    closeConnection: function (db) {
      try {
        db.close();
      } catch (e) {
        error("DB", "Unable to close the database: {0}", dump(e));
      }
    },

    // Renames DB.file and its journal files to "<file>.broken-YYYYMMDD_HHMMSS" (plus a counter
    // when that name is taken). True when the main file is out of the way.
    moveAside: function () {
      var target = moveAside(DB.file);
      if (!target) {
        error("DB", "Unable to move the unusable database '{0}' aside", DB.file);
        return false;
      }
      for (var i = 0; i < COMPANION_SUFFIXES.length; i++) {
        var from = DB.file + COMPANION_SUFFIXES[i];
        if (File.status(from) && !File.rename(from, target + COMPANION_SUFFIXES[i]))
          error("DB", "Unable to move '{0}' aside", from);
      }
      error("DB", "Unusable database moved to '{0}'", target);
      return true;
    },

    // Removes all access of other users to the database file: "/bin/chmod o-rwx <path>" run
    // without a shell (the path is one word: absolute when it holds no blank, else as given,
    // relative to the working directory the child inherits). True on success.
    restrictAccessToDbFile: function () {
      var path = DB.file;
      if (path.charAt(0) != "/") {
        var cwd = File.getCurrentWorkingDir();
        if (cwd && !/[ \t]/.test(cwd)) path = cwd.replace(/\/$/, "") + "/" + path;
      }
      if (/[ \t]/.test(path)) {
        error("DB", "Security error: unable to change access rights on DB file: {0}", "its path holds a blank: " + path);
        return false;
      }
      var command = "/bin/chmod o-rwx " + path, r;
      try {
        r = System.exec(command, File.getCurrentWorkingDir(), true, true, true);
      } catch (e) {
        error("DB", "Security error: unable to change access rights on DB file: {0}", dump(e));
        return false;
      }
      if (!r || r.returnValue != 0) {
        error("DB", "Security error: unable to change access rights on DB file: {0}", r ? r.stderr : "no result");
        return false;
      }
      return true;
    },

    // format(sql, args...): see the rules at the top of this file. Throws on a refused value.
    format: function (sql) {
      return formatArray(sql, Array.prototype.slice.call(arguments, 1));
    },

    // The SQL text of a number for a placeholder outside quotes; throws when v is not a finite
    // number.
    formatNumber: function (v) {
      return formatNumber(v);
    },

    // Flushes, formats and runs, all under flushMutex (a statement never joins the transaction
    // of another thread's flush); the array of row objects, or false on any error (logged).
    query: function (sql) {
      var args = Array.prototype.slice.call(arguments, 1);
      return withLock(DB.flushMutex, FLUSH_LOCK_REFUSED, function () {
        try {
          DB.flushLocked();
          if (!DB.db) throw new Error("DB.query: the database is not open");
          return DB.db.query(formatArray(sql, args));
        } catch (e) {
          error("DB", "{0}", dump(e));
          return false;
        }
      }, false);
    },

    // insert(table, record) or insert(template, args...): queues one write. False (logged) when
    // the write is refused.
    insert: function (target, record) {
      var text;
      try {
        if (tableNamed(target)) {
          text = DB.recordStatement(target, record);
        } else {
          text = formatArray(target, Array.prototype.slice.call(arguments, 1));
        }
      } catch (e) {
        error("DB", "Write to '{0}' refused: {1}", shown(target), e && e.message !== undefined ? e.message : e);
        return false;
      }
      DB.cache.push(text);
      return true;
    },

    // The INSERT OR REPLACE text of a record for a table: its template filled directly (every
    // placeholder of these templates is quoted).
    recordStatement: function (name, record) {
      if (typeof record != "object" || record === null) throw new Error("DB.insert: the record is not an object");
      var table = tableNamed(name), columns = table.columns, source = table.source;
      var text = "INSERT OR REPLACE INTO " + name + " VALUES (";
      for (var i = 0; i < columns.length; i++) {
        var v = record[columns[i]];
        if (source && source.indexOf(columns[i]) >= 0) v = uneval(v);
        text += (i == 0 ? "'" : ",'") + (typeof v == "number" ? v : quoteText(v, i)) + "'";
      }
      return text + ");";
    },

    // The value of a column stored in source form (descriptor, event), read as data only:
    // nothing in it runs. undefined (logged) when the text is not a data literal.
    readSource: function (text) {
      if (text === undefined || text === null) return undefined;
      try {
        return System.readLiteral(String(text));
      } catch (e) {
        error("DB", "Stored value is not a data literal: {0}", e && e.message !== undefined ? e.message : e);
        return undefined;
      }
    },

    // Writes the queue in one transaction. True when everything queued was committed (or
    // nothing was queued), false when writes stay queued for the next flush.
    flush: function () {
      return withLock(DB.flushMutex, FLUSH_LOCK_REFUSED, DB.flushLocked, false);
    },

    // The flush itself; the caller holds flushMutex. A batch refused because the connection is
    // read-only is tried once more on a reopened connection (not when `reopened`).
    flushLocked: function (reopened) {
      if (DB.cache.length == 0) return true;
      var db = DB.db;
      if (!db) {
        DB.lastFailure = "the database is not open";
        return false;  // not open (yet, or any more): the writes stay queued
      }
      var batch = DB.cache;
      DB.cache = [];
      try {
        db.query("BEGIN;");
      } catch (e) {
        DB.lastFailure = engineMessage(e);
        error("DB", "Unable to start a transaction, {0} writes kept for the next flush: {1}", batch.length,
              DB.lastFailure);
        DB.requeue(batch);
        return false;
      }
      var kept = [];
      for (var i = 0; i < batch.length; i++) {
        try {
          db.query(batch[i]);
          kept.push(batch[i]);
        } catch (e) {
          if (startsWithAny(engineMessage(e), STORAGE_FAILURES)) {
            DB.lastFailure = engineMessage(e);
            error("DB", "Database write failed, {0} writes kept for the next flush: {1}", batch.length - i + kept.length,
                  DB.lastFailure);
            DB.rollback(db);
            DB.requeue(kept.concat(batch.slice(i)));
            return DB.retryReadOnly(engineMessage(e), reopened);
          }
          error("DB", "Error in DB request: '{0}' -> {1}", batch[i], dump(e));
        }
      }
      try {
        db.query("COMMIT;");
      } catch (e) {
        DB.lastFailure = engineMessage(e);
        error("DB", "Unable to commit, {0} writes kept for the next flush: {1}", kept.length, DB.lastFailure);
        DB.rollback(db);
        DB.requeue(kept);
        return DB.retryReadOnly(engineMessage(e), reopened);
      }
      DB.reopens = 0;
      DB.lastFailure = "";
      return true;
    },

    // After a storage failure with message `msg` (the writes are queued again): when the
    // connection was read-only, reopens it and flushes once more (unless this flush already
    // runs on a reopened connection). The result of the flush.
    retryReadOnly: function (msg, reopened) {
      if (reopened || msg.indexOf(READ_ONLY) != 0) return false;
      DB.reopens++;
      var db = DB.open();
      if (!db) return false;
      DB.closeConnection(DB.db);
      DB.db = db;
      error("DB", "Database '{0}' could not be written by its connection: reopened it (time {1} since the last write)",
            DB.file, DB.reopens);
      return DB.flushLocked(true);
    },

    rollback: function (db) {
      try {
        db.query("ROLLBACK;");
      } catch (e) {
        // the engine rolled back already
      }
    },

    // Puts writes back at the front of the queue, in order, keeping at most maxQueued.
    requeue: function (writes) {
      var all = writes.concat(DB.cache);
      if (all.length > DB.maxQueued) {
        var dropped = all.length - DB.maxQueued;
        error("DB", "Database writes failing: the {0} oldest queued writes are dropped", dropped);
        all = all.slice(dropped);
      }
      DB.cache = all;
    },

    // Flushes, then closes the connection and forgets it (under flushMutex, so that no flush of
    // another thread uses the connection meanwhile). True when the last flush committed; when
    // not, DB.cache keeps the writes lost and DB.lastFailure says why (closeFailure).
    close: function () {
      return withLock(DB.flushMutex, FLUSH_LOCK_REFUSED, function () {
        var ok = true;
        if (!DB.db && DB.cache.length > 0) {
          DB.lastFailure = "the database is not open";
          error("DB", "Closing the database: {0}", DB.closeFailure());
          ok = false;
        }
        if (DB.db) {
          ok = DB.flushLocked();
          if (!ok) error("DB", "Closing the database: {0}", DB.closeFailure());
          DB.closeConnection(DB.db);
          DB.db = undefined;
        }
        return ok;
      }, false);
    },

    // What a close that returned false lost, and why: "<n> queued database writes could not be
    // written: <cause>".
    closeFailure: function () {
      return S("{0} queued database writes could not be written: {1}", DB.cache.length, DB.lastFailure || "unknown cause");
    }
  };
  return DB;
})();
