#!/usr/bin/env bash
# Benchmarks the picture service on several hosts behind HAProxy against one server direct, on
# loopback (called by `tools/bench.sh --hosts N`).
#
#   tools/bench-hosts.sh [--hosts N] [--rounds N] [--seconds S] [--timeout S] [--only PATTERN]
#                        [--out FILE]
#
# Builds the tools (Release, in build-bench/), makes the folder of tools/bench.sh (997 small
# pictures and one of 20 KB) plus picserver-health.txt for HAProxy's check, one copy per server,
# and starts bench_server for each of the N hosts (default 2; host i pinned to CPU i-1, modulo the
# CPUs) and once more for the server asked directly (pinned to CPU 0).  HAProxy runs in the
# foreground with the configuration of packaging/haproxy/picserver.cfg: its defaults and its
# picture frontend and backend as they are, in front of the N hosts, and the same pair once more
# in front of host 1 alone (what HAProxy itself costs); only the global section (run as the
# caller, no chroot, no stats socket, no log, a maxconn the descriptor limit allows), the listen
# addresses and the servers change.  build-bench/tools/loadgen, HAProxy and this script share the
# CPUs unpinned.  The workloads (LST, the gallery of 1-4 KB pictures, the 20 KB picture, at 1, 64
# and 256 clients) run against the three set-ups, interleaved over --rounds.  Prints the medians
# per workload and set-up, HAProxy's CPU time per request, and the hosts HAProxy took out of its
# pool during a run, and writes the table to FILE (default: bench-results.md).
#   --timeout  how long a client waits for a whole reply before it gives up (default 10 s)
#   --only     runs only the workloads whose label ("LST c=64", "PIC 20 KB c=256", ...) matches
#              PATTERN, a bash extended regular expression
# Ports on 127.0.0.1: BENCH_DIRECT_PORT (the server asked directly, default 15060),
# BENCH_HAPROXY_PORT (HAProxy in front of all hosts, default 15061), BENCH_HAPROXY_ONE_PORT
# (HAProxy in front of host 1, default BENCH_HAPROXY_PORT + 1), BENCH_HOSTS_PORT (host 1; host i
# on BENCH_HOSTS_PORT + i - 1; default 15070).
set -euo pipefail
cd "$(dirname "$0")/.."
bench_name="bench-hosts"
source tools/bench-common.sh

hosts=2
rounds=3
seconds=4
timeout=10
out="bench-results.md"
only=""
usage="usage: tools/bench.sh --hosts N [--rounds N] [--seconds S] [--timeout S] [--only PATTERN] [--out FILE]"
while [ $# -gt 0 ]; do
  case "$1" in
  --hosts) hosts="$2"; shift 2 ;;
  --rounds) rounds="$2"; shift 2 ;;
  --seconds) seconds="$2"; shift 2 ;;
  --timeout) timeout="$2"; shift 2 ;;
  --out) out="$2"; shift 2 ;;
  --only) only="$2"; shift 2 ;;
  *) echo "$usage" >&2; exit 2 ;;
  esac
done
if ! [[ "$hosts" =~ ^[0-9]+$ ]] || [ "$hosts" -lt 2 ]; then
  echo "bench-hosts: --hosts is a number of 2 or more" >&2
  exit 2
fi
direct_port="${BENCH_DIRECT_PORT:-15060}"
haproxy_port="${BENCH_HAPROXY_PORT:-15061}"
haproxy_one_port="${BENCH_HAPROXY_ONE_PORT:-$((haproxy_port + 1))}"
hosts_port="${BENCH_HOSTS_PORT:-15070}"
cpus=$(nproc)
example=packaging/haproxy/picserver.cfg

# --- workloads --------------------------------------------------------------------------------
# name | request | picture | clients
workloads=()
for kind in "LST|lst|" "Gallery 1-4 KB|gallery|" "PIC 20 KB|pic|test_20k.jpg"; do
  for clients in 1 64 256; do
    label="${kind%%|*} c=$clients"
    if [ -z "$only" ] || [[ "$label" =~ $only ]]; then workloads+=("$kind|$clients"); fi
  done
done
if [ ${#workloads[@]} -eq 0 ]; then
  echo "bench-hosts: no workload matches --only $only" >&2
  exit 2
fi
setups=(direct one all)
setup_label() {
  case "$1" in
  direct) echo "1 server direct" ;;
  one) echo "1 server behind HAProxy" ;;
  all) echo "$hosts servers behind HAProxy" ;;
  esac
}

# --- tools ------------------------------------------------------------------------------------
if ! command -v haproxy >/dev/null 2>&1 && [ ! -x /usr/sbin/haproxy ]; then
  bench_install haproxy
fi
haproxy_bin="$(command -v haproxy || echo /usr/sbin/haproxy)"
bench_build loadgen bench_server >/dev/null

