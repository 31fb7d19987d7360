#!/usr/bin/env bash
# shutdown_random_bench.sh: the long random run of the shutdown criteria on normal power (values
# with random noise within their normal ranges, idle countdowns as scaled sentinels, single
# corrupted reads of alarms and countdowns, fixed seed): steps run and launches (goal 0), and a
# control run without the drivers' confirmation rows that counts the launches those reads make.
# Runs bench/shutdown_random_bench.js inside the script-test executable (the packaged host with
# the product's scripts) on a database in a temporary directory.
#
# usage: bench/shutdown_random_bench.sh [build dir] [steps] [seed]
#   build dir  the CMake build tree holding test/rk2 (default: build/ beside bench/)
#   steps      checks in the run (default 200000: about 11.6 days of checks every 5 s)
#   seed       of the value noise (default 20261214)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
steps=${2:-200000}
seed=${3:-20261214}
exe=$build/test/rk2
die() {
  echo "shutdown_random_bench: $*" >&2
  exit 1
}
[ -x "$exe" ] || die "no $exe (build the project first)"
[[ $steps =~ ^[1-9][0-9]*$ ]] || die "steps is a positive number"
[[ $seed =~ ^[1-9][0-9]*$ ]] || die "seed is a positive number"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/rk2_shutdown_random_bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
out=$("$exe" "$here/lib/bench.js" "$here/shutdown_random_bench.js" "$tmp" "$steps" "$seed" 2>&1) || {
  echo "$out" >&2
  exit 1
}
grep -v '^0 passed, 0 failed$' <<<"$out"
