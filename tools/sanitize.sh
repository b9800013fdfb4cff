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
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp"
# (No test reaches this machine's own Avahi daemon: see tools/test.sh.)
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/picserver-tests
ctest --test-dir "$dir" --output-on-failure -j2
