#!/usr/bin/env bash
# db_query_bench.sh: DB.query of 100,000 logs rows: rows per second and peak memory, with the
# same SELECT through the SQLite C interface (every value copied, as the module does) in the
# same run. The table is filled once by bench/db_c_bench.c (built here with cc) with rows shaped
# like the agent's: event texts of about 80 bytes in source form.
#
# usage: bench/db_query_bench.sh [build dir] [rounds] [rows]   (defaults: build/, 3, 100000)
# The engine heap limit is raised for the run (RK2_HEAP_LIMIT_MB, default 1024): 100,000 row
# objects do not fit the agent's default 32 MiB.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-3}
rows=${3:-100000}
exe=$build/test/rk2
[ -x "$exe" ] || { echo "db_query_bench: no $exe (build the project first)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cc -O2 -o "$tmp/db_c_bench" "$here/db_c_bench.c" -lsqlite3
"$tmp/db_c_bench" fill "$tmp/logs.db" "$rows"

: >"$tmp/results"
for ((r = 1; r <= rounds; r++)); do
  "$tmp/db_c_bench" query "$tmp/logs.db" >>"$tmp/results"
done
RK2_HEAP_LIMIT_MB=${RK2_HEAP_LIMIT_MB:-1024} "$exe" "$here/db_query_bench.js" "$tmp/logs.db" "$rounds" |
  grep '^script ' >>"$tmp/results"

awk -v rounds="$rounds" '
  $1 == "query" { if ($2 > c) c = $2; n = $3; chwm = $5 }
  $1 == "script" { s = $2; sn = $3; before = $5; hwm = $7 }
  END {
    printf "SELECT * FROM logs, %d rows, best of %d rounds\n", sn, rounds
    printf "  C, sqlite3_exec with values copied : %9.0f rows/s   VmHWM %7d kB\n", c, chwm
    printf "  DB.query                           : %9.0f rows/s   VmHWM %7d kB (VmRSS %d kB before)\n", s, hwm, before
    printf "  ratio DB.query / C : %.2f; memory per row held by the script: about %.0f bytes\n", s / c,
      (hwm - before) * 1024 / sn
    if (n != sn) print "row counts differ!"
  }' "$tmp/results"
