#!/usr/bin/env bash
# demo.sh: installs the Debian packages, builds the packaged agent and starts it in a fresh
# temporary installation directory. Extra arguments go to rk2 (default: -version).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2
dir=$(mktemp -d /tmp/powerkeep-demo.XXXXXX)
cp build/out/rk2 "$dir/rk2"
echo "Installation directory: $dir"
[ $# -gt 0 ] || set -- -version
cd "$dir" && exec ./rk2 "$@"
