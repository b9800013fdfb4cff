#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine, serves a test picture with the installed
# picserverd (started directly, by PID), lists and fetches it with the installed picclient and
# through the installed picgallery (page, picture, thumbnail), stops both and purges the package,
# leaving the machine as it was.
#
# Needs root (dpkg) and TCP port 5050: run it alone, after the other tests.
#   tools/package-test.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  exec sudo bash "$0" "$@"
fi

build="${1:-build}"
prefix=/opt/picserver
picture=package-test.jpg
pid=""
gallery_pid=""
installed=no
tmp="$(mktemp -d)"

cleanup() {
  set +e
  if [ -n "$gallery_pid" ] && kill -0 "$gallery_pid" 2>/dev/null; then
    kill -TERM "$gallery_pid"
    wait "$gallery_pid"
  fi
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid"
  fi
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
dpkg-deb --info "$deb" | sed -n 's/^ \(Depends\|Package\|Version\|Architecture\):/   \1:/p'
dpkg-deb -f "$deb" Depends | grep -q "libc6" || fail "the package names no library dependencies"

# Nothing may listen on the service's port while the test runs.
rc=0
"$build/app/client/picclient" --timeout 2 list >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 5 ] || fail "TCP port 5050 is in use"

echo "== installing"
installed=yes
dpkg -i "$deb" >/dev/null
for f in "$prefix/picserverd" "$prefix/picclient" /lib/systemd/system/picserverd.service; do
  [ -f "$f" ] || fail "$f is not installed"
done
[ -d "$prefix/Images" ] && [ -z "$(ls -A "$prefix/Images")" ] || fail "$prefix/Images is not an empty folder"
if dpkg -L picserver | grep -qx "$prefix/picserver"; then
  [ -f /usr/share/applications/picserver.desktop ] || fail "the desktop entry is not installed"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate /usr/share/applications/picserver.desktop
  fi
fi
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /lib/systemd/system/picserverd.service
fi

echo "== serving a picture with the installed programs"
install -m 644 tests/package/sample.jpg "$prefix/Images/$picture"
"$prefix/picserverd" >"$tmp/served" 2>"$tmp/failures" &
pid=$!
for _ in $(seq 50); do
  if "$prefix/picclient" --timeout 2 list >"$tmp/list" 2>/dev/null; then
    break
  fi
  kill -0 "$pid" 2>/dev/null || fail "picserverd ended: $(cat "$tmp/failures")"
  sleep 0.1
done
[ "$(cat "$tmp/list")" = "$picture" ] || fail "list gave: $(cat "$tmp/list")"
"$prefix/picclient" get "$picture" -o "$tmp/fetched.jpg"
cmp tests/package/sample.jpg "$tmp/fetched.jpg" || fail "the fetched picture differs"
grep -q "^$prefix/Images/" "$tmp/served" || fail "picserverd did not report the picture sent"

echo "== the gallery of the installed service"
for f in "$prefix/picgallery" /lib/systemd/system/picgallery.service; do
  [ -f "$f" ] || fail "$f is not installed"
done
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /lib/systemd/system/picgallery.service
fi
"$prefix/picgallery" --listen 127.0.0.1:0 --timeout 5 2>"$tmp/gallery-log" &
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

kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "picserverd ended with exit code $rc after SIGTERM"
[ ! -s "$tmp/failures" ] || fail "picserverd reported: $(cat "$tmp/failures")"

echo "== removing"
rm -f "$prefix/Images/$picture"
dpkg --purge picserver >/dev/null
installed=no
for f in "$prefix" /lib/systemd/system/picserverd.service /lib/systemd/system/picgallery.service \
  /usr/share/applications/picserver.desktop; do
  [ ! -e "$f" ] || fail "$f is left behind"
done
echo "package-test: passed"
