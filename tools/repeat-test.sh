#!/usr/bin/env bash
# Runs the tests that match a ctest regular expression again and again while the machine is kept
# busy, to show whether any of them fails by chance.  A test that fails here even once is a
# defect to find and fix, never a run to retry.
#
#   tools/repeat-test.sh [options] REGEX [N]      (N runs, default 20)
#     --build DIR     the build to test (default build; build-address-undefined and build-thread
#                     are what tools/sanitize.sh makes)
#     --jobs J        ctest's parallel jobs in each run (default 2, as the test scripts run them)
#     --no-load       no load beside the tests
#     --minutes M     start no run after M minutes (default 120); each test keeps its own timeout
#
# The load is stress-ng with one CPU worker per core, started by this script and ended by its
# process id when the script ends (stress-ng also ends itself after the time bound).  The output
# of every run is kept in DIR/repeat/run-K.log; the first failed run's output is printed at the
# end, and the exit code is 1 when any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
jobs=2
load=yes
minutes=120
usage() {
  echo "usage: tools/repeat-test.sh [--build DIR] [--jobs J] [--no-load] [--minutes M] REGEX [N]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
  --build) build="${2:?}"; shift 2 ;;
  --jobs) jobs="${2:?}"; shift 2 ;;
  --no-load) load=no; shift ;;
  --minutes) minutes="${2:?}"; shift 2 ;;
  --help | -h) usage ;;
  --*) usage ;;
  *) break ;;
  esac
done
[ $# -ge 1 ] && [ $# -le 2 ] || usage
regex="$1"
runs="${2:-20}"
[[ "$runs" =~ ^[1-9][0-9]*$ && "$jobs" =~ ^[1-9][0-9]*$ && "$minutes" =~ ^[1-9][0-9]*$ ]] || usage
[ -f "$build/CTestTestfile.cmake" ] || { echo "no build in $build: build it first" >&2; exit 2; }

source tools/test-env.sh
listed="$(ctest --test-dir "$build" -N -R "$regex" | sed -n 's/^Total Tests: //p')"
if [ "${listed:-0}" -eq 0 ]; then
  echo "no test in $build matches '$regex'" >&2
  exit 2
fi

logs="$build/repeat"
mkdir -p "$logs"
rm -f "$logs"/run-*.log

stress_pid=""
cleanup() {
  if [ -n "$stress_pid" ] && kill -0 "$stress_pid" 2>/dev/null; then
    kill -TERM "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ "$load" = yes ]; then
  command -v stress-ng >/dev/null || { echo "stress-ng is missing: bash tools/setup-debian.sh" >&2; exit 2; }
  # One busy worker per core, for as long as the runs may take at most, and not a minute longer.
  stress-ng --cpu "$(nproc)" --timeout "$((minutes * 60 + 3600))s" --quiet &
  stress_pid=$!
fi

echo "$listed test(s) matching '$regex' in $build, $runs run(s), load: $load"
failed=0
first_failed=""
done_runs=0
deadline=$((SECONDS + minutes * 60))
for ((k = 1; k <= runs; k++)); do
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "the time bound of $minutes minutes is reached: $((k - 1)) of $runs runs made"
    break
  fi
  log="$logs/run-$k.log"
  started=$SECONDS
  if ctest --test-dir "$build" -R "$regex" -j "$jobs" --output-on-failure >"$log" 2>&1; then
    # A skipped test proves nothing: say so.
    skipped="$(grep -c '\*\*\*Skipped' "$log" || true)"
    note=""
    [ "$skipped" -eq 0 ] || note=", $skipped skipped (see $log)"
    echo "run $k: passed ($((SECONDS - started)) s)$note"
  else
    failed=$((failed + 1))
    [ -n "$first_failed" ] || first_failed="$log"
    echo "run $k: FAILED ($((SECONDS - started)) s): $(grep -E '^\s+[0-9]+ - ' "$log" | sed -E 's/^\s+[0-9]+ - //' | tr '\n' ' ')"
  fi
  done_runs=$k
done

echo "$failed of $done_runs runs failed"
if [ -n "$first_failed" ]; then
  echo "---- the first failed run ($first_failed) ----"
  cat "$first_failed"
  exit 1
fi
