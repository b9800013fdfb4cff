#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian (an error or a warning fails), installs it on
# this machine, checks that the commands are on the PATH as links to the programs, runs --help of
# each by its bare name, renders every manual page, loads every bash completion and completes an
# option (and, while picserverd serves, the picture names of "picclient get"), checks the HAProxy
# example as it is and with its HTTPS frontends uncommented, starts the
# installed window program on
# Qt's offscreen platform and ends it with SIGTERM, serves a test picture with the installed
# picserverd (started directly, by PID, by its bare name: through the link it still serves the
# Images folder beside the program), lists and fetches it with the installed picclient and
# through the installed picgallery (page, picture, thumbnail), stops both; does the same with
# picclient over a folder of its own on port 5051 given by options; purges the package, leaving
# the machine as it was.
#
# Needs root (dpkg) and TCP ports 5050 and 5051: run it alone, after the other tests.
#   tools/package-test.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  exec sudo bash "$0" "$@"
fi

build="${1:-build}"
# The programs are run by their bare names, as a root shell finds them.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
prefix=/opt/picserver
picture=package-test.jpg
pid=""
window_pid=""
gallery_pid=""
installed=no
tmp="$(mktemp -d)"

cleanup() {
  set +e
  for p in "$gallery_pid" "$pid" "$window_pid"; do
    if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then
      kill -TERM "$p"
      wait "$p"
    fi
  done
  rm -f "$prefix/Images/$picture"
  if [ "$installed" = yes ]; then
    dpkg --purge picserver >/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "package-test: $*" >&2
  exit 1
}

if dpkg-query -W -f='${Status}' picserver 2>/dev/null | grep -q "installed"; then
  fail "the picserver package is installed already; not touching it"
fi
[ ! -e "$prefix" ] || fail "$prefix exists already; not touching it"

