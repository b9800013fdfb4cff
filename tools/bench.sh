#!/usr/bin/env bash
# Benchmarks the picture service side by side with nginx on loopback.
#
#   tools/bench.sh [--rounds N] [--seconds S] [--timeout S] [--drop] [--memory MIB] [--only PATTERN]
#                  [--out FILE]
#
# Builds the tools (Release, in build-bench/), makes a folder of 1200 pictures in a temporary
# folder (997 small ones, test pictures of 20 KB, 5 MB and 50 MB, and 200 different pictures of
# 4 to 6 MB for clients that stop reading), starts the service
# (build-bench/tools/bench_server) twice, with its own listen backlog (15) and with a backlog of
# 4096, and nginx (2 workers, sendfile, autoindex, no access log, its default backlog of 511) on
# loopback ports over that folder, and measures them with build-bench/tools/loadgen, the
# workloads interleaved over several rounds.  Prints the medians per workload, the ratio
# ours/nginx, the timeouts of all rounds, the servers' CPU time per request and their peak
# resident memory above their idle size, and writes the table to FILE (default:
# bench-results.md).
#   --timeout  how long a client waits for a whole reply before it gives up (default 10 s); a
#              round takes at most this much longer than --seconds
#   --drop     the clients let the kernel drop the picture bytes (recv with MSG_TRUNC)
#   --memory   the service's memory for picture bytes in MiB (as picserverd --memory; default:
#              the service's own, 64)
#   --only     runs only the workloads whose label ("PIC 20 KB c=64", "Gallery 1-4 KB c=64,
#              backlog 4096", ...) matches PATTERN, a bash extended regular expression (a plain
#              piece of the label does)
# Ports: BENCH_PORT (service, default 15050), BENCH_NGINX_PORT (default 15051) and
# BENCH_BACKLOG_PORT (the service with a backlog of 4096, default BENCH_PORT + 2).
# BENCH_SERVER: another build of bench_server to measure (default build-bench/tools/bench_server),
# e.g. one of an older commit, for a before/after comparison against the same nginx.
#
#   tools/bench.sh --hosts N [--rounds N] [--seconds S] [--timeout S] [--only PATTERN] [--out FILE]
#
# measures N servers behind HAProxy against one server direct instead of the comparison with
# nginx: tools/bench-hosts.sh, which tells the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
for arg in "$@"; do
  if [ "$arg" = --hosts ]; then exec tools/bench-hosts.sh "$@"; fi
done
source tools/bench-common.sh

rounds=3
seconds=4
timeout=10
drop=""
memory="" # the service's own (64 MiB); given: passed on to bench_server
out="bench-results.md"
only=""
usage="usage: tools/bench.sh [--rounds N] [--seconds S] [--timeout S] [--drop] [--memory MIB] [--only PATTERN] [--out FILE]
       tools/bench.sh --hosts N [--rounds N] [--seconds S] [--timeout S] [--only PATTERN] [--out FILE]"
while [ $# -gt 0 ]; do
  case "$1" in
  --rounds) rounds="$2"; shift 2 ;;
  --seconds) seconds="$2"; shift 2 ;;
  --timeout) timeout="$2"; shift 2 ;;
  --drop) drop="--drop"; shift ;;
  --memory) memory="$2"; shift 2 ;;
  --out) out="$2"; shift 2 ;;
  --only) only="$2"; shift 2 ;;
  *) echo "$usage" >&2; exit 2 ;;
  esac
done
if [ -n "$only" ]; then
  rc=0
  [[ "" =~ $only ]] || rc=$?
  if [ "$rc" -eq 2 ]; then
    echo "bench: --only: not a regular expression: $only" >&2
    exit 2
  fi
fi
port="${BENCH_PORT:-15050}"
nginx_port="${BENCH_NGINX_PORT:-15051}"
backlog=4096 # the raised backlog of the second service
backlog_port="${BENCH_BACKLOG_PORT:-$((port + 2))}"

