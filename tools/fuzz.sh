#!/usr/bin/env bash
# Builds the fuzz targets with clang++ (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a bounded time, starting from the seeds in tests/fuzz/corpus/<target>.
#   tools/fuzz.sh [seconds per target, default 60]
# New inputs go to build-fuzz/corpus/<target>; a crash leaves its input in build-fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DPICSERVER_FUZZ=ON -DPICSERVER_SERVICE_ONLY=ON -DBUILD_TESTING=OFF
cmake --build "$dir" -j2 --target line_reader_fuzz request_handler_fuzz name_encoding_fuzz \
  thumbnail_fuzz proxy_header_fuzz
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$dir/findings"
# The targets run side by side, each for the given time; their logs follow when all have ended.
# target, longest input: the line reader's inputs expand past the line limit through runs.
# A picture needs more: a header that claims a huge picture is small, its scans a few KB.  A PROXY
# header reaches its bound (4 KiB) and a little past it.
pids=()
targets=()
for spec in line_reader:1024 request_handler:1024 name_encoding:512 thumbnail:16384 \
  proxy_header:4200; do
  target="${spec%%:*}"
  maxlen="${spec##*:}"
  corpus="$dir/corpus/$target"
  mkdir -p "$corpus"
  cp tests/fuzz/corpus/"$target"/* "$corpus"/ # the fuzzer writes into its corpus: never the seeds
  "$dir/tests/fuzz/${target}_fuzz" "$corpus" \
    -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/findings/${target}-" -print_final_stats=1 >"$dir/$target.log" 2>&1 &
  pids+=("$!")
  targets+=("$target")
done
failed=0
for i in "${!pids[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  echo "== fuzzing ${targets[$i]} for ${seconds}s: exit $status"
  if [ "$status" -ne 0 ]; then
    cat "$dir/${targets[$i]}.log"
    failed=1
  else
    tail -n 12 "$dir/${targets[$i]}.log"
  fi
done
exit "$failed"
