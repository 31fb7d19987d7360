# node_env.sh: what the node benchmarks' scripts share, sourced by them with `here` (bench/),
# `name` (the script's name for messages) and the build tree as first argument: the packaged
# agent, the script-test executable, the test driver and Python, each checked, and die().
build=$(cd "${1:-$here/../build}" && pwd)
agent=$build/out/rk2
exe=$build/test/rk2
driver=$here/../tests/drivers/test.js
python=$(command -v /usr/bin/python3 || command -v python3)

die() {
  echo "$name: $*" >&2
  exit 1
}
[ -x "$agent" ] || die "no packaged agent at $agent (build the project first)"
[ -x "$exe" ] || die "no script-test executable at $exe (build the project first)"
[ -f "$driver" ] || die "no test driver at $driver"