# --- pictures: one folder per server ----------------------------------------------------------
work="$(mktemp -d /tmp/picserver-bench-hosts.XXXXXX)"
direct_pid=""
host_pids=()
haproxy_pid=""
cleanup() {
  bench_stop "$haproxy_pid"
  bench_stop "$direct_pid"
  for pid in "${host_pids[@]}"; do bench_stop "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/Images"
bench_small_pictures "$work/Images" "$work/random"
head -c 20480 /dev/urandom >"$work/Images/test_20k.jpg"
echo ok >"$work/Images/picserver-health.txt" # what HAProxy's check asks for
(cd "$work/Images" && stat -c '%n %s' photo_*.jpg) >"$work/gallery.txt"
for i in $(seq 1 "$hosts"); do cp -r "$work/Images" "$work/host$i"; done
mv "$work/Images" "$work/direct"

# --- servers ----------------------------------------------------------------------------------
taskset -c 0 build-bench/tools/bench_server "$direct_port" "$work/direct" 2>"$work/direct.log" &
direct_pid=$!
host_list=""
for i in $(seq 1 "$hosts"); do
  taskset -c $(((i - 1) % cpus)) build-bench/tools/bench_server "$((hosts_port + i - 1))" \
    "$work/host$i" 2>"$work/host$i.log" &
  host_pids+=($!)
  host_list="$host_list${host_list:+,}$!"
done
bench_wait_port "$direct_port"
for i in $(seq 1 "$hosts"); do bench_wait_port "$((hosts_port + i - 1))"; done

# --- HAProxy ----------------------------------------------------------------------------------
# section NAME: the lines of the example's section NAME ("defaults", "frontend pictures"), without
# its comments and blank lines; ends the script when the example has no such section.
section() {
  local lines
  lines="$(awk -v want="$1" '/^[^[:space:]#]/ { on = ($0 == want); next }
                             on && !/^[[:space:]]*(#|$)/' "$example")"
  if [ -z "$lines" ]; then
    echo "bench-hosts: $example has no section \"$1\"" >&2
    exit 1
  fi
  echo "$lines"
}
# pool SUFFIX PORT FIRST LAST: the example's picture frontend and backend, listening on PORT, in
# front of hosts FIRST to LAST; SUFFIX is added to both names.
pool() {
  local suffix="$1" port="$2" i
  echo "frontend pictures$suffix"
  section "frontend pictures" | sed -E "s/^([[:space:]]*)bind .*/\1bind 127.0.0.1:$port/
                                       s/(default_backend picserverd)$/\1$suffix/"
  echo "backend picserverd$suffix"
  section "backend picserverd" | grep -Ev '^[[:space:]]*server '
  for i in $(seq "$3" "$4"); do
    echo "    server host$i 127.0.0.1:$((hosts_port + i - 1)) check"
  done
}
# Two descriptors per connection, and some to spare for the listeners and checks; at most the
# example's own.
maxconn=20000
if [ "$(ulimit -Hn)" != unlimited ] && [ $((($(ulimit -Hn) - 200) / 2)) -lt "$maxconn" ]; then
  maxconn=$((($(ulimit -Hn) - 200) / 2))
fi
{
  echo "global"
  echo "    maxconn $maxconn"
  echo "defaults"
  section defaults
  pool "" "$haproxy_port" 1 "$hosts"
  pool "_host1" "$haproxy_one_port" 1 1
} >"$work/haproxy.cfg"
if [ "$(grep -c '^[[:space:]]*bind ' "$work/haproxy.cfg")" != 2 ] ||
  [ "$(grep -c '^[[:space:]]*bind 127\.0\.0\.1:' "$work/haproxy.cfg")" != 2 ]; then
  echo "bench-hosts: the picture frontend of $example has no single bind line to replace" >&2
  exit 1
fi
if ! "$haproxy_bin" -c -f "$work/haproxy.cfg" >"$work/haproxy-check.log" 2>&1; then
  echo "bench-hosts: HAProxy refuses the configuration made from $example:" >&2
  cat -n "$work/haproxy.cfg" "$work/haproxy-check.log" >&2
  exit 1
fi
"$haproxy_bin" -db -f "$work/haproxy.cfg" 2>"$work/haproxy.log" &
haproxy_pid=$!
bench_wait_port "$haproxy_port"
bench_wait_port "$haproxy_one_port"
sleep 3 # the checks' first rounds: a host that fails them is out of the pool by now
if grep -q "is DOWN" "$work/haproxy.log"; then
  echo "bench-hosts: HAProxy took hosts out of its pool before the run:" >&2
  cat "$work/haproxy.log" >&2
  exit 1
fi

# --- runs -------------------------------------------------------------------------------------
raw="$work/raw.txt"
: >"$raw"
run_one() { # setup workload-index round
  local setup="$1" idx="$2" round="$3" name request file clients args line downs
  IFS='|' read -r name request file clients <<<"${workloads[$idx]}"
  args=(--request "$request" --concurrency "$clients" --seconds "$seconds" --timeout "$timeout")
  if [ "$request" = gallery ]; then
    args+=(--names "$work/gallery.txt")
  elif [ -n "$file" ]; then
    args+=(--name "$file" --expect "$(stat -c %s "$work/direct/$file")")
  fi
  case "$setup" in
  direct) args+=(--port "$direct_port" --server-pids "$direct_pid") ;;
  one) args+=(--port "$haproxy_one_port" --server-pids "${host_pids[0]}" --proxy-pids "$haproxy_pid") ;;
  all) args+=(--port "$haproxy_port" --server-pids "$host_list" --proxy-pids "$haproxy_pid") ;;
  esac
  local before
  before=$(grep -c "is DOWN" "$work/haproxy.log" || true)
  line=$(build-bench/tools/loadgen "${args[@]}" || true)
  downs=$(($(grep -c "is DOWN" "$work/haproxy.log" || true) - before))
  echo "$idx $setup $round $line down=$downs" >>"$raw"
  printf '  round %d  %-14s c=%-4s %-24s %s down=%d\n' "$round" "$name" "$clients" \
    "$(setup_label "$setup")" "$line" "$downs"
}

