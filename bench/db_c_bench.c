/* db_c_bench.c: the SQLite C interface baselines of the database benchmarks, built and run by
 * bench/db_flush_bench.sh and bench/db_query_bench.sh (cc -O2 ... -lsqlite3).
 *
 *   db_c_bench flush <db file> <rows>   the same measures inserts the script queues, in one
 *                                       transaction: (a) each text through sqlite3_exec, (b) one
 *                                       prepared statement with bound values; prints
 *                                       "exec <rows/s>" and "prepared <rows/s>"
 *   db_c_bench fill <db file> <rows>    creates the logs table (the agent's declaration) holding
 *                                       <rows> rows
 *   db_c_bench query <db file>          SELECT * FROM logs through sqlite3_exec, every value
 *                                       copied as the module does; prints "query <rows/s>
 *                                       <rows> VmHWM <kB>"
 * Each database file must not exist yet (flush, fill). */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char kMeasures[] =
    "CREATE TABLE measures (date INTEGER, nodeNumID INTEGER, objectID INTEGER, value, "
    "PRIMARY KEY (date, nodeNumID, objectID));";
static const char kLogs[] =
    "CREATE TABLE logs (logID INTEGER, date INTEGER, module, type INTEGER, level INTEGER, event, "
    "UNIQUE (logID));";

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void must(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  exit(1);
}

static sqlite3* openFresh(const char* path, const char* schema) {
  sqlite3* db;
  remove(path);
  must(NULL, sqlite3_open(path, &db), "open");
  must(db, sqlite3_exec(db, schema, NULL, NULL, NULL), "schema");
  return db;
}

/* The values of measures row i, as the benchmark script makes them. */
static void measure(long i, long long* date, int* node, int* object, char* value, size_t size) {
  *date = 1700000000000LL + i;
  *node = 2 + (int)(i % 10);
  *object = 3 + (int)(i % 50);
  snprintf(value, size, "v%ld", i % 1000);
}

static double flushExec(const char* path, long rows) {
  sqlite3* db = openFresh(path, kMeasures);
  char** texts = malloc(rows * sizeof *texts);
  for (long i = 0; i < rows; i++) {
    long long date;
    int node, object;
    char value[32];
    measure(i, &date, &node, &object, value, sizeof value);
    texts[i] = sqlite3_mprintf("INSERT OR REPLACE INTO measures VALUES ('%lld','%d','%d','%s');", date, node, object,
                               value);
  }
  double t0 = now();
  must(db, sqlite3_exec(db, "BEGIN;", NULL, NULL, NULL), "begin");
  for (long i = 0; i < rows; i++) must(db, sqlite3_exec(db, texts[i], NULL, NULL, NULL), "insert");
  must(db, sqlite3_exec(db, "COMMIT;", NULL, NULL, NULL), "commit");
  double t = now() - t0;
  for (long i = 0; i < rows; i++) sqlite3_free(texts[i]);
  free(texts);
  sqlite3_close(db);
  return rows / t;
}

static double flushPrepared(const char* path, long rows) {
  sqlite3* db = openFresh(path, kMeasures);
  sqlite3_stmt* st;
  double t0 = now();
  must(db, sqlite3_exec(db, "BEGIN;", NULL, NULL, NULL), "begin");
  must(db, sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO measures VALUES (?, ?, ?, ?);", -1, &st, NULL), "prepare");
  for (long i = 0; i < rows; i++) {
    long long date;
    int node, object;
    char value[32];
    measure(i, &date, &node, &object, value, sizeof value);
    sqlite3_bind_int64(st, 1, date);
    sqlite3_bind_int(st, 2, node);
    sqlite3_bind_int(st, 3, object);
    sqlite3_bind_text(st, 4, value, -1, SQLITE_TRANSIENT);
    must(db, sqlite3_step(st), "step");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  must(db, sqlite3_exec(db, "COMMIT;", NULL, NULL, NULL), "commit");
  double t = now() - t0;
  sqlite3_close(db);
  return rows / t;
}

static void fill(const char* path, long rows) {
  sqlite3* db = openFresh(path, kLogs);
  sqlite3_stmt* st;
  char event[160];
  must(db, sqlite3_exec(db, "BEGIN;", NULL, NULL, NULL), "begin");
  must(db, sqlite3_prepare_v2(db, "INSERT INTO logs VALUES (?, ?, ?, ?, ?, ?);", -1, &st, NULL), "prepare");
  for (long i = 0; i < rows; i++) {
    snprintf(event, sizeof event, "({log:\"/Event/Local.Test\", msg:\"event number %ld\", value:%ld, level:2})", i,
             i % 97);
    sqlite3_bind_int64(st, 1, i);
    sqlite3_bind_int64(st, 2, 1700000000000LL + i * 1000);
    sqlite3_bind_text(st, 3, "node/ups-1", -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 4, 1 + (int)(i % 4));
    sqlite3_bind_int(st, 5, (int)(i % 3));
    sqlite3_bind_text(st, 6, event, -1, SQLITE_TRANSIENT);
    must(db, sqlite3_step(st), "step");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  must(db, sqlite3_exec(db, "COMMIT;", NULL, NULL, NULL), "commit");
  sqlite3_close(db);
}

struct Rows {
  char*** rows;
  long count, capacity;
};

/* Keeps a copy of every value of every row, as the module builds its row objects. */
static int keep(void* p, int n, char** values, char** names) {
  (void)names;
  struct Rows* r = p;
  if (r->count == r->capacity) {
    r->capacity = r->capacity ? 2 * r->capacity : 1024;
    r->rows = realloc(r->rows, r->capacity * sizeof *r->rows);
  }
  char** row = malloc(n * sizeof *row);
  for (int i = 0; i < n; i++) row[i] = values[i] ? strdup(values[i]) : NULL;
  r->rows[r->count++] = row;
  return 0;
}

static long vmHWM(void) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, "VmHWM:", 6) == 0) kb = atol(line + 6);
  if (f) fclose(f);
  return kb;
}

static void query(const char* path) {
  sqlite3* db;
  struct Rows r = {NULL, 0, 0};
  must(NULL, sqlite3_open(path, &db), "open");
  double t0 = now();
  must(db, sqlite3_exec(db, "SELECT * FROM logs;", keep, &r, NULL), "select");
  double t = now() - t0;
  printf("query %.0f %ld VmHWM %ld\n", r.count / t, r.count, vmHWM());
  sqlite3_close(db);
}

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], "flush") == 0) {
    long rows = atol(argv[3]);
    printf("exec %.0f\n", flushExec(argv[2], rows));
    printf("prepared %.0f\n", flushPrepared(argv[2], rows));
    remove(argv[2]);
    return 0;
  }
  if (argc >= 4 && strcmp(argv[1], "fill") == 0) {
    fill(argv[2], atol(argv[3]));
    return 0;
  }
  if (argc >= 3 && strcmp(argv[1], "query") == 0) {
    query(argv[2]);
    return 0;
  }
  fprintf(stderr, "usage: db_c_bench flush|fill <db file> <rows> | query <db file>\n");
  return 2;
}
