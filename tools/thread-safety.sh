#!/usr/bin/env bash
# Builds everything that is Qt-free (the service, its programs, the tools and the tests) with
# clang++ and its thread-safety analysis: an access to a guarded field without its mutex, or a
# call without a mutex the callee requires, fails the build like any other warning.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="build-thread-safety"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DPICSERVER_SERVICE_ONLY=ON -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror"
cmake --build "$dir" "$@"
