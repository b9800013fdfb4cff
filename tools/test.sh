#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-debian.sh
cmake -S . -B build -G Ninja
cmake --build build
# No test announces on this machine's network or looks it up: the system D-Bus, through which
# programs reach the Avahi daemon, is out of their reach (the discovery tests make hosts of their
# own in network namespaces, with buses and daemons of their own).
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/picserver-tests
ctest --test-dir build --output-on-failure -j2
