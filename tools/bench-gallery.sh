#!/usr/bin/env bash
# Benchmarks picgallery side by side with nginx on loopback, over keep-alive connections.
#
#   tools/bench-gallery.sh [--duration SECONDS] [--only REGEX] [--gallery PATH] [-- GALLERY_OPTION...]
#
# Builds bench_server and picgallery (Release, in build-bench/), makes a folder of 1002 pictures
# (the 997 small ones of tools/bench.sh, the project's sample pictures and one of 4 MiB of random
# bytes), serves it with bench_server and puts picgallery in front of it, each on a free loopback
# port.  Fetches the page "/", the thumbnail of sea.jpg (which makes and caches it) and the 4 MiB
# picture from the gallery once and gives nginx (worker_processes auto, keep-alive, no access log)
# those same bytes as static files at the same paths with the same Content-Type.  Then measures
# both with wrk (-t2, or -t1 for one client; --latency; a reply slower than 2 s counts as a
# timeout): the thumbnail and the page at 1, 64 and 1000 clients; both at 64 clients while
# tools/slow_heads.py holds 500 connections from 127.0.0.2 on the server under test, each sending
# its request head one byte every 3 s; and the thumbnail at 64 clients while tools/slow_readers.py
# has 24 slow readers (four from each of 127.0.0.2 to 127.0.0.7) download the 4 MiB picture from
# the server under test at about 16 KB/s each.
# Prints a Markdown table with the targets, the gallery's peak resident memory (VmHWM) and a
# warning when responses at one client seem to wait for a delayed acknowledgement (about 40 ms).
#   --duration  seconds of each wrk run (default 5); a run with slow heads or slow readers takes
#               up to 20 s more
#   --only      runs only the rows whose label ("thumbnail c=64", "page c=64, 500 slow heads",
#               "thumbnail c=64, 24 slow readers", ...) matches REGEX, a bash extended regular
#               expression
#   --gallery   a picgallery binary to measure instead of building build-bench's (e.g. one of an
#               older commit)
#   after --    more options for picgallery
# Installs nginx-light and wrk with apt-get when they are missing.  Every process it starts is
# ended by its PID when it ends (and, should it be killed, a watchdog ends the servers after the
# run's longest possible time).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/bench-common.sh
bench_name=bench-gallery

duration=5
only=""
gallery_bin=""
usage="usage: tools/bench-gallery.sh [--duration SECONDS] [--only REGEX] [--gallery PATH] [-- GALLERY_OPTION...]"
while [ $# -gt 0 ]; do
  case "$1" in
  --duration | --only | --gallery)
    if [ $# -lt 2 ]; then echo "$usage" >&2; exit 2; fi
    case "$1" in
    --duration) duration="$2" ;;
    --only) only="$2" ;;
    --gallery) gallery_bin="$2" ;;
    esac
    shift 2
    ;;
  --) shift; break ;;
  *) echo "$usage" >&2; exit 2 ;;
  esac
done
gallery_args=("$@")
if ! [[ "$duration" =~ ^[1-9][0-9]*$ ]]; then
  echo "$bench_name: --duration: a whole number of seconds above 0: $duration" >&2
  exit 2
fi
if [ -n "$only" ]; then
  rc=0
  [[ "" =~ $only ]] || rc=$?
  if [ "$rc" -eq 2 ]; then
    echo "$bench_name: --only: not a regular expression: $only" >&2
    exit 2
  fi
fi
if [ -n "$gallery_bin" ] && [ ! -x "$gallery_bin" ]; then
  echo "$bench_name: --gallery: not a program: $gallery_bin" >&2
  exit 2
fi

