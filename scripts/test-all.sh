#!/usr/bin/env bash
# Builds everything and runs every test: unit tests on the fake platform and
# integration tests of the real library against the simulator, each in a
# private IPC and mount namespace.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
