#!/usr/bin/env bash
# thread_memory_bench.sh: resident memory added by each idle ThreadPool thread. Starts the
# script-test executable on a script that brings up N pool threads, lets them go idle (waiting
# for jobs), and reads /proc/<pid>/status and /proc/<pid>/smaps before and after.
#
# usage: bench/thread_memory_bench.sh [build dir] [threads]
#   build dir  the CMake build tree holding test/rk2 (default: build/ beside bench/)
#   threads    pool threads to start (default 200)
#
# Reported per thread: the whole VmRSS increase, the part of it in thread stacks (anonymous
# mappings of the default stack size, as counted by smaps), and the rest (engine context,
# Duktape thread, allocator arenas, bookkeeping). Goal: the rest under 200 KB per thread.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
threads=${2:-200}
exe=$build/test/rk2

die() {
  echo "thread_memory_bench: $*" >&2
  exit 1
}

[ -x "$exe" ] || die "no script-test executable at $exe (build the project first)"
[[ $threads =~ ^[1-9][0-9]*$ ]] || die "threads must be a positive number"

work=$(mktemp -d "${TMPDIR:-/tmp}/rk2_thread_memory_bench.XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp "$exe" "$work/rk2"

# The script: waits for "go", starts N pool jobs that all run at once (so each gets its own
# slot), releases them, waits until every slot is idle, says so and waits for "stop".
cat >"$work/threads.js" <<'EOF'
include("scripts/libs/core/thread.js");
var n = Number(argv[2]);
var Gate = {open: false, started: 0};
function waitFile(name) { while (!File.exist(name)) System.sleep(20); }
System.print("ready");
waitFile("go");
for (var i = 0; i < n; i++) {
  if (!ThreadPool.run(function () { Gate.started++; while (!Gate.open) System.sleep(20); }, null))
    throw new Error("no slot for job " + i);
}
while (Gate.started < n) System.sleep(20);
Gate.open = true;
while (ThreadPool.idleList.length < n || ThreadPool.activeCount > 0) System.sleep(20);
System.sleep(500);  // settled in their idle wait
System.print("idle " + ThreadPool.count);
waitFile("stop");
System.exit(0);
EOF

# Total resident kB, and resident kB in thread-stack-sized anonymous mappings.
stack_kb=$(($(ulimit -s) > 0 ? $(ulimit -s) : 8192))
measure() {
  local rss stacks
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  stacks=$(awk -v size="$stack_kb" '
    /^[0-9a-f]+-[0-9a-f]+ / { anon = ($6 == "") ; next }
    /^Size:/ { sz = $2; next }
    /^Rss:/ { if (anon && sz == size) total += $2 }
    END { print total + 0 }' "/proc/$pid/smaps")
  echo "$rss $stacks $(awk '/^Threads:/ {print $2}' "/proc/$pid/status")"
}

wait_line() {  # wait_line <text>: until the output file holds a line starting with text
  local i
  for ((i = 0; i < 600; i++)); do
    grep -q "^$1" "$work/out.txt" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$work/out.txt" >&2; die "the host ended early"; }
    sleep 0.1
  done
  cat "$work/out.txt" >&2
  die "timed out waiting for '$1'"
}

(cd "$work" && exec ./rk2 threads.js "$threads" >"$work/out.txt" 2>&1) &
pid=$!
wait_line ready
sleep 0.3
read -r rss0 stack0 threads0 < <(measure)
touch "$work/go"
wait_line idle
read -r rss1 stack1 threads1 < <(measure)
touch "$work/stop"
wait "$pid" || true
pid=

added=$((threads1 - threads0))
[ "$added" -gt 0 ] || die "no threads were added (before $threads0, after $threads1)"
echo "idle pool threads: $added (native threads $threads0 -> $threads1); stack size limit ${stack_kb} kB"
awk -v r0="$rss0" -v r1="$rss1" -v s0="$stack0" -v s1="$stack1" -v n="$added" 'BEGIN {
  total = (r1 - r0) / n; stacks = (s1 - s0) / n; rest = total - stacks
  printf "  VmRSS           %8d kB -> %8d kB\n", r0, r1
  printf "  per thread      %8.1f kB total, %6.1f kB in its stack, %6.1f kB beyond the stack\n", total, stacks, rest
  printf "  goal (beyond the stack < 200 kB per thread): %s\n", rest < 200 ? "met" : "NOT met"
}'