echo "bench-hosts: ${#workloads[@]} workloads x 3 set-ups x $rounds rounds x ${seconds}s, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  for idx in "${!workloads[@]}"; do
    # rotate which set-up goes first, so that none always meets a warmer machine
    first=$(((round + idx) % 3))
    for k in 0 1 2; do run_one "${setups[$(((first + k) % 3))]}" "$idx" "$round"; done
  done
done

# --- summary ----------------------------------------------------------------------------------
value() { # idx setup key -> median over the rounds
  awk -v i="$1" -v s="$2" -v k="$3" '$1 == i && $2 == s {
      for (f = 4; f <= NF; ++f) { split($f, kv, "="); if (kv[1] == k) { sub(/%$/, "", kv[2]); if (kv[2] ~ /^[0-9.]+$/) print kv[2] } } }' "$raw" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
total() { # idx setup key -> sum over the rounds
  awk -v i="$1" -v s="$2" -v k="$3" '$1 == i && $2 == s {
      for (f = 4; f <= NF; ++f) { split($f, kv, "="); if (kv[1] == k) n += kv[2] } } END { print n + 0 }' "$raw"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "-" && b + 0 > 0) printf "%.2f", a / b; else print "-" }'; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-") print "-"; else printf "%.2f / %.2f", a / 1000, b / 1000 }'; }
pct() { [ "$1" = "-" ] && echo "-" || echo "$1%"; }

{
  echo "| workload | clients | set-up | req/s | vs direct | p50 / p99 ms | errors | timeouts | servers CPU µs/req | HAProxy CPU µs/req | HAProxy CPU | client CPU | hosts down |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  for idx in "${!workloads[@]}"; do
    IFS='|' read -r name request file clients <<<"${workloads[$idx]}"
    direct_rps=$(value "$idx" direct rps)
    for setup in "${setups[@]}"; do
      rps=$(value "$idx" "$setup" rps)
      if [ "$setup" = direct ]; then vs="1"; else vs="**$(ratio "$rps" "$direct_rps")**"; fi
      echo "| $name | $clients | $(setup_label "$setup") | $rps | $vs | $(ms "$(value "$idx" "$setup" p50_us)" "$(value "$idx" "$setup" p99_us)") | $(total "$idx" "$setup" errors) | $(total "$idx" "$setup" timeouts) | $(value "$idx" "$setup" server_cpu_us_per_req) | $(value "$idx" "$setup" proxy_cpu_us_per_req) | $(pct "$(value "$idx" "$setup" proxy_cpu)") | $(pct "$(value "$idx" "$setup" client_cpu)") | $(total "$idx" "$setup" down) |"
    done
  done
  echo
  echo "Medians of $rounds rounds of ${seconds}s; errors, timeouts (no whole reply within ${timeout}s) and hosts down (hosts HAProxy took out of its pool during the run) are all rounds together. vs direct: req/s over those of the server asked directly."
  echo "Servers: bench_server, listen backlog 15 (the service's own); the direct one and host 1 on CPU 0, host i on CPU i-1 (of $cpus, wrapping round); each over its own copy of the folder. HAProxy $("$haproxy_bin" -v | awk 'NR == 1 { print $3 }') ($(awk '/^Threads:/ { print $2 }' "/proc/$haproxy_pid/status") threads, maxconn $maxconn, no log) and loadgen unpinned."
  echo "CPU µs/req: utime + stime of /proc/PID/stat (all threads) over the measured ${seconds}s, divided by the requests that ended within them; servers: all the servers of the set-up together. HAProxy CPU and client CPU: % of one core."
  echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (the machine may be shared)."
  echo "Machine: $cpus x $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), kernel $(uname -r)."
} | tee "$out"
# HAProxy's messages besides its start-up notices and the log formats it ignores without a log
messages="$(grep -v -e '^\[NOTICE\]' -e 'log format ignored' "$work/haproxy.log" || true)"
if [ -n "$messages" ]; then
  echo "bench-hosts: HAProxy's messages:" >&2
  echo "$messages" >&2
fi
