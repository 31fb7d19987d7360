#!/usr/bin/env bash
# demo.sh: installs the Debian packages, builds the packaged agent and starts the console agent
# in a fresh temporary installation directory. That directory gets the recording bin/shutdown.sh
# (and the stand-in sudo first on PATH) of tests/integration/standin/, so that nothing the agent
# does can shut the machine down.
# Extra arguments go to rk2 instead of the default "-start -debug"; Ctrl-C stops the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2
dir=$(mktemp -d /tmp/powerkeep-demo.XXXXXX)
cp build/out/rk2 "$dir/rk2"
# The recording bin/shutdown.sh and the stand-in sudo the integration tests install too.
mkdir -p "$dir/bin" "$dir/stand-in"
cp tests/integration/standin/shutdown.sh "$dir/bin/shutdown.sh"
cp tests/integration/standin/sudo "$dir/stand-in/sudo"
chmod 755 "$dir/bin/shutdown.sh" "$dir/stand-in/sudo"
export PATH="$dir/stand-in:$PATH"
echo "Installation directory: $dir (shutdown requests are recorded in $dir/shutdown.record)"
[ $# -gt 0 ] || set -- -start -debug
cd "$dir" && exec ./rk2 "$@"
