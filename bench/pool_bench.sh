#!/usr/bin/env bash
# pool_bench.sh: the ThreadPool's hand-off latency and the standing cost of idle pool threads,
# with bench/pool_bench.js inside the script-test executable (a copy in a temporary directory).
#
# usage: bench/pool_bench.sh [build dir] [threads] [seconds] [thread.js]
#   build dir  the CMake build tree holding test/rk2 (default: build/ beside bench/)
#   threads    idle pool threads (default 100)
#   seconds    sampling window of each phase of the idle measurement, and the latency chain's
#              length (default 10)
#   thread.js  a version of scripts/libs/core/thread.js to measure instead of the packaged one
#              (a file on disk overrides the package member), e.g. from `git show`
#
# (1) Latency: ThreadPool.run to the first line of the job, mean over a chain of jobs each
#     handing the next to the pool. Goal: under 1 ms.
# (2) Idle cost: CPU time of the whole process (every thread's run time from
#     /proc/<pid>/task/*/schedstat, in nanoseconds) and its context switches over the window,
#     first with no pool thread, then with N idle ones; the difference is what the idle threads
#     cost. Goal: under 0.1 % of one core for 100 threads together.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
threads=${2:-100}
seconds=${3:-10}
pool_js=${4:-}
exe=$build/test/rk2

die() {
  echo "pool_bench: $*" >&2
  exit 1
}

[ -x "$exe" ] || die "no script-test executable at $exe (build the project first)"
[[ $threads =~ ^[1-9][0-9]*$ ]] || die "threads must be a positive number"
[[ $seconds =~ ^[1-9][0-9]*$ ]] || die "seconds must be a positive number"
[ -r /proc/self/schedstat ] || die "no /proc/<pid>/schedstat on this kernel"

work=$(mktemp -d "${TMPDIR:-/tmp}/rk2_pool_bench.XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp "$exe" "$work/rk2"
cp "$here/pool_bench.js" "$work/pool_bench.js"
if [ -n "$pool_js" ]; then
  mkdir -p "$work/scripts/libs/core"
  cp "$pool_js" "$work/scripts/libs/core/thread.js" || die "cannot read $pool_js"
fi

echo "pool_bench: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)${pool_js:+, thread.js from $pool_js}"

# (1)
(cd "$work" && ./rk2 pool_bench.js latency "$seconds") | grep -v '^0 passed, 0 failed$'

# (2) Run time (ns) and context switches summed over every thread of the process.
sample() {
  local ns=0 cs=0 t v n
  for t in /proc/"$pid"/task/*; do
    read -r v _ < "$t/schedstat" 2>/dev/null || continue
    ns=$((ns + v))
    n=$(awk '/^(non)?voluntary_ctxt_switches:/ {s += $2} END {print s + 0}' "$t/status" 2>/dev/null || echo 0)
    cs=$((cs + n))
  done
  echo "$ns $cs $(date +%s%N)"
}

wait_line() {  # wait_line <text>: until the output file holds a line starting with text
  local i
  for ((i = 0; i < 1200; i++)); do
    grep -q "^$1" "$work/out.txt" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$work/out.txt" >&2; die "the host ended early"; }
    sleep 0.1
  done
  cat "$work/out.txt" >&2
  die "timed out waiting for '$1'"
}

window() {  # window: "<ns of CPU> <context switches> <ns of wall time>" over the window
  local a b
  read -r -a a < <(sample)
  sleep "$seconds"
  read -r -a b < <(sample)
  echo "$((b[0] - a[0])) $((b[1] - a[1])) $((b[2] - a[2]))"
}

(cd "$work" && exec ./rk2 pool_bench.js idle "$threads" >"$work/out.txt" 2>&1) &
pid=$!
wait_line base
sleep 1
read -r cpu0 cs0 wall0 < <(window)
touch "$work/go"
wait_line idle
sleep 1
read -r cpu1 cs1 wall1 < <(window)
touch "$work/stop"
wait "$pid" || true
pid=

awk -v c0="$cpu0" -v s0="$cs0" -v w0="$wall0" -v c1="$cpu1" -v s1="$cs1" -v w1="$wall1" -v n="$threads" 'BEGIN {
  base = 100 * c0 / w0; idle = 100 * c1 / w1; added = idle - base
  printf "idle pool threads: process CPU %.4f %% of one core with none, %.4f %% with %d idle\n", base, idle, n
  printf "  %d idle threads cost %.4f %% of one core (%.2f m%% each); context switches %.0f/s -> %.0f/s\n",
         n, added, 1000 * added / n, s0 * 1e9 / w0, s1 * 1e9 / w1
  printf "  goal (under 0.1 %% of one core for 100 threads together): %s\n",
         added * 100 / n < 0.1 ? "met" : "NOT met"
}'