# --- workloads --------------------------------------------------------------------------------
# name | request | picture | concurrency | backlog; ratio by requests/s (LST, 20 KB, gallery) or
# MB/s (5 MB, 50 MB, stalled).  The gallery: each request asks for the next of the 997 small
# pictures, every client thread walking the names from its own starting place.  Stalled: 200
# connections at once from 20 addresses (127.0.0.2 to 127.0.0.21), each asking for a different
# one of 200 pictures of 4 to 6 MB and reading nothing for 3 s, then reading it to the end: the
# servers' peak memory above idle is the figure.  Backlog: empty for the service's own (15), or
# $backlog for the second service; nginx is the same in every row.
workloads=(
  "LST|lst||8|"
  "PIC 20 KB|pic|test_20k.jpg|1|"
  "PIC 20 KB|pic|test_20k.jpg|8|"
  "PIC 20 KB|pic|test_20k.jpg|64|"
  "PIC 20 KB|pic|test_20k.jpg|64|$backlog"
  "Gallery 1-4 KB|gallery||8|"
  "Gallery 1-4 KB|gallery||64|"
  "Gallery 1-4 KB|gallery||64|$backlog"
  "PIC 5 MB|pic|test_5m.jpg|1|"
  "PIC 5 MB|pic|test_5m.jpg|8|"
  "PIC 50 MB|pic|test_50m.jpg|1|"
  "PIC 50 MB|pic|test_50m.jpg|64|"
  "Stalled 4-6 MB, 20 addresses|stalled||200|$backlog"
)
conc_label() { # workload-index -> "64" or "64, backlog 4096"
  local name request file conc wbacklog
  IFS='|' read -r name request file conc wbacklog <<<"${workloads[$1]}"
  echo "$conc${wbacklog:+, backlog $wbacklog}"
}
selected=()
for idx in "${!workloads[@]}"; do
  label="${workloads[$idx]%%|*} c=$(conc_label "$idx")"
  if [ -z "$only" ] || [[ "$label" =~ $only ]]; then selected+=("$idx"); fi