slow=500             # slow-head connections held in the rows that have them
readers_per_source=4 # slow readers from each of the addresses below, in the rows that have them
reader_sources=127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7
readers=$((readers_per_source * 6))
reader_rate=16384    # bytes/s of each slow reader
large=phone_4m.jpg   # the 4 MiB picture that the slow readers download
thumbnail=sea.jpg    # the picture whose thumbnail is measured
wrk_timeout=2        # seconds; wrk counts a reply that takes longer as a timeout
# A client stalls when its connection has received nothing for stall_ms; looked at (with ss) at
# look_ms into each run, shortly before its end: wrk counts no request that never ends.
look_ms=$((duration * 1000 - 500))
stall_ms=$((look_ms - 500))
[ "$stall_ms" -gt $((wrk_timeout * 1000)) ] && stall_ms=$((wrk_timeout * 1000))
[ "$stall_ms" -lt 500 ] && stall_ms=500

# --- workloads --------------------------------------------------------------------------------
# name | path | clients | slow heads | slow readers
workloads=(
  "thumbnail|/thumbnails/$thumbnail|1|0|0"
  "thumbnail|/thumbnails/$thumbnail|64|0|0"
  "thumbnail|/thumbnails/$thumbnail|1000|0|0"
  "page|/|1|0|0"
  "page|/|64|0|0"
  "page|/|1000|0|0"
  "thumbnail|/thumbnails/$thumbnail|64|$slow|0"
  "page|/|64|$slow|0"
  "thumbnail|/thumbnails/$thumbnail|64|0|$readers"
)
label() { # workload-index -> "page c=64, 500 slow heads"
  local name path clients heads slowreaders
  IFS='|' read -r name path clients heads slowreaders <<<"${workloads[$1]}"
  echo "$name c=$clients$([ "$heads" -gt 0 ] && echo ", $heads slow heads")$([ "$slowreaders" -gt 0 ] && echo ", $slowreaders slow readers")"
}
selected=()
for idx in "${!workloads[@]}"; do
  if [ -z "$only" ] || [[ "$(label "$idx")" =~ $only ]]; then selected+=("$idx"); fi
