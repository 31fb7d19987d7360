#!/usr/bin/env bash
# format_bench.sh: runs bench/format_bench.js inside the script-test executable (the packaged
# host with the product's scripts): S and dump throughput, trace lines to a file, and the cost
# of trace tags with debug mode off.
#
# usage: bench/format_bench.sh [build dir]      (default: build/ beside bench/)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
exe=$build/test/rk2
[ -x "$exe" ] || { echo "format_bench: no $exe (build the project first)" >&2; exit 1; }
# The test executable runs every .js file named on its command line; its last line is the
# runner's "0 passed, 0 failed".
"$exe" "$here/lib/bench.js" "$here/format_bench.js" | grep -v '^0 passed, 0 failed$'
