#!/usr/bin/env bash
# install-deps.sh: installs every Debian package the build, the tests and the demo need.
# Used by the README commands and by .ci/run; safe to run again (apt-get skips what is there).
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  duktape-dev zlib1g-dev libssl-dev libexpat1-dev libsqlite3-dev libusb-1.0-0-dev
  libgtest-dev googletest libbenchmark-dev
  libsnmp-dev snmp snmpd snmpsim
  python3 python3-pytest
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
