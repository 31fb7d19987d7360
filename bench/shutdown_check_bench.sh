#!/usr/bin/env bash
# shutdown_check_bench.sh: the shutdown manager's criteria check with 1,000 nodes present: time
# per check (on mains, on battery), power links, aggregated configuration, and the longest
# heap-lock hold. Runs bench/shutdown_check_bench.js inside the script-test executable (the
# packaged host with the product's scripts) on a database in a temporary directory.
#
# usage: bench/shutdown_check_bench.sh [build dir] [checks]
#   build dir  the CMake build tree holding test/rk2 (default: build/ beside bench/)
#   checks     checks per run (default 2000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
checks=${2:-2000}
exe=$build/test/rk2
die() {
  echo "shutdown_check_bench: $*" >&2
  exit 1
}
[ -x "$exe" ] || die "no $exe (build the project first)"
[[ $checks =~ ^[1-9][0-9]*$ ]] || die "checks is a positive number"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/rk2_shutdown_check_bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
out=$("$exe" "$here/lib/bench.js" "$here/shutdown_check_bench.js" "$tmp" "$checks" 2>&1) || {
  echo "$out" >&2
  exit 1
}
grep -v '^0 passed, 0 failed$' <<<"$out"
