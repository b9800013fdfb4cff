#!/usr/bin/env bash
# Sets up, builds and opens the program's window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-debian.sh
cmake -S . -B build -G Ninja
cmake --build build
exec build/app/window/picserver