echo "== building the package"
cmake -S . -B "$build" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j2
rm -rf "$build/package"
cpack --config "$build/CPackConfig.cmake" -B "$build/package" >/dev/null
debs=("$build"/package/picserver_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one picserver_<version>_amd64.deb"
deb="${debs[0]}"
echo "   $deb"
dpkg-deb --info "$deb" | sed -n 's/^ \(Depends\|Recommends\|Package\|Version\|Architecture\):/   \1:/p'
dpkg-deb -f "$deb" Depends | grep -q "libc6" || fail "the package names no library dependencies"
dpkg-deb -f "$deb" Depends | grep -q "libsystemd0" || fail "the package does not depend on libsystemd0"
with_window=no
dpkg-deb -c "$deb" >"$tmp/contents"
if grep -q " \.$prefix/picserver$" "$tmp/contents"; then
  with_window=yes
  # The window's Qt platform plugins are loaded at run time: dpkg-shlibdeps cannot see them.
  dpkg-deb -f "$deb" Depends | grep -Eq "(^|, )qt6-qpa-plugins(,|$| )" ||
    fail "the package does not depend on qt6-qpa-plugins"
  dpkg-deb -f "$deb" Recommends | grep -Eq "(^|, )qt6-wayland(,|$| )" ||
    fail "the package does not recommend qt6-wayland"
fi

echo "== lintian"
command -v lintian >/dev/null || fail "lintian is not installed (tools/setup-debian.sh installs it)"
lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v '^running with root privileges' | tee "$tmp/lintian" || true
if grep -q '^[EW]: ' "$tmp/lintian"; then
  fail "lintian finds errors or warnings in $deb"
fi

echo "== installing"
installed=yes
dpkg -i "$deb" >/dev/null
for f in "$prefix/picserverd" "$prefix/picclient" /lib/systemd/system/picserverd.service \
  /etc/default/picserverd; do
  [ -f "$f" ] || fail "$f is not installed"
done
[ -d "$prefix/Images" ] && [ -z "$(ls -A "$prefix/Images")" ] || fail "$prefix/Images is not an empty folder"
dpkg-query -W -f='${Conffiles}' picserver | grep -q "^ /etc/default/picserverd " ||
  fail "/etc/default/picserverd is not a conffile"
if grep -q '^[^#]' /etc/default/picserverd; then
  fail "/etc/default/picserverd sets something: every line should be commented out"
fi
if [ "$with_window" = yes ]; then
  dpkg -L picserver | grep -qx "$prefix/picserver" || fail "$prefix/picserver is not installed"
  [ -f /usr/share/applications/picserver.desktop ] || fail "the desktop entry is not installed"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate /usr/share/applications/picserver.desktop
  fi
fi
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /lib/systemd/system/picserverd.service
fi
commands=(/usr/bin/picclient /usr/sbin/picserverd /usr/bin/picgallery)
[ "$with_window" = no ] || commands+=(/usr/bin/picserver)
for c in "${commands[@]}"; do
  name="${c##*/}"
  [ -L "$c" ] && [ "$(readlink "$c")" = "$prefix/$name" ] || fail "$c is not a link to $prefix/$name"
  [ "$(command -v "$name")" = "$c" ] || fail "$name is found as $(command -v "$name"), not as $c"
done
for f in /usr/share/doc/picserver/copyright /usr/share/doc/picserver/changelog.gz \
  /usr/share/lintian/overrides/picserver; do
  [ -f "$f" ] || fail "$f is not installed"
done

echo "== the commands' --help, manual pages and completion"
for name in picclient picgallery picserverd; do
  "$name" --help >"$tmp/help" || fail "$name --help failed"
  grep -q "^usage: $name " "$tmp/help" || fail "$name --help printed: $(cat "$tmp/help")"
done
pages=("1 picclient" "1 picgallery" "8 picserverd")
[ "$with_window" = no ] || pages+=("1 picserver")
for page in "${pages[@]}"; do
  read -r section name <<<"$page"
  found="$(man -w "$section" "$name")" || fail "man finds no page $name($section)"
  [ "$found" = "/usr/share/man/man$section/$name.$section.gz" ] || fail "man finds $name($section) as $found"
  warnings="$(MANWIDTH=80 man --warnings "$section" "$name" 2>&1 >"$tmp/page")" || fail "man $section $name failed"
  [ -z "$warnings" ] || fail "man $section $name warns: $warnings"
  grep -q "^NAME" "$tmp/page" || fail "man $section $name shows no NAME section"
done
# Completes: COMMAND WORD... (the last word is the one being completed) -> the candidates.
complete_words() {
  bash -c 'source "/usr/share/bash-completion/completions/$1"
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); "_$1"; printf "%s\n" "${COMPREPLY[@]}"' \
    complete "$@"
}
for case in "picclient --ti:--timeout" "picserverd --ba:--backlog" "picgallery --sp:--spool" \
  "picclient l:list"; do
  words="${case%%:*}" expected="${case#*:}"
  read -ra words <<<"$words"
  [ "$(complete_words "${words[@]}")" = "$expected" ] ||
    fail "completing '${words[*]}' gave: $(complete_words "${words[@]}")"
done
example=/usr/share/doc/picserver/examples/haproxy.cfg
[ -f "$example" ] || fail "$example is not installed"
dpkg-deb -f "$deb" Suggests | grep -Eq "(^|, )haproxy(,|$| )" || fail "the package does not suggest haproxy"
command -v haproxy >/dev/null || fail "haproxy is not installed (tools/setup-debian.sh installs it)"
haproxy -c -q -f "$example" || fail "haproxy -c finds $example invalid"
# The example's commented HTTPS frontends, uncommented as its comment says (the first "#" of every
# line from "#frontend gallery_https" to the end taken away), with a throw-away certificate.
if command -v openssl >/dev/null; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=package-test \
    -keyout "$tmp/gallery.key" -out "$tmp/gallery.crt" 2>/dev/null ||
    fail "openssl made no certificate"
  cat "$tmp/gallery.crt" "$tmp/gallery.key" >"$tmp/gallery.pem"
  sed -e '/^#frontend gallery_https$/,$ s/^#//' \
    -e "s|crt /etc/haproxy/certs/gallery.pem|crt $tmp/gallery.pem|" "$example" >"$tmp/haproxy-https.cfg"
  grep -q "^frontend gallery_https$" "$tmp/haproxy-https.cfg" ||
    fail "$example has no commented frontend gallery_https"
  grep -q "^ *bind :443 ssl crt $tmp/gallery.pem" "$tmp/haproxy-https.cfg" ||
    fail "the HTTPS frontend of $example names no certificate /etc/haproxy/certs/gallery.pem"
  haproxy -c -q -f "$tmp/haproxy-https.cfg" ||
    fail "haproxy -c finds $example invalid with its HTTPS frontends uncommented"
