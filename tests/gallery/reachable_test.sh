#!/usr/bin/env bash
# picgallery names the addresses other machines reach it under: in a network namespace of the
# test's own, with loopback and one address on a veth pair (its other end down), listening on
# every interface it names that address alone; listening on loopback, none.
#   reachable_test.sh PICGALLERY
# Exit code 77 (skipped) where no network namespace can be made.
set -euo pipefail
gallery="$1"
if ! unshare --net true 2>/dev/null; then
  echo "SKIPPED: cannot make a network namespace here (needs root and unshare)"
  exit 77
fi
run() {
  # Runs picgallery for a moment in a namespace of its own and prints its standard error.
  unshare --net sh -c '
    ip link set lo up &&
    ip link add pgva type veth peer name pgvb &&
    ip addr add 10.231.7.1/24 dev pgva && ip link set pgva up &&
    ip addr add 10.231.8.1/24 dev pgvb &&
    "$0" --listen "$1" --server 127.0.0.1:9 2>&1 & pid=$!
    sleep 1; kill "$pid"; wait "$pid"' "$gallery" "$1"
}
everywhere="$(run 0.0.0.0:8080)"
echo "$everywhere"
[ "$(grep -c 'from other machines' <<<"$everywhere")" = 1 ] ||
  { echo "FAILED: not one address for other machines"; exit 1; }
grep -qx 'picgallery: from other machines: http://10.231.7.1:8080/' <<<"$everywhere" ||
  { echo "FAILED: the veth's address is not named"; exit 1; }
local_only="$(run 127.0.0.1:8080)"
echo "$local_only"
if grep -q 'from other machines' <<<"$local_only"; then
  echo "FAILED: a gallery on loopback names addresses for other machines"
  exit 1
fi
echo "PASSED"
