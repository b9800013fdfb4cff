#!/usr/bin/env bash
# Sets up, builds and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-debian.sh
cmake -S . -B build -G Ninja
cmake --build build
mkdir -p build/app/headless/Images
exec build/app/headless/picserverd
