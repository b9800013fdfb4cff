# shellcheck shell=bash
# The set-up that the loopback benchmarks share (tools/bench.sh, tools/bench-gallery.sh,
# tools/bench-hosts.sh): the Debian tools they install on demand, the Release build in
# build-bench/, the folder of pictures, nginx under its own prefix, the wait for a listening port,
# the bounded stop of a background job.  Sourced from the top of the checkout; bench_name names
# the script in its messages (default "bench").

# bench_install PACKAGE...: installs the Debian packages with apt-get (with sudo when not root).
bench_install() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@"
}

# bench_need_nginx: installs nginx-light when there is no nginx; sets nginx_bin.
bench_need_nginx() {
  if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
    bench_install nginx-light
  fi
  nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
}

# bench_build TARGET...: configures build-bench/ (Release, the Qt-free part, no tests) and builds
# the targets; the build's own output goes to standard output.
bench_build() {
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPICSERVER_SERVICE_ONLY=ON \
    -DBUILD_TESTING=OFF || return
  cmake --build build-bench -j2 --target "$@"
}

# bench_small_pictures FOLDER SCRATCH: 997 pictures photo_0001.jpg to photo_0997.jpg of 1 to
# 4 KiB, cut from one random block kept in the file SCRATCH while they are made.
bench_small_pictures() {
  local folder="$1" scratch="$2" i
  head -c $((4 * 1024 * 1024)) /dev/urandom >"$scratch"
  for i in $(seq 1 997); do
    # 1 to 4 KiB of a shared random block: the folder is about the pictures' number, not bytes
    head -c $((1024 + (i * 37) % 3072)) "$scratch" >"$folder/$(printf 'photo_%04d.jpg' "$i")"
  done
  rm "$scratch"
}

# bench_nginx_start PREFIX WORKERS CONNECTIONS: writes PREFIX/nginx.conf with the http block's
# lines read from standard input (its server blocks, its settings) and starts nginx in the
# foreground of a background job with PREFIX as its prefix, its own pid and error log; sets
# nginx_pid.  Needs nginx_bin (bench_need_nginx).
bench_nginx_start() {
  local prefix="$1" workers="$2" connections="$3" http
  http="$(cat)"
  mkdir -p "$prefix/tmp"
  cat >"$prefix/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $prefix/nginx.pid;
error_log $prefix/error.log;
events { worker_connections $connections; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $prefix/tmp/body;
  proxy_temp_path $prefix/tmp/proxy;
  fastcgi_temp_path $prefix/tmp/fastcgi;
  uwsgi_temp_path $prefix/tmp/uwsgi;
  scgi_temp_path $prefix/tmp/scgi;
$http
}
EOF
  "$nginx_bin" -p "$prefix" -e "$prefix/error.log" -c "$prefix/nginx.conf" &
  # shellcheck disable=SC2034 # the sourcing script's
  nginx_pid=$!
}

# bench_wait_port PORT: waits up to 10 s until something on 127.0.0.1 accepts on PORT, else ends
# the script.
bench_wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "${bench_name:-bench}: nothing listens on port $1" >&2
  exit 1
}

# bench_stop PID [SIGNAL]: sends SIGNAL (default TERM) to the script's background job PID, waits
# up to 5 s for it to end, kills it if it has not, and reaps it.  Nothing when PID is empty.
bench_stop() {
  local pid="$1" state
  [ -n "$pid" ] || return 0
  kill -"${2:-TERM}" "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    state="$(ps -o stat= -p "$pid")" || break # gone
    [[ "$state" == Z* ]] && break             # ended, not yet reaped
    sleep 0.1
  done
  [[ "$(ps -o stat= -p "$pid")" == [^Z]* ]] && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}
