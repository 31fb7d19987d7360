#!/usr/bin/env bash
# demo.sh: installs the Debian packages, builds the packaged agent and starts the console agent
# in a fresh temporary installation directory. That directory gets the recording bin/shutdown.sh
# (and the stand-in sudo first on PATH) of tests/integration/standin/, so that nothing the agent
# does can shut the machine down.
# A simulated XCP UPS (tools/xcp_ups_sim.py) and a simulated HID UPS speaking SHUT
# (tools/shut_ups_sim.py) run on pseudo-terminals, and the installation's configuration points
# the local scan at them (scan.serialPorts): within seconds the console shows both UPSs found,
# identified and supervised. Their shared state file makes them lose mains power and come back
# (see the README).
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
# The simulated UPSs, stopped with the demo.
mkdir -p "$dir/ups" "$dir/configs"
/usr/bin/python3 tools/xcp_ups_sim.py "$dir/ups" &
sim=$!
/usr/bin/python3 tools/shut_ups_sim.py "$dir/ups" &
shut=$!
trap 'kill $sim $shut 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -e "$dir/ups/ttyXCP0" ] && [ -e "$dir/ups/ttySHUT0" ] && break; sleep 0.1; done
echo "cfg = {scan: {serialPorts: [\"$dir/ups/ttyXCP0\", \"$dir/ups/ttySHUT0\"], serialRange: \"\", usbScan: false," \
  "udpScan: false}};" > "$dir/configs/config.js"
# The console traces of discovery (Scan) besides the default ones.
echo "debug = {verbose: {NodeManager: 1, ShutdownManager: 1, XMLProxy: 1, Scan: 1}};" > "$dir/configs/debug.js"
echo "Installation directory: $dir (shutdown requests are recorded in $dir/shutdown.record)"
echo "Simulated UPSs on $dir/ups/ttyXCP0 (XCP) and $dir/ups/ttySHUT0 (SHUT);" \
  "their state: $dir/ups/ups_state.json (see the README)"
[ $# -gt 0 ] || set -- -start -debug
cd "$dir" && ./rk2 "$@"