done
if [ ${#selected[@]} -eq 0 ]; then
  echo "$bench_name: no workload matches --only $only" >&2
  exit 2
fi

# --- tools ------------------------------------------------------------------------------------
bench_need_nginx
if ! command -v wrk >/dev/null 2>&1; then
  if [ -n "${CI:-}" ]; then
    echo "$bench_name: wrk is missing, and this script installs nothing under CI" >&2
    exit 1
  fi
  bench_install wrk
fi
for tool in curl python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$bench_name: needs $tool" >&2; exit 1; }
done

work="$(mktemp -d /tmp/picserver-bench-gallery.XXXXXX)"
chmod 755 "$work" # the nginx workers run as an unprivileged user
server_pid=""
gallery_pid=""
nginx_pid=""
wrk_pid=""
holder_pid=""
readers_pid=""
watchdog_pid=""
stop_pid() { # PID [SIGNAL]: ends the process and waits for it, whatever its exit status
  if [ -n "$1" ] && kill "-${2:-TERM}" "$1" 2>/dev/null; then wait "$1" 2>/dev/null || true; fi
}
cleanup() {
  set +e
  stop_pid "$holder_pid"
  stop_pid "$readers_pid"
  stop_pid "$wrk_pid"
  stop_pid "$watchdog_pid"
  stop_pid "$gallery_pid"
  stop_pid "$nginx_pid" QUIT
  stop_pid "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if ! bench_build bench_server >"$work/build.log" 2>&1; then
  tail -n 30 "$work/build.log" >&2
  echo "$bench_name: bench_server does not build in build-bench/" >&2
  exit 1
fi
if [ -z "$gallery_bin" ]; then
  if ! bench_build picgallery >"$work/build.log" 2>&1; then
    tail -n 30 "$work/build.log" >&2
    echo "$bench_name: picgallery does not build in build-bench/; measure a built one with --gallery PATH" >&2
    exit 1
  fi
  gallery_bin=build-bench/app/gallery/picgallery
fi

# Many connections at once: wrk's 1000, the slow heads' 500, and the servers' ends of them.
hard="$(ulimit -Hn)"
if [ "$hard" = unlimited ] || [ "$hard" -gt 65536 ]; then hard=65536; fi
ulimit -n "$hard"
if [ "$hard" -lt 4096 ]; then
  echo "$bench_name: warning: only $hard descriptors per process (ulimit -Hn); the 1000-client rows need more" >&2
fi

# --- pictures and servers ---------------------------------------------------------------------
images="$work/Images"
mkdir -p "$images"
bench_small_pictures "$images" "$work/random"
cp data/sample-images/*.jpg "$images/"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$images/$large"

# Three free loopback ports, held together while they are chosen so that they differ.
read -r server_port gallery_port nginx_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))')

build-bench/tools/bench_server "$server_port" "$images" 2>"$work/server.log" &
server_pid=$!
bench_wait_port "$server_port"
"$gallery_bin" --listen "127.0.0.1:$gallery_port" --server "127.0.0.1:$server_port" \
  "${gallery_args[@]}" 2>"$work/gallery.log" &
gallery_pid=$!
if ! (for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$gallery_port") 2>/dev/null && exit 0
  kill -0 "$gallery_pid" 2>/dev/null || exit 1
  sleep 0.1
done; exit 1); then
  head -n 20 "$work/gallery.log" >&2
  echo "$bench_name: picgallery ($gallery_bin) does not answer on port $gallery_port" >&2
  exit 1
fi

# The gallery's answers, once: the page, the thumbnail (made and cached now) and the 4 MiB picture.
static="$work/static"
mkdir -p "$static/thumbnails" "$static/pictures"
gallery_url="http://127.0.0.1:$gallery_port"
page_type="$(curl -sS --fail --max-time 30 -o "$static/index.html" -w '%{content_type}' "$gallery_url/")"
thumb_type="$(curl -sS --fail --max-time 30 -o "$static/thumbnails/$thumbnail" -w '%{content_type}' \
  "$gallery_url/thumbnails/$thumbnail")"
if [ "$thumb_type" != image/jpeg ]; then
  echo "$bench_name: warning: the thumbnail of $thumbnail is $thumb_type, not image/jpeg" >&2
fi
large_type="$(curl -sS --fail --max-time 60 -o "$static/pictures/$large" -w '%{content_type}' \
  "$gallery_url/pictures/$large")"
if ! cmp -s "$images/$large" "$static/pictures/$large"; then
  echo "$bench_name: the gallery's /pictures/$large differs from the file" >&2
  exit 1
fi
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
gallery_warm_rss="$(rss_kib "$gallery_pid")"

bench_nginx_start "$work/nginx" auto 4096 <<EOF
  types { }
  default_type application/octet-stream;
  keepalive_timeout 75s;
  server {
    listen 127.0.0.1:$nginx_port;
    root $static;
    location = / {
      default_type "$page_type";
      try_files /index.html =404;
    }
    location = /thumbnails/$thumbnail {
      default_type "$thumb_type";
    }
    location = /pictures/$large {
      default_type "$large_type";
    }
  }
EOF
bench_wait_port "$nginx_port"
# Should this script be killed without its clean-up, the servers end (and the temporary folder goes)
# after the longest the run can take.
lifetime=$((120 + ${#selected[@]} * 2 * (duration + 40)))
(
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  sleep "$lifetime" &
  nap=$!
  wait "$nap"
  kill "$gallery_pid" "$server_pid" 2>/dev/null || true
  kill -QUIT "$nginx_pid" 2>/dev/null || true
  sleep 2
  rm -rf "$work"
) &
watchdog_pid=$!
nginx_url="http://127.0.0.1:$nginx_port"
for path in / "/thumbnails/$thumbnail" "/pictures/$large"; do # nginx answers the same bytes with the same type
  g_type="$(curl -sS --fail -o "$work/check-gallery" -w '%{content_type}' "$gallery_url$path")"
  n_type="$(curl -sS --fail -o "$work/check-nginx" -w '%{content_type}' "$nginx_url$path")"
  if ! cmp -s "$work/check-gallery" "$work/check-nginx" || [ "$g_type" != "$n_type" ]; then
    echo "$bench_name: nginx's $path differs from the gallery's ($n_type, $g_type)" >&2
    exit 1
  fi
done
page_bytes=$(stat -c %s "$static/index.html")
thumb_bytes=$(stat -c %s "$static/thumbnails/$thumbnail")

# --- runs -------------------------------------------------------------------------------------
# wrk reports through this script's done(): the figures of the whole run, latencies in µs.
cat >"$work/report.lua" <<'EOF'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d connect=%d read=%d write=%d status=%d timeout=%d p50_us=%d p99_us=%d max_us=%d\n",
    summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write, e.status,
    e.timeout, latency:percentile(50), latency:percentile(99), latency.max))
end
EOF
raw="$work/raw.txt"
: >"$raw"
run_one() { # server workload-index
  local server="$1" idx="$2" name path clients heads slowreaders port url threads out line stalled
  local holder_out="" held="" heads_line="" readers_out="" started="" readers_line=""
  IFS='|' read -r name path clients heads slowreaders <<<"${workloads[$idx]}"
  port="$gallery_port"
  [ "$server" = nginx ] && port="$nginx_port"
  url="http://127.0.0.1:$port$path"
  out="$work/wrk-$idx-$server.txt"
  if [ "$heads" -gt 0 ]; then
    holder_out="$work/slow-$idx-$server.txt"
    python3 tools/slow_heads.py --port "$port" --connections "$heads" \
      --seconds $((duration + 40)) >"$holder_out" 2>&1 &
    holder_pid=$!
    for _ in $(seq 1 200); do
      held="$(awk '$1 == "ready" { print $2 }' "$holder_out")"
      [ -n "$held" ] && break
      kill -0 "$holder_pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  if [ "$slowreaders" -gt 0 ]; then
    readers_out="$work/readers-$idx-$server.txt"
    python3 tools/slow_readers.py --port "$port" --path "/pictures/$large" \
      --sources "$reader_sources" --per-source "$readers_per_source" --rate "$reader_rate" \
      --seconds $((duration + 40)) >"$readers_out" 2>&1 &
    readers_pid=$!
    for _ in $(seq 1 200); do # until every reader has the head of its answer (or gave up)
      started="$(awk '$1 == "ready" { print $2 }' "$readers_out")"
      [ -n "$started" ] && break
      kill -0 "$readers_pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  threads=2
  [ "$clients" -lt 2 ] && threads=1
  wrk -t"$threads" -c"$clients" -d"${duration}s" --timeout "${wrk_timeout}s" --latency \
    -s "$work/report.lua" "$url" >"$out" 2>&1 &
  wrk_pid=$!
  sleep "$(awk -v t="$look_ms" 'BEGIN { print t / 1000 }')"
  # The clients whose connection has received a byte lately; the others wait for a reply, or still
  # for their connection.  ss leaves out a counter that is 0: no bytes_received, no lastrcv.
  stalled="$(ss -tinH state established dst "127.0.0.1:$port" and src 127.0.0.1 |
    awk -v limit="$stall_ms" -v clients="$clients" '/^[ \t]/ {
      got = 0; last = 0
      for (f = 1; f <= NF; ++f) {
        split($f, kv, ":")
        if (kv[1] == "bytes_received") got = kv[2] + 0
        else if (kv[1] == "lastrcv") last = kv[2] + 0
      }
      if (got > 0 && last < limit) ++n
    } END { print n + 0 < clients ? clients - n : 0 }')"
  wait "$wrk_pid" || true
  wrk_pid=""
  if [ -n "$holder_pid" ]; then
    stop_pid "$holder_pid"
    holder_pid=""
    heads_line="$(awk '$1 == "done"' "$holder_out")"
    heads_line="held_at_start=${held:-0} ${heads_line#done }"
  fi
  if [ -n "$readers_pid" ]; then
    stop_pid "$readers_pid"
    readers_pid=""
    readers_line="$(awk '$1 == "done" { for (f = 2; f <= NF; ++f) printf " readers_%s", $f }' "$readers_out")"
    readers_line="readers_started=${started:-0}$readers_line"
  fi
  line="$(grep '^RESULT ' "$out" | sed 's/^RESULT //' || true)"
  [ -n "$line" ] || line="failed=yes"
  line="$line stalled=$stalled"
  echo "$idx $server $line $heads_line $readers_line" >>"$raw"
  printf '  %-32s %-7s %s %s%s\n' "$(label "$idx")" "$server" "$line" "$heads_line" "$readers_line"
}

echo "$bench_name: ${#selected[@]} workloads x 2 servers x ${duration}s; page $page_bytes bytes, thumbnail $thumb_bytes bytes; gallery $gallery_bin; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for idx in "${selected[@]}"; do
  # alternate which server goes first, so that neither always meets a warmer machine
  if [ $((idx % 2)) -eq 0 ]; then order="gallery nginx"; else order="nginx gallery"; fi
  for server in $order; do run_one "$server" "$idx"; done
done
gallery_peak="$(hwm_kib "$gallery_pid")"
gallery_alive=yes
kill -0 "$gallery_pid" 2>/dev/null || gallery_alive=no

# --- summary ----------------------------------------------------------------------------------
value() { # idx server key -> value or "-"
  local v
  v="$(awk -v i="$1" -v s="$2" -v k="$3" '$1 == i && $2 == s {
      for (f = 3; f <= NF; ++f) { split($f, kv, "="); if (kv[1] == k) print kv[2] } }' "$raw")"
  echo "${v:--}"
}
rps() { # idx server -> requests/s
  awk -v n="$(value "$1" "$2" requests)" -v d="$(value "$1" "$2" duration_us)" \
    'BEGIN { if (d + 0 > 0) printf "%.0f", n / (d / 1e6); else print "-" }'
}
ms() { awk -v a="$1" 'BEGIN { if (a == "-") print "-"; else printf "%.2f", a / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "-" && b != "-" && b + 0 > 0) printf (a / b < 0.01 && a > 0 ? "%.3f" : "%.2f"), a / b; else print "-" }'; }
lat() { # idx server key -> milliseconds, "-" without a reply
  if [ "$(value "$1" "$2" requests)" = 0 ]; then echo "-"; else ms "$(value "$1" "$2" "$3")"; fi
}
errors() { # idx server -> "timeouts / other errors / stalled"
  local t e
  t="$(value "$1" "$2" timeout)"
  e="$(awk -v a="$(value "$1" "$2" connect)" -v b="$(value "$1" "$2" read)" -v c="$(value "$1" "$2" write)" \
    -v d="$(value "$1" "$2" status)" 'BEGIN { if (a == "-") print "-"; else print a + b + c + d }')"
  echo "$t / $e / $(value "$1" "$2" stalled)"
}
met() { # value op limit -> yes / NO / -
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    if (v == "-" || l == "-") print "-"; else if ((op == ">=" && v + 0 >= l + 0) || (op == "<=" && v + 0 <= l + 0)) print "yes"; else print "**NO**" }'
}
base_of() { # idx -> index of the same workload and clients without slow heads or readers, or ""
  local name path clients heads slowreaders i n c h r
  IFS='|' read -r name path clients heads slowreaders <<<"${workloads[$1]}"
  for i in "${selected[@]}"; do
    IFS='|' read -r n _ c h r <<<"${workloads[$i]}"
    if [ "$n" = "$name" ] && [ "$c" = "$clients" ] && [ "$h" = 0 ] && [ "$r" = 0 ]; then echo "$i"; return; fi
  done
}

warnings=()
{
  echo "| workload | clients | gallery req/s | nginx req/s | ratio | target | gallery p50 / p99 ms | nginx p50 / p99 ms | gallery timeouts / errors / stalled | nginx timeouts / errors / stalled |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  for idx in "${selected[@]}"; do
    IFS='|' read -r name path clients heads slowreaders <<<"${workloads[$idx]}"
    grps=$(rps "$idx" gallery); nrps=$(rps "$idx" nginx); r=$(ratio "$grps" "$nrps")
    gp99=$(lat "$idx" gallery p99_us)
    if [ "$heads" -gt 0 ] || [ "$slowreaders" -gt 0 ]; then
      base="$(base_of "$idx")"
      if [ -n "$base" ]; then
        limit=$(awk -v a="$(lat "$base" gallery p99_us)" 'BEGIN { if (a == "-") print "-"; else printf "%.2f", 2 * a }')
        verdict="$(met "$gp99" "<=" "$limit")"
        stuck="$(value "$idx" gallery stalled)"
        if [ "$gp99" = "-" ]; then
          verdict="**NO** (no reply)"
        elif [ "$verdict" = yes ] && [ "$stuck" != "-" ] && [ "$stuck" -gt 0 ]; then
          verdict="**NO** ($stuck clients stalled)"
        fi
        target="p99 ≤ 2 × without = $limit ms: $verdict"
      else
        target="p99 ≤ 2 × without (not measured: add $name c=$clients to --only)"
      fi
    elif [ "$clients" -ge 1000 ]; then
      target="ratio ≥ 0.5: $(met "$r" ">=" 0.5)"
    else
      target="ratio ≥ 0.8: $(met "$r" ">=" 0.8)"
    fi
    columns="$clients"
    [ "$heads" -gt 0 ] && columns="$columns + $heads slow heads"
    [ "$slowreaders" -gt 0 ] && columns="$columns + $slowreaders slow readers"
    echo "| $name | $columns | $grps | $nrps | **$r** | $target | $(lat "$idx" gallery p50_us) / $gp99 | $(lat "$idx" nginx p50_us) / $(lat "$idx" nginx p99_us) | $(errors "$idx" gallery) | $(errors "$idx" nginx) |"
  done
  echo
  echo "picgallery's peak resident memory (VmHWM) over the run: $(awk -v a="$gallery_peak" 'BEGIN { printf "%.1f", a / 1024 }') MiB ($(awk -v a="$gallery_warm_rss" 'BEGIN { printf "%.1f", a / 1024 }') MiB resident after its first page and thumbnail)$([ "$gallery_alive" = no ] && echo "; **picgallery had ended before the run was over**")."
  for idx in "${selected[@]}"; do
    IFS='|' read -r name path clients heads slowreaders <<<"${workloads[$idx]}"
    [ "$heads" -gt 0 ] || continue
    for server in gallery nginx; do
      echo "Slow heads on $server, $(label "$idx"): $(value "$idx" "$server" held_at_start) open when wrk started; $(value "$idx" "$server" opened) opened in all, $(value "$idx" "$server" closed_by_server) closed by the server ($(value "$idx" "$server" answered) of them answered first), $(value "$idx" "$server" failed) attempts failed, $(value "$idx" "$server" open_at_end) open at the end."
    done
  done
  for idx in "${selected[@]}"; do
    IFS='|' read -r name path clients heads slowreaders <<<"${workloads[$idx]}"
    [ "$slowreaders" -gt 0 ] || continue
    for server in gallery nginx; do
      echo "Slow readers on $server, $(label "$idx"): $(value "$idx" "$server" readers_started) of $slowreaders downloading when wrk started; $(awk -v b="$(value "$idx" "$server" readers_bytes)" -v s="$(value "$idx" "$server" readers_seconds)" -v n="$slowreaders" 'BEGIN { if (b == "-" || s + 0 <= 0) print "-"; else printf "%.1f", b / s / n / 1000 }') KB/s each on average, the least $(awk -v b="$(value "$idx" "$server" readers_least_bytes)" -v s="$(value "$idx" "$server" readers_seconds)" 'BEGIN { if (b == "-" || s + 0 <= 0) print "-"; else printf "%.1f", b / s / 1000 }') KB/s, over $(value "$idx" "$server" readers_seconds) s; $(value "$idx" "$server" readers_opened) connections opened, $(value "$idx" "$server" readers_cut) ended by the server mid-answer, $(value "$idx" "$server" readers_refused) answers other than 200, $(value "$idx" "$server" readers_failed) attempts failed, $(value "$idx" "$server" readers_open_at_end) open at the end."
    done
  done
  # A reply that waits for the client's delayed acknowledgement (Linux: about 40 ms) shows at one
  # client as a p50 or p99 of about 40 ms.
  for idx in "${selected[@]}"; do
    IFS='|' read -r name path clients heads slowreaders <<<"${workloads[$idx]}"
    if [ "$clients" != 1 ] || [ "$heads" != 0 ] || [ "$slowreaders" != 0 ]; then continue; fi
    for server in gallery nginx; do
      p50=$(lat "$idx" "$server" p50_us); p99=$(lat "$idx" "$server" p99_us)
      verdict=$(awk -v a="$p50" -v b="$p99" 'BEGIN { if (a == "-") print "-"; else if (a >= 30 && a <= 50) print "every"; else if (b >= 30) print "some"; else print "none" }')
      case "$verdict" in
      every) warnings+=("WARNING: $server, $(label "$idx"): p50 $p50 ms: every response waits about 40 ms, for the client's delayed acknowledgement (a reply written in pieces, the last held back by Nagle's algorithm)") ;;
      some) warnings+=("WARNING: $server, $(label "$idx"): p99 $p99 ms (p50 $p50 ms): some responses may wait for the client's delayed acknowledgement") ;;
      none) warnings+=("Delayed acknowledgement: $server, $(label "$idx"): none seen (p50 $p50 ms, p99 $p99 ms)") ;;
      esac
    done
  done
  for w in "${warnings[@]}"; do echo "$w"; done
  echo
  echo "wrk $(wrk -v 2>&1 | awk 'NR == 1 { print $2 }') over keep-alive connections from 127.0.0.1, ${duration}s per run (-t2, -t1 at one client); targets: ratio gallery/nginx in requests/s ≥ 0.8 at 1 and 64 clients, ≥ 0.5 at 1000; with slow heads or slow readers the gallery's p99 within 2× of its p99 without them. Timeouts: replies slower than ${wrk_timeout}s; errors: connect, read and write errors and replies other than 2xx or 3xx; stalled: clients without a connection that had received a byte in the last ${stall_ms} ms, looked at ${look_ms} ms into the run (ss: lastrcv; wrk itself counts no request that never ends), and a row with slow heads or slow readers that has any misses its target."
  echo "Page: / of $(find "$images" -type f | wc -l) pictures, $page_bytes bytes; thumbnail: /thumbnails/$thumbnail, $thumb_bytes bytes; nginx serves the gallery's bytes as files (worker_processes auto, keep-alive). Slow heads: tools/slow_heads.py, from 127.0.0.2, \"GET /static/icon.svg HT\" then one byte every 3 s, reopened 0.5 s after the server closes one. Slow readers: tools/slow_readers.py, $readers_per_source from each of ${reader_sources%%,*} to ${reader_sources##*,}, each downloading /pictures/$large ($(stat -c %s "$static/pictures/$large") bytes, $large_type) over a keep-alive connection at about $reader_rate bytes/s, up to 4096 bytes at a time; nginx serves the same file."
  echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (the machine may be shared). Machine: $(nproc) x $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), kernel $(uname -r), nginx $("$nginx_bin" -v 2>&1 | sed 's/.*\///')."
}
