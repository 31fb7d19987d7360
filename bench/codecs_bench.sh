#!/usr/bin/env bash
# codecs_bench.sh: runs bench/codecs_bench.js inside the script-test executable (the packaged
# host with the product's scripts): JSON.encode and JSON.decode against the engine's own JSON,
# and the throughput of Utf8, MD5, HMAC, Tea and PWD.
#
# usage: bench/codecs_bench.sh [build dir]      (default: build/ beside bench/)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
exe=$build/test/rk2
[ -x "$exe" ] || { echo "codecs_bench: no $exe (build the project first)" >&2; exit 1; }
# The test executable runs every .js file named on its command line; its last line is the
# runner's "0 passed, 0 failed".
"$exe" "$here/lib/bench.js" "$here/codecs_bench.js" | grep -v '^0 passed, 0 failed$'
