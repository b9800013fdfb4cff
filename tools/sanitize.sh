#!/usr/bin/env bash
# Builds the Qt-free part (the service, its programs, the service and client tests) with
# sanitizers and runs the tests.
#   tools/sanitize.sh address,undefined | thread
set -euo pipefail
cd "$(dirname "$0")/.."
kind="$1"
dir="build-${kind//,/-}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPICSERVER_SERVICE_ONLY=ON \
  -DPICSERVER_SANITIZE="$kind"
cmake --build "$dir"
source tools/test-env.sh
ctest --test-dir "$dir" --output-on-failure -j2
