#!/usr/bin/env bash
# db_flush_bench.sh: DB.flush of 10,000 queued measures inserts against the same inserts made
# directly through the SQLite C interface in one transaction, in the same run. Rounds alternate
# the C program (bench/db_c_bench.c, built here with cc) and the script (bench/db_flush_bench.js
# in the script-test executable), all on the same temporary directory.
#
# usage: bench/db_flush_bench.sh [build dir] [rounds] [rows]   (defaults: build/, 7, 10000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-7}
rows=${3:-10000}
exe=$build/test/rk2
[ -x "$exe" ] || { echo "db_flush_bench: no $exe (build the project first)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cc -O2 -o "$tmp/db_c_bench" "$here/db_c_bench.c" -lsqlite3

: >"$tmp/results"
for ((r = 1; r <= rounds; r++)); do
  "$tmp/db_c_bench" flush "$tmp/flush_c.db" "$rows" >>"$tmp/results"
  "$exe" "$here/db_flush_bench.js" "$tmp" "$rows" | grep '^script ' >>"$tmp/results"
done

# Best of each path; the ratios of the script's flush to the C paths.
awk -v rows="$rows" -v rounds="$rounds" '
  $1 == "exec" && $2 > e { e = $2 }
  $1 == "prepared" && $2 > p { p = $2 }
  $1 == "script" { if ($2 > s) s = $2; if ($4 > q) q = $4 }
  END {
    printf "%d measures rows, best of %d rounds (rows per second)\n", rows, rounds
    printf "  C, sqlite3_exec per statement, one transaction : %9.0f\n", e
    printf "  C, prepared statement + bind, one transaction  : %9.0f\n", p
    printf "  DB.flush of the queued inserts                 : %9.0f\n", s
    printf "  DB.insert (queueing only)                      : %9.0f\n", q
    printf "ratio DB.flush / C exec     : %.2f\n", s / e
    printf "ratio DB.flush / C prepared : %.2f\n", s / p
    print (s / e >= 0.5 ? "goal met" : "goal NOT met") " (DB.flush >= 0.5 x C exec)"
  }' "$tmp/results"
