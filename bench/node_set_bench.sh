#!/usr/bin/env bash
# node_set_bench.sh: NodeManager.set calls per second on one node (common event rows plus 50
# rows of the driver's own), without and with an event on every call. Runs
# bench/node_set_bench.js inside the script-test executable (the packaged host with the
# product's scripts) on a database in a temporary directory.
#
# usage: bench/node_set_bench.sh [build dir] [rounds] [chunks]
#   build dir  the CMake build tree holding test/rk2 (default: build/ beside bench/)
#   rounds     timed rounds per run, the best reported (default 5)
#   chunks     chunks of 1,000 sets per round, each followed by DB.flush (default 10)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-5}
chunks=${3:-10}
exe=$build/test/rk2
die() {
  echo "node_set_bench: $*" >&2
  exit 1
}
[ -x "$exe" ] || die "no $exe (build the project first)"
[[ $rounds =~ ^[1-9][0-9]*$ && $chunks =~ ^[1-9][0-9]*$ ]] || die "rounds and chunks are positive numbers"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/rk2_node_set_bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# The test executable runs every .js file named on its command line (the others are the
# script's arguments); its last line is the runner's "0 passed, 0 failed", and a script that
# throws shows as "FAIL ...: cannot load" with exit status 1.
out=$("$exe" "$here/lib/bench.js" "$here/node_set_bench.js" "$tmp" "$rounds" "$chunks" 2>&1) || {
  echo "$out" >&2
  exit 1
}
grep -v '^0 passed, 0 failed$' <<<"$out"
