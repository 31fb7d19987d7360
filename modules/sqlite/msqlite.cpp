// msqlite.cpp: the SQLite module (bin/msqlite.so): the script class SQLite, a thin handle on one
// SQLite 3 database file. query(sql) runs every statement of a text in turn and returns every
// result row as an object of column texts; the engine request is released while SQLite works
// and taken back for each row. Reaches the engine only through the module table (host/mjs.h)
// and its helper layer (mjs_util.h).
//
// Concurrency. One connection may be used by several script threads: it is opened serialised
// (SQLite's own mutex per connection) and a text runs whole under that mutex, so statements of
// two texts never interleave on one connection. Lock order: a query releases the engine
// request before it takes the connection mutex, and takes the request back (for a row) only
// while holding it; nothing holds the request while waiting for a connection mutex, because
// a connection is closed only when no query runs on it (shared ownership, below).
// Concurrent writers on other connections wait up to kBusyTimeoutMs for the file lock.
#include <sqlite3.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fault_vfs.h"
#include "mjs.h"
#include "mjs_util.h"

namespace {

// How long a statement waits for a file lock held by another connection (another thread or
// process) before it fails with "database is locked".
constexpr int kBusyTimeoutMs = 5000;

const char kQueryUsage[] = "SQLite.query(<sql>)";
const char kConstructUsage[] = "SQLite(<file>)";
const char kNotInitialized[] = "SQL error: database object not initialized";

// ---- connection and record ------------------------------------------------------------------

// One open connection, closed when its last holder lets go: the object's record holds it, and
// so does every query running on it, so a close() meanwhile takes effect when that query ends.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_;
};

// The native record of a SQLite object: its connection, none after close(). Read and changed
// only inside a request (natives and the finaliser), which is its lock.
struct Record {
  std::shared_ptr<Connection> connection;
};

// The class. Its finaliser frees the record; the connection closes then, unless a query still
// runs on it (then when that query ends).
using SQLiteClass = mjs::PrivateClass<Record>;

// The connection mutex held for the lifetime of the object.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
  ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// A prepared statement, finalised when it goes out of scope.
struct StatementDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// ---- result rows ------------------------------------------------------------------------------

// Builds the result array of one query. Called for each row inside the query's Unlocked
// scope: takes the request back, appends the row object, and releases it again.
class RowSink {
 public:
  RowSink(JSContext* cx, JSObject* result) : cx_(cx), result_(result) {}

  void attach(mjs::Unlocked* scope) { scope_ = scope; }
  bool failed() const { return failed_; }
  void fail() { failed_ = true; }

  // One result row of `stmt`; false (stop the text) when the row object could not be made.
  bool add(sqlite3_stmt* stmt) {
    // Column names and texts are read before the request is taken back; SQLite keeps them
    // until the next step. A NULL column has no text; any other without one is out of memory.
    int count = sqlite3_data_count(stmt);
    columns_.resize(count);
    for (int i = 0; i < count; i++) {
      Column& c = columns_[i];
      c.name = sqlite3_column_name(stmt, i);
      c.isNull = sqlite3_column_type(stmt, i) == SQLITE_NULL;
      c.text = c.isNull ? nullptr : reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      c.length = c.isNull ? 0 : sqlite3_column_bytes(stmt, i);
      if (!c.name || (!c.isNull && !c.text)) {
        failed_ = true;
        return false;
      }
    }
    bool ok = scope_->locked([this] { return appendRow(); });
    if (!ok) failed_ = true;
    return ok;
  }

 private:
  struct Column {
    const char* name;
    const char* text;
    int length;
    bool isNull;
  };

  // Inside the request: result[rows_] = {column: text or undefined, ...}, each property
  // enumerable and read-only, in column order. Values are byte strings of exact length (a
  // text may hold NUL bytes).
  bool appendRow() {
    JSObject* row = mjs::table()->mjsNewObject(cx_, nullptr);
    if (!row) return false;
    for (const Column& c : columns_) {
      jsval value = JSVAL_VOID;
      if (!c.isNull) {
        value = mjs::table()->mjsSetStringN(cx_, c.text, static_cast<size_t>(c.length));
        if (JSVAL_IS_VOID(value)) return false;
      }
      if (!mjs::table()->JS_DefineProperty(cx_, row, c.name, value, nullptr, nullptr,
                                           JSPROP_ENUMERATE | JSPROP_READONLY))
        return false;
    }
    jsval rowValue = OBJECT_TO_JSVAL(row);
    if (rows_ == INT_MAX || !mjs::table()->JS_SetElement(cx_, result_, rows_, &rowValue)) return false;
    rows_++;
    return true;
  }

  JSContext* cx_;
  JSObject* result_;
  mjs::Unlocked* scope_ = nullptr;
  jsint rows_ = 0;
  bool failed_ = false;
  std::vector<Column> columns_;
};

// Runs every statement of the NUL-terminated `sql` in order, as sqlite3_exec does (statements
// of blanks or comments only are skipped; the first error stops the text, the effects of the
// statements before it stay), handing each result row to `sink`. Runs with the request
// suspended. Unlike sqlite3_exec it reads each text with its length, so texts holding NUL
// bytes come back whole. SQLITE_OK, or the error code with SQLite's message in *message.
int runText(sqlite3* db, const char* sql, RowSink& sink, std::string* message) {
  ConnectionLock lock(db);  // the whole text, as sqlite3_exec; also keeps the message ours
  int rc = SQLITE_OK;
  const char* rest = sql;
  while (rc == SQLITE_OK && *rest) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = rest;
    rc = sqlite3_prepare_v2(db, rest, -1, &raw, &tail);
    Statement stmt(raw);
    if (rc != SQLITE_OK) break;
    if (!stmt) {  // blanks, comments or an empty statement
      if (tail <= rest) break;
      rest = tail;
      continue;
    }
    rest = tail;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      if (!sink.add(stmt.get())) break;
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    if (rc == SQLITE_ROW) rc = SQLITE_ABORT;  // the result could not be built
    stmt.reset();
  }
  if (rc != SQLITE_OK && !sink.failed()) *message = sqlite3_errmsg(db);
  return rc;
}

