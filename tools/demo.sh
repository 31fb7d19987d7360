#!/usr/bin/env bash
# demo.sh: installs the Debian packages, builds the packaged agent and starts the console agent
# in a fresh temporary installation directory. That directory gets a recording bin/shutdown.sh
# (and a stand-in sudo first on PATH) so that nothing the agent does can shut the machine down.
# Extra arguments go to rk2 instead of the default "-start -debug"; Ctrl-C stops the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2
dir=$(mktemp -d /tmp/powerkeep-demo.XXXXXX)
cp build/out/rk2 "$dir/rk2"
mkdir -p "$dir/bin" "$dir/stand-in"
cat >"$dir/bin/shutdown.sh" <<'SCRIPT'
#!/bin/sh
# Recording stand-in for the demo: notes its arguments, shuts nothing down.
echo "$(date '+%Y-%m-%d %H:%M:%S') shutdown.sh $*" >>"$(dirname "$0")/../shutdown.log"
SCRIPT
cat >"$dir/stand-in/sudo" <<'SCRIPT'
#!/bin/sh
# Stand-in sudo for the demo: runs its arguments (options such as -n dropped).
while [ $# -gt 0 ] && [ "${1#-}" != "$1" ]; do shift; done
exec "$@"
SCRIPT
chmod 755 "$dir/bin/shutdown.sh" "$dir/stand-in/sudo"
export PATH="$dir/stand-in:$PATH"
echo "Installation directory: $dir (shutdown requests are recorded in $dir/shutdown.log)"
[ $# -gt 0 ] || set -- -start -debug
cd "$dir" && exec ./rk2 "$@"
