#!/usr/bin/env bash
# xcp_decode_bench.sh: XCP meter blocks decoded per second through the script layer
# (XCP.get_meters, bench/xcp_decode_bench.js) as a ratio to the same decoding in C++
# (bench/xcp_decode_c.cpp), in the same run: tells whether script decoding could be a
# bottleneck anywhere (a UPS sends one meter block per polling period).
#
# usage: bench/xcp_decode_bench.sh [build dir] [blocks] [rounds]   (defaults: build/, 20000, 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
count=${2:-20000}
rounds=${3:-3}
exe=$build/test/rk2
[ -x "$exe" ] || { echo "xcp_decode_bench: build the project first" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
c++ -O2 -std=c++17 -o "$tmp/xcp_decode_c" "$here/xcp_decode_c.cpp"
"$tmp/xcp_decode_c" "$((count * 50))" "$rounds" >"$tmp/results"
"$exe" "$here/xcp_decode_bench.js" "$count" "$rounds" | grep '^script ' >>"$tmp/results"
awk -v rounds="$rounds" '
  $1 == "c" { c = $2 }
  $1 == "script" { s = $2; n = $3 }
  END {
    printf "XCP meter blocks (13 meters) decoded, %d per script round, best of %d\n", n, rounds
    printf "  C++ routine        : %12.0f blocks/s\n", c
    printf "  XCP layer (script) : %12.0f blocks/s\n", s
    printf "  ratio script / C++ : %12.4f   (goal: script decoding far above one block per UPS per second)\n", s / c
  }' "$tmp/results"