done
if [ ${#selected[@]} -eq 0 ]; then
  echo "bench: no workload matches --only $only" >&2
  exit 2
fi

# --- tools -----------------------------------------------------------------------------------
bench_need_nginx
bench_build loadgen bench_server >/dev/null

# --- pictures ---------------------------------------------------------------------------------
work="$(mktemp -d /tmp/picserver-bench.XXXXXX)"
images="$work/Images"
mkdir -p "$images"
chmod 755 "$work" # the nginx workers run as an unprivileged user
ours_pid=""
ours_backlog_pid=""
nginx_pid=""
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null
  [ -n "$ours_backlog_pid" ] && kill "$ours_backlog_pid" 2>/dev/null && wait "$ours_backlog_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

bench_small_pictures "$images" "$work/random"
head -c 20480 /dev/urandom >"$images/test_20k.jpg"
head -c $((5 * 1024 * 1024)) /dev/urandom >"$images/test_5m.jpg"
head -c $((50 * 1024 * 1024)) /dev/urandom >"$images/test_50m.jpg"
# The gallery: the small pictures with their sizes, in name order.
(cd "$images" && stat -c '%n %s' photo_*.jpg) >"$work/gallery.txt"
# The stalled clients' pictures: 200 of 4 to 6 MiB, each with a start of its own.
stalled_selected=""
for idx in "${selected[@]}"; do
  [[ "${workloads[$idx]}" == *"|stalled|"* ]] && stalled_selected=yes
done
if [ -n "$stalled_selected" ]; then
  head -c $((6 * 1024 * 1024)) /dev/urandom >"$work/random"
  for i in $(seq 1 200); do
    { printf 'picture %04d ' "$i"; head -c $((4 * 1024 * 1024 + i * 10240)) "$work/random"; } \
      >"$images/$(printf 'stalled_%04d.jpg' "$i")"
  done
  rm "$work/random"
  (cd "$images" && stat -c '%n %s' stalled_*.jpg) >"$work/stalled.txt"
fi

# --- servers ----------------------------------------------------------------------------------
# MEMORY follows BACKLOG on bench_server's command line; without --memory neither is given, so that
# a bench_server older than its MEMORY argument runs too.
"${BENCH_SERVER:-build-bench/tools/bench_server}" "$port" "$images" ${memory:+15 "$memory"} 2>"$work/ours.log" &
ours_pid=$!

bench_nginx_start "$work/nginx" 2 1024 <<EOF
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $images;
    autoindex on;
  }
EOF

bench_wait_port "$port"
bench_wait_port "$nginx_port"
nginx_pids="$nginx_pid"
for child in $(ps -o pid= --ppid "$nginx_pid"); do nginx_pids="$nginx_pids,$child"; done

for idx in "${selected[@]}"; do
  if [[ "${workloads[$idx]}" == *"|$backlog" ]] && [ -z "$ours_backlog_pid" ]; then
    # the second service, with the raised backlog (a bench_server older than its BACKLOG argument
    # does not start: leave those rows out with --only)
    "${BENCH_SERVER:-build-bench/tools/bench_server}" "$backlog_port" "$images" "$backlog" ${memory:+"$memory"} 2>"$work/ours-backlog.log" &
    ours_backlog_pid=$!
    bench_wait_port "$backlog_port"
  fi
done

# --- runs -------------------------------------------------------------------------------------
raw="$work/raw.txt"
: >"$raw"
rss_kib() { awk '/^VmRSS:/ {s += $2} END {print s + 0}' $(for p in ${1//,/ }; do echo "/proc/$p/status"; done); }
field() { # line key -> value
  awk -v k="$2" '{ for (f = 1; f <= NF; ++f) { split($f, kv, "="); if (kv[1] == k) print kv[2] } }' <<<"$1"
}

last_line=""
run_one() { # server workload-index round; leaves loadgen's line in last_line
  local server="$1" idx="$2" round="$3" name request file conc wbacklog expect args
  IFS='|' read -r name request file conc wbacklog <<<"${workloads[$idx]}"
  args=(--request "$request" --concurrency "$conc" --seconds "$seconds" --timeout "$timeout" $drop)
  if [ "$request" = gallery ]; then
    args+=(--names "$work/gallery.txt")
  elif [ "$request" = stalled ]; then
    args+=(--names "$work/stalled.txt" --sources 20 --hold 3)
  elif [ -n "$file" ]; then
    expect=$(stat -c %s "$images/$file")
    args+=(--name "$file" --expect "$expect")
  fi
  if [ "$server" = ours ] && [ -n "$wbacklog" ]; then
    args+=(--port "$backlog_port" --server-pids "$ours_backlog_pid")
  elif [ "$server" = ours ]; then
    args+=(--port "$port" --server-pids "$ours_pid")
  else
    args+=(--http --port "$nginx_port" --server-pids "$nginx_pids")
  fi
  local line
  line=$(build-bench/tools/loadgen "${args[@]}" || true)
  echo "$idx $server $round $line" >>"$raw"
  printf '  round %d  %-14s c=%-16s %-5s %s\n' "$round" "$name" "$(conc_label "$idx")" "$server" "$line"
  last_line="$line"
}

echo "bench: ${#selected[@]} workloads x 2 servers x $rounds rounds x ${seconds}s ${drop:+(drop)}, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  for idx in "${selected[@]}"; do
    # alternate which server goes first, so that neither always meets a warmer machine
    if [ $(((round + idx) % 2)) -eq 0 ]; then order="ours nginx"; else order="nginx ours"; fi
    for server in $order; do
      if [[ "${workloads[$idx]}" == *"|test_50m.jpg|"* ]]; then # the 50 MB burst: memory before (loadgen's), and after 5 s idle
        pids=$ours_pid
        [ "$server" = nginx ] && pids=$nginx_pids
        run_one "$server" "$idx" "$round"
        sleep 5
        echo "$server $round $(conc_label "$idx") $(field "$last_line" server_rss_before_kib) $(field "$last_line" server_peak_kib) $(rss_kib "$pids")" >>"$work/idle.txt"
      else
        run_one "$server" "$idx" "$round"
      fi
    done
  done
done

# --- summary ----------------------------------------------------------------------------------
value() { # idx server key -> median over the rounds
  awk -v i="$1" -v s="$2" -v k="$3" '$1 == i && $2 == s {
      for (f = 4; f <= NF; ++f) { split($f, kv, "="); if (kv[1] == k) { sub(/%$/, "", kv[2]); if (kv[2] ~ /^[0-9.]+$/) print kv[2] } } }' "$raw" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
total() { # idx server key -> sum over the rounds
  awk -v i="$1" -v s="$2" -v k="$3" '$1 == i && $2 == s {
      for (f = 4; f <= NF; ++f) { split($f, kv, "="); if (kv[1] == k) n += kv[2] } } END { print n + 0 }' "$raw"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "-" && b + 0 > 0) printf "%.2f", a / b; else print "-" }'; }
ms() { awk -v a="$1" -v b="$2" -v c="$3" 'BEGIN { printf "%.2f/%.2f/%.0f", a / 1000, b / 1000, c / 1000 }'; }
mib() { awk -v a="$1" 'BEGIN { if (a == "-") print "-"; else printf "%.1f", a / 1024 }'; }

{
  echo "| workload | conc | ours req/s | nginx req/s | ours MB/s | nginx MB/s | ratio | ours p50/p99/max ms | nginx p50/p99/max ms | timeouts ours/nginx | ours CPU | nginx CPU | client CPU | ours peak MiB | nginx peak MiB | CPU µs/req ours/nginx | CPU/req ratio | peak above idle MiB ours/nginx |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  for idx in "${selected[@]}"; do
    IFS='|' read -r name request file conc wbacklog <<<"${workloads[$idx]}"
    orps=$(value "$idx" ours rps); nrps=$(value "$idx" nginx rps)
    omb=$(value "$idx" ours mbps); nmb=$(value "$idx" nginx mbps)
    if { [ "$request" = pic ] && [ "$file" != test_20k.jpg ]; } || [ "$request" = stalled ]; then r=$(ratio "$omb" "$nmb"); else r=$(ratio "$orps" "$nrps"); fi
    ocpu=$(value "$idx" ours server_cpu_us_per_req); ncpu=$(value "$idx" nginx server_cpu_us_per_req)
    echo "| $name | $(conc_label "$idx") | $orps | $nrps | $omb | $nmb | **$r** | $(ms "$(value "$idx" ours p50_us)" "$(value "$idx" ours p99_us)" "$(value "$idx" ours max_us)") | $(ms "$(value "$idx" nginx p50_us)" "$(value "$idx" nginx p99_us)" "$(value "$idx" nginx max_us)") | $(total "$idx" ours timeouts)/$(total "$idx" nginx timeouts) | $(value "$idx" ours server_cpu)% | $(value "$idx" nginx server_cpu)% | $(value "$idx" ours client_cpu)%/$(value "$idx" nginx client_cpu)% | $(mib "$(value "$idx" ours server_peak_kib)") | $(mib "$(value "$idx" nginx server_peak_kib)") | $ocpu/$ncpu | $(ratio "$ocpu" "$ncpu") | $(mib "$(value "$idx" ours server_peak_above_idle_kib)")/$(mib "$(value "$idx" nginx server_peak_above_idle_kib)") |"
  done
  echo
  if [ -s "$work/idle.txt" ]; then
    echo "Resident memory around the 50 MB bursts (MiB: before -> peak -> 5 s after its end), per round:"
    awk '{ conc = $3; for (f = 4; f <= NF - 3; ++f) conc = conc " " $f
           printf "  %-5s c=%s round %s: %.1f -> %.1f -> %.1f\n", $1, conc, $2, $(NF - 2) / 1024, $(NF - 1) / 1024, $NF / 1024 }' "$work/idle.txt"
    echo
  fi
  budget="${memory:-64}"
  targets=""
  for idx in "${selected[@]}"; do
    IFS='|' read -r name request file conc wbacklog <<<"${workloads[$idx]}"
    if [ "$request" = pic ] && [ "$conc" = 1 ] && [ "$file" != test_20k.jpg ]; then
      r=$(ratio "$(value "$idx" ours mbps)" "$(value "$idx" nginx mbps)")
      targets="$targets
- $name c=1: ratio $r of nginx's MB/s, target ≥ 1.0: $(awk -v r="$r" 'BEGIN { print (r != "-" && r >= 1.0) ? "met" : "missed" }')"
    elif [ "$request" = stalled ]; then
      peak=$(mib "$(value "$idx" ours server_peak_above_idle_kib)")
      bound=$(awk -v b="$budget" -v c="$conc" 'BEGIN { printf "%.1f", b + c * 0.25 }')
      targets="$targets
- $name c=$conc: ours $peak MiB above idle at the peak (nginx $(mib "$(value "$idx" nginx server_peak_above_idle_kib)")), target ≤ the memory for picture bytes ($budget MiB) + 0.25 MiB for each connection = $bound MiB: $(awk -v p="$peak" -v b="$bound" 'BEGIN { print (p != "-" && p <= b) ? "met" : "missed" }')"
    fi
  done
  [ -n "$targets" ] && echo "Targets:$targets" && echo
  echo "Ratio: ours/nginx in requests/s (LST, 20 KB, gallery) or MB/s (5 MB, 50 MB, stalled); medians of $rounds rounds of ${seconds}s (stalled: one burst each round)${drop:+, clients drop the bytes in the kernel}."
  echo "Memory for picture bytes: ${memory:-64} MiB${memory:+ (--memory)}."
  echo "Timeouts: requests without a whole reply within ${timeout}s, all rounds together; other failed requests: ours $(for i in "${selected[@]}"; do total "$i" ours errors; done | awk '{ n += $1 } END { print n + 0 }'), nginx $(for i in "${selected[@]}"; do total "$i" nginx errors; done | awk '{ n += $1 } END { print n + 0 }')."
  echo "CPU: % of one core over the measured ${seconds}s (the machine has $(nproc)); client CPU as ours/nginx runs. CPU µs/req: the server processes' CPU time (utime + stime of /proc/PID/stat, all threads; nginx: master and workers together) over the measured ${seconds}s, divided by the requests that ended within them; CPU/req ratio ours/nginx (below 1: ours spends less)."
  echo "Memory: peak MiB is the servers' peak resident size during the run (VmHWM, reset before it; nginx: master and workers summed); peak above idle is that peak minus the resident size just before the run."
  echo "Listen backlog: ours 15 (the service's own) except in the rows marked \"backlog $backlog\" (a second bench_server on port $backlog_port); nginx 511 (its default on Linux) in every row; the kernel caps both at net.core.somaxconn = $(cat /proc/sys/net/core/somaxconn)."
  echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (the machine may be shared)."
  echo "Machine: $(nproc) x $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), kernel $(uname -r), nginx $("$nginx_bin" -v 2>&1 | sed 's/.*\///')."
} | tee "$out"