else
  echo "   openssl is not installed: the HTTPS frontends of $example are not checked uncommented"
fi

blocks_stop_signals() { # SIGINT (bit 2) and SIGTERM (bit 15) in the process's blocked set
  local mask
  mask="$(sed -n 's/^SigBlk:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null)" || return 1
  [ -n "$mask" ] && (( (16#$mask & 0x4002) == 0x4002 ))
}

if [ "$with_window" = yes ]; then
  echo "== starting the installed window program (offscreen) and ending it with SIGTERM"
  QT_QPA_PLATFORM=offscreen picserver >/dev/null 2>"$tmp/window" &
  window_pid=$!
  # Once it blocks the stop signals it has taken them over; its window comes up a moment later,
  # and SIGTERM then closes it, ending the program with exit code 0.
  for _ in $(seq 100); do
    blocks_stop_signals "$window_pid" && break
    kill -0 "$window_pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep 1
  kill -0 "$window_pid" 2>/dev/null || {
    rc=0
    wait "$window_pid" || rc=$?
    window_pid=""
    fail "the window program ended by itself (exit code $rc): $(cat "$tmp/window")"
  }
  kill -TERM "$window_pid"
  rc=0
  wait "$window_pid" || rc=$?
  window_pid=""
  [ "$rc" -eq 0 ] || fail "the window program ended with exit code $rc after SIGTERM: $(cat "$tmp/window")"
fi

# Starts the installed picserverd with OPTIONS, lists and fetches the test picture from
# 127.0.0.1:PORT with the installed picclient, checks the path reported for it (FOLDER/ and the
# name as asked for, upper-cased), runs THEN PORT (when THEN is not empty) while the service
# runs, stops the service with SIGTERM and checks its end.
#   serve_and_fetch PORT FOLDER THEN OPTIONS...
serve_and_fetch() {
  local port="$1" folder="$2" then="$3"
  shift 3
  # Nothing may listen on the port while the test runs.
  local rc=0
  picclient --port "$port" --timeout 2 list >/dev/null 2>&1 || rc=$?
  [ "$rc" -eq 5 ] || fail "TCP port $port is in use"

  # (Not announced on the network: the test keeps to this machine.)
  picserverd --no-announce "$@" >"$tmp/served" 2>"$tmp/failures" &
  pid=$!
  for _ in $(seq 50); do
    if picclient --port "$port" --timeout 2 list >"$tmp/list" 2>/dev/null; then
      break
    fi
    kill -0 "$pid" 2>/dev/null || fail "picserverd $* ended: $(cat "$tmp/failures")"
    sleep 0.1
  done
  [ "$(cat "$tmp/list")" = "$picture" ] || fail "list gave: $(cat "$tmp/list")"
  [ "$(complete_words picclient --port "$port" get "")" = "$picture" ] ||
    fail "completing 'picclient get' gave: $(complete_words picclient --port "$port" get "")"
  rm -f "$tmp/fetched.jpg"
  picclient --port "$port" get "$picture" -o "$tmp/fetched.jpg"
  cmp tests/package/sample.jpg "$tmp/fetched.jpg" || fail "the fetched picture differs"
  grep -qxF "$folder/${picture^^}" "$tmp/served" ||
    fail "picserverd did not report $folder/${picture^^}: $(cat "$tmp/served")"
  [ -z "$then" ] || "$then" "$port"

  kill -TERM "$pid"
  rc=0
  wait "$pid" || rc=$?
  pid=""
  [ "$rc" -eq 0 ] || fail "picserverd ended with exit code $rc after SIGTERM"
  [ ! -s "$tmp/failures" ] || fail "picserverd reported: $(cat "$tmp/failures")"
}

# Fetches the gallery page, the picture and its thumbnail through the installed picgallery in front
# of the service on 127.0.0.1:PORT, then ends the gallery with SIGTERM.
#   check_gallery PORT
check_gallery() {
  echo "== the gallery of the installed service"
  for f in "$prefix/picgallery" /lib/systemd/system/picgallery.service; do
    [ -f "$f" ] || fail "$f is not installed"
  done
  if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify /lib/systemd/system/picgallery.service
  fi
  picgallery --listen 127.0.0.1:0 --server "127.0.0.1:$1" --timeout 5 2>"$tmp/gallery-log" &
  gallery_pid=$!
  url=""
  for _ in $(seq 50); do
    url="$(sed -n 's|^picgallery: .* on \(http://127\.0\.0\.1:[0-9]*/\)$|\1|p' "$tmp/gallery-log")"
    [ -n "$url" ] && break
    kill -0 "$gallery_pid" 2>/dev/null || fail "picgallery ended: $(cat "$tmp/gallery-log")"
    sleep 0.1
  done
  [ -n "$url" ] || fail "picgallery did not start: $(cat "$tmp/gallery-log")"
  fetch() { curl --silent --show-error --fail --max-time 10 "$@"; }
  fetch "$url" -o "$tmp/gallery.html"
  grep -q "href=\"/pictures/$picture\"" "$tmp/gallery.html" || fail "the gallery page does not link the picture"
  fetch "${url}pictures/$picture" -o "$tmp/gallery-picture.jpg"
  cmp tests/package/sample.jpg "$tmp/gallery-picture.jpg" || fail "the gallery's picture differs"
  type="$(fetch "${url}thumbnails/$picture" -o "$tmp/thumbnail.jpg" -w '%{content_type}')"
  [ "$type" = "image/jpeg" ] || fail "the thumbnail came as $type"
  [ "$(head -c 3 "$tmp/thumbnail.jpg" | od -An -tx1 | tr -d ' ')" = "ffd8ff" ] || fail "the thumbnail is no JPEG"
  kill -TERM "$gallery_pid"
  rc=0
  wait "$gallery_pid" || rc=$?
  gallery_pid=""
  [ "$rc" -eq 0 ] || fail "picgallery ended with exit code $rc after SIGTERM"
  [ "$(grep -c '" 200 ' "$tmp/gallery-log")" -eq 3 ] || fail "picgallery logged: $(cat "$tmp/gallery-log")"
}

echo "== serving a picture with the installed programs"
install -m 644 tests/package/sample.jpg "$prefix/Images/$picture"
serve_and_fetch 5050 "$prefix/Images" check_gallery

echo "== serving another folder on another port (--images, --port)"
other="$tmp/Obrázky z léta"
mkdir -p "$other"
install -m 644 tests/package/sample.jpg "$other/$picture"
serve_and_fetch 5051 "$other" "" --images "$other" --port 5051 --bind 127.0.0.1

echo "== removing"
rm -f "$prefix/Images/$picture"
dpkg --purge picserver >/dev/null
installed=no
for f in "$prefix" /lib/systemd/system/picserverd.service /lib/systemd/system/picgallery.service \
  /etc/default/picserverd "${commands[@]}" \
  /usr/share/applications/picserver.desktop; do
  [ ! -e "$f" ] || fail "$f is left behind"
done
echo "package-test: passed"
