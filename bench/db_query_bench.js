// db_query_bench.js: DB.query of every row of a logs table (filled beforehand by
// bench/db_query_bench.sh): rows per second of the best of `rounds` queries, and the process's
// peak resident memory (VmHWM) against its resident memory before the first query. Run by the
// script-test executable:
//   build/test/rk2 $PWD/bench/db_query_bench.js <db file> [rounds]
// Prints "script <rows/s> <rows> VmRSS-before <kB> VmHWM <kB>".
include("scripts/libs/preproc.js");
include("scripts/libs/utils.js");
include("scripts/libs/db.js");

(function () {
  var rounds = Number(argv[3]) || 3;
  function status(field) {
    var r = System.exec("/bin/cat /proc/" + System.getPID() + "/status", null, true, true, true);
    var m = new RegExp("^" + field + ":\\s*(\\d+)", "m").exec(r.stdout);
    return m ? Number(m[1]) : -1;
  }
  DB.file = argv[2];
  if (!DB.init()) throw new Error("DB.init failed for " + DB.file);
  System.gc();
  var before = status("VmRSS"), best = 0, count = 0;
  for (var r = 0; r < rounds; r++) {
    var t0 = Date.now();
    var rows = DB.query("SELECT * FROM logs;");
    var ms = Math.max(Date.now() - t0, 1);
    if (!rows) throw new Error("query failed");
    count = rows.length;
    best = Math.max(best, count * 1000 / ms);
    rows = null;
    System.gc();
  }
  DB.close();
  System.print("script " + Math.round(best) + " " + count + " VmRSS-before " + before + " VmHWM " + status("VmHWM"));
})();
