#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-debian.sh
cmake -S . -B build -G Ninja
cmake --build build
source tools/test-env.sh
ctest --test-dir build --output-on-failure -j2
