#!/usr/bin/env bash
# Sets up, builds and starts the program: its window when there is a display, else the headless
# picserverd (tools/start.sh chooses).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-debian.sh
cmake -S . -B build -G Ninja
cmake --build build
exec bash tools/start.sh build
