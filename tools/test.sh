#!/usr/bin/env bash
# test.sh: installs the Debian packages, builds everything and runs every test (CTest:
# unit tests, script tests inside the packaged host, integration tests of the executable).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2
cd build
ctest --output-on-failure -j2
