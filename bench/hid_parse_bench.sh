#!/usr/bin/env bash
# hid_parse_bench.sh: parse time of a small and a large HID report descriptor through the HID
# layer (bench/hid_parse_bench.js, fixtures of tests/fixtures/hid) and the resident memory of
# one parsed object list of the large one.
#
# usage: bench/hid_parse_bench.sh [build dir] [rounds] [copies]   (defaults: build/, 5, 50)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-5}
copies=${3:-50}
exe=$build/test/rk2
[ -x "$exe" ] || { echo "hid_parse_bench: build the project first" >&2; exit 1; }
cd "$here/.."
RK2_SOURCE_DIR=$PWD "$exe" "$here/hid_parse_bench.js" "$rounds" "$copies" | awk '
  $1 == "parse" { printf "parse %-10s %5d bytes, %4d objects: %9.3f ms per parse   goal: under 10 ms (small), under 200 ms (large)\n", $2, $3, $4, $5 }
  $1 == "memory" { printf "object list of the large descriptor: %8.1f kB resident (VmRSS growth over %d copies)   goal: tracking figure, well under 1 MB\n", $3, $2 }'
