#!/usr/bin/env bash
# hid_fuzz_bench.sh: fuzz run of the HID layer's report descriptor parser and field decoding
# (bench/hid_fuzz_bench.js) over mutants of the descriptor fixtures of tests/fixtures/hid.
# Faulty mutants are kept in the fault directory (default: a new temporary one, printed) so
# that they can become fixtures with a test. Benchmark-style: not run by CI (minutes).
#
# usage: bench/hid_fuzz_bench.sh [build dir] [mutants] [seed] [fault dir]   (defaults: build/, 100000, 1)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
count=${2:-100000}
seed=${3:-1}
faults=${4:-$(mktemp -d /tmp/hid_fuzz.XXXXXX)}
mkdir -p "$faults"
exe=$build/test/rk2
[ -x "$exe" ] || { echo "hid_fuzz_bench: build the project first" >&2; exit 1; }
cd "$here/.."
RK2_SOURCE_DIR=$PWD "$exe" "$here/hid_fuzz_bench.js" "$count" "$seed" "$faults" | awk -v dir="$faults" '
  $1 == "fault" { print; next }
  $1 == "fuzz" {
    printf "mutants: %d (seed given), parsed: %d, refused as bad descriptors: %d\n", $2, $3, $4
    printf "faults: %d   goal: 0 (faulty mutants kept in %s)\n", $5, dir
    printf "slowest parse: %d ms, mean per mutant with decoding: %.3f ms   goal: every parse under 1000 ms\n", $6, $7
  }'
