#!/usr/bin/env bash
# log_bench.sh: the log manager on big tables, each part in its own process of the script-test
# executable (bench/log_bench.js) on a database filled here through Python's sqlite3:
#   1. insertLog of power events from 8 threads at once: events per second, every identifier
#      unique;
#   2. statistics catch-up over one year of one-minute measures of 10 nodes (about 5.3 million
#      rows) with a power event every hour: time, and the heap-lock holds above 50 ms;
#   3. CSV export of 1,000,000 events (row limit raised): time and peak resident memory;
#   4. purge of 1,000,000 power events beyond maxCount: time and heap-lock holds.
#
# usage: bench/log_bench.sh [build dir] [scale]   (scale 1 = the sizes above; 0.1 for a quick run)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
scale=${2:-1}
exe=$build/test/rk2
[ -x "$exe" ] || { echo "log_bench: no $exe (build the project first)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
js=$here/log_bench.js

# fill <db> <kind> <count>: measures (10 nodes, one a minute each, one year back from a fixed
# day, with a power event per node and hour) or events (power events, one a second), in the
# tables of the agent's database with the index the log manager adds on logs dates.
fill() {
  python3 - "$1" "$2" "$3" <<'PY'
import sqlite3, sys
db, kind, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
con = sqlite3.connect(db)
con.executescript("""
CREATE TABLE IF NOT EXISTS logs (logID INTEGER, date INTEGER, module, type INTEGER, level INTEGER, event, UNIQUE (logID));
CREATE TABLE IF NOT EXISTS dictionnary (ID INTEGER UNIQUE, name UNIQUE);
CREATE TABLE IF NOT EXISTS measures (date INTEGER, nodeNumID INTEGER, objectID INTEGER, value,
  PRIMARY KEY (date, nodeNumID, objectID));
CREATE INDEX IF NOT EXISTS logs_date ON logs (date);
""")
start = 1767225600000  # 2026-01-01 00:00 UTC
ac = "UPS.PowerSummary.PresentStatus.ACPresent"
if kind == "measures":
    con.executemany("INSERT INTO dictionnary VALUES (?, ?)", [(2 + n, "ups/%d" % n) for n in range(10)] + [(12, "System.ActivePower")])
    minutes = count // 10
    con.executemany("INSERT INTO measures VALUES (?, ?, 12, ?)",
                    ((start + m * 60000, 2 + n, str(500 + (m + n) % 300)) for m in range(minutes) for n in range(10)))
    con.executemany("INSERT INTO logs VALUES (?, ?, ?, 0, ?, ?)",
                    ((1 + h * 10 + n, start + h * 3600000 + 30000, "ups/%d" % n, 2 if h % 2 == 0 else 1,
                      '({object:"%s", value:%d})' % (ac, 0 if h % 2 == 0 else 1)) for h in range(minutes // 60) for n in range(10)))
else:
    con.executemany("INSERT INTO logs VALUES (?, ?, ?, ?, 2, ?)",
                    ((i + 1, start + i * 1000, "ups/%d" % (i % 10), i % 2, '({object:"%s", value:%d})' % (ac, i % 2))
                     for i in range(count)))
con.commit()
con.close()
PY
}

n() { python3 -c "print(int($1 * $scale))"; }
run() { "$exe" "$js" "$@" | grep '^result ' | sed 's/^result /  /'; }

echo "1. insertLog of power events from 8 threads (goal: every identifier unique)"
run insert "$tmp/insert.db" 8 "$(n 5000)"

events=$(n 1000000)
measures=$(n 5256000)
echo "2. statistics catch-up over $measures one-minute measures of 10 nodes (goal: no heap-lock hold above 50 ms)"
fill "$tmp/stats.db" measures "$measures"
now=$(python3 -c "print(1767225600000 + ($measures // 10) * 60000 + 3600000)")
/usr/bin/time -f "  peak resident memory %M kB" "$exe" "$js" stats "$tmp/stats.db" "$now" 2>&1 | grep -E '^result |peak' | sed 's/^result /  /'
rm -f "$tmp/stats.db"

echo "3. CSV export of $events events (goals: under 10 s, peak resident memory under 100 MB)"
fill "$tmp/export.db" events "$events"
run export "$tmp/export.db" "$tmp/events.csv"
rm -f "$tmp/events.csv"

echo "4. purge of $events power events beyond maxCount 50000 (goal: no heap-lock hold above 50 ms)"
python3 - "$tmp/export.db" <<'PY'
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
n = con.execute("SELECT COUNT(*) FROM logs").fetchone()[0]
con.executemany("INSERT INTO logs VALUES (?, ?, 'ups/x', 0, 2, '({})')", ((n + 1 + i, 1767225600000 - i) for i in range(50000)))
con.commit()
PY
run purge "$tmp/export.db" 50000
