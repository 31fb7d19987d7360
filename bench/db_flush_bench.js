// db_flush_bench.js: one round of the flush benchmark inside the host: queues `rows` measures
// inserts with DB.insert (timed: queueing rate) into a fresh database, then times DB.flush
// (one transaction) and checks that every row arrived. Run by bench/db_flush_bench.sh:
//   build/test/rk2 $PWD/bench/db_flush_bench.js <dir> [rows]
// Prints "script <flushed rows/s> queue <inserts/s>".
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/db.js");

(function () {
  var dir = argv[2], rows = Number(argv[3]) || 10000;
  DB.file = dir + "/flush_script.db";
  File.remove(DB.file);
  if (!DB.init()) throw new Error("DB.init failed for " + DB.file);
  var t0 = Date.now();
  for (var i = 0; i < rows; i++)
    DB.insert("measures", {date: 1700000000000 + i, nodeNumID: 2 + i % 10, objectID: 3 + i % 50, value: "v" + i % 1000});
  var queued = Date.now() - t0;
  var t1 = Date.now();
  var ok = DB.flush();
  var flushed = Date.now() - t1;
  var count = DB.query("SELECT count(*) n FROM measures;");
  if (!ok || !count || Number(count[0].n) != rows) throw new Error("flush incomplete: " + uneval(count));
  DB.close();
  File.remove(DB.file);
  System.print("script " + Math.round(rows * 1000 / Math.max(flushed, 1)) + " queue " +
               Math.round(rows * 1000 / Math.max(queued, 1)));
})();