// ---- the class ------------------------------------------------------------------------------

// new SQLite(file): opens (creating when missing) the database file, read-write. On failure
// the half-open handle is closed, the object keeps no connection and the script gets "Can't
// open database: <SQLite's message>".
JSBool sqliteConstruct(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval*) {
  mjs::Args a(cx, argc, argv, kConstructUsage);
  if (!a.need(1)) return JS_FALSE;
  if (!obj) return mjs::fail(cx, "SQLite: call it with new");
  std::string name;
  if (!a.path(0, &name))  // the file name would be cut short: another file
    return mjs::fail(cx, "Can't open database: the file name holds a NUL byte");
  std::unique_ptr<Record> previous = SQLiteClass::detach(cx, obj);  // none unless made twice

  sqlite3* db = nullptr;
  std::string error;
  {
    mjs::Unlocked unlocked(cx);
    // Read-write, created when missing, and serialised whatever mode the library was started
    // in: several script threads may share the connection.
    int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    } else if (!sqlite3_db_mutex(db)) {
      error = "the SQLite library runs single-threaded: the connection cannot be shared by threads";
    } else {
      sqlite3_busy_timeout(db, kBusyTimeoutMs);
    }
    if (!error.empty()) {
      sqlite3_close(db);  // NULL-safe; nothing was prepared on it
      db = nullptr;
    }
    previous.reset();  // a connection of an earlier construction closes outside the request
  }
  if (!db) return mjs::fail(cx, "Can't open database: %s", error.c_str());
  auto record = std::make_unique<Record>();
  record->connection = std::make_shared<Connection>(db);
  if (!SQLiteClass::attach(cx, obj, record))  // the record and its connection close here
    return mjs::fail(cx, "Can't open database: the record could not be stored");
  return JS_TRUE;
}

// query(sql): the array of the result rows of every statement of `sql`, in order.
JSBool sqliteQuery(JSContext* cx, JSObject* obj, uintN argc, jsval* argv, jsval* rval) {
  mjs::Args a(cx, argc, argv, kQueryUsage);
  if (!a.need(1)) return JS_FALSE;
  Record* record = SQLiteClass::of(cx, obj);
  std::shared_ptr<Connection> connection = record ? record->connection : nullptr;
  if (!connection) return mjs::fail(cx, "%s", kNotInitialized);
  std::string_view text = a.view(0);  // NUL-terminated, kept by the call
  const char* sql = text.data();
  size_t prefix = text.find('\0');
  if (prefix != std::string_view::npos)  // SQLite reads a text up to its first NUL byte: the rest would not run
    return mjs::fail(cx, "SQL error: NUL byte at offset %zu of the SQL text\nSQL query: %s", prefix, sql);
  JSObject* result = mjs::table()->JS_NewArrayObject(cx, 0, nullptr);
  if (!result) return JS_FALSE;  // the engine's error reaches the script
  *rval = OBJECT_TO_JSVAL(result);

  RowSink sink(cx, result);
  std::string message;
  int rc;
  {
    mjs::Unlocked unlocked(cx);
    sink.attach(&unlocked);
    try {
      rc = runText(connection->get(), sql, sink, &message);
    } catch (...) {  // out of memory: reported below, with the request taken back
      rc = SQLITE_NOMEM;
      sink.fail();
    }
    connection.reset();  // after a close() meanwhile, the connection closes here, unlocked
  }

  if (rc == SQLITE_OK) return JS_TRUE;
  *rval = JSVAL_VOID;  // the rows gathered before the error go with the failed call
  if (sink.failed())
    return mjs::fail(cx, "SQL error: the result rows could not be built (out of memory)\nSQL query: %s", sql);
  return mjs::fail(cx, "SQL error: %s\nSQL query: %s", message.c_str(), sql);
}

// close(): closes the connection when there is one and forgets it; true.
JSBool sqliteClose(JSContext* cx, JSObject* obj, uintN, jsval*, jsval* rval) {
  Record* record = SQLiteClass::of(cx, obj);
  std::shared_ptr<Connection> connection;
  if (record) connection.swap(record->connection);
  if (connection) mjs::unlocked(cx, [&] { connection.reset(); });  // closing writes to the file
  *rval = JSVAL_TRUE;
  return JS_TRUE;
}

JSFunctionSpec sqliteMethods[] = {
    {"query", sqliteQuery, 1, 0, 0},
    {"close", sqliteClose, 0, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

}  // namespace

// The class prototype, exported under the name the module convention gives it.
extern "C" {
__attribute__((visibility("default"))) JSObject* classSQLite = nullptr;
}

// Registers the class SQLite, unless the SQLite library was built without thread support:
// the class is then left undefined (the loading script reports it) and the reason printed.
extern "C" __attribute__((visibility("default"))) void initModule(JSContext* cx, MJavascript* table) {
  mjs::bind(table);
  installFaultVfs();  // only under RK2_FAULTS=db.full...
  if (sqlite3_threadsafe() == 0) {
    std::printf("Unable to init module 'msqlite' (the SQLite library %s was built without thread support)\n",
                sqlite3_libversion());
    std::fflush(stdout);
    return;
  }
  classSQLite = SQLiteClass::init(cx, {"SQLite", sqliteConstruct, 0, sqliteMethods, nullptr});
}
