#!/usr/bin/env bash
# node_restart_bench.sh: the time to restore N nodes with M status objects each from the
# database at start (default 1,000 x 100), and the engine heap it takes: loadNodeList alone in
# the script-test executable (with its steps and heap-lock holds), the packaged agent from
# process creation to "Node manager started with N nodes", and the smallest heap limit with
# which that start still succeeds. The work is done by bench/node_restart_bench.py (seeding,
# starts, bisection) and bench/node_restart_bench.js (the script side).
#
# usage: bench/node_restart_bench.sh [build dir] [nodes] [objects] [-- options of node_restart_bench.py]
#   build dir  the CMake build tree holding out/rk2 and test/rk2 (default: build/ beside bench/)
#   nodes      nodes seeded (default 1000)
#   objects    status objects per node (default 100)
# Options: --runs R (starts timed, default 3), --no-bisect (skip the heap-limit search),
# --no-heap (do not read the heap in use with gdb).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
name=node_restart_bench
source "$here/lib/node_env.sh"
nodes=${2:-1000}
objects=${3:-100}
shift $(($# < 3 ? $# : 3))
[ "${1:-}" = "--" ] && shift
[[ $nodes =~ ^[1-9][0-9]*$ && $objects =~ ^[1-9][0-9]*$ ]] || die "nodes and objects are positive numbers"

work=$(mktemp -d "${TMPDIR:-/tmp}/rk2_node_restart_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$python" "$here/node_restart_bench.py" "$agent" "$exe" "$driver" "$work" --nodes "$nodes" --objects "$objects" "$@"
