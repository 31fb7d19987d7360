#!/usr/bin/env bash
# test.sh: installs the Debian packages, builds everything and runs every test (CTest:
# unit tests, script tests inside the packaged host, integration tests of the executable),
# then builds the host with AddressSanitizer and UndefinedBehaviorSanitizer and runs the
# thread, signal, command, module, task scheduler and node manager tests (label "sanitize",
# from the label table in tests/CMakeLists.txt) there.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2
(cd build && ctest --output-on-failure -j2)
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DRK2_SANITIZE=ON
cmake --build build-asan -j2
(cd build-asan && ctest --output-on-failure -j2 -L sanitize)
