#!/usr/bin/env bash
# Thumbnail benchmark: picgallery's thumbnailer against vipsthumbnail (libvips-tools) and
# ImageMagick's convert -thumbnail, side by side in one run on the same 50 photo-like JPEGs of
# 4000 x 3000 pixels (12 megapixels) that it makes itself; every tool on one thread, thumbnails of
# at most 320 px at JPEG quality 80, read from and written to files.  Each tool runs three rounds
# in turn; the best round counts.  Then the gallery page of a 1000-picture server in headless
# chromium: time to the first screenful of thumbnails, cold and warm.
#
#   tools/bench-thumbnails.sh [BUILD_DIR]   (default: build; the photos stay in
#                                            BUILD_DIR/bench-thumbnails for the next run)
# Installs libvips-tools and imagemagick (and the browser packages) when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

missing=()
for p in libvips-tools imagemagick chromium chromium-driver python3-selenium; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j2 --target thumbnail_bench picgallery serve_folder >/dev/null
bench="$build/tools/thumbnail_bench"
work="$(realpath "$build")/bench-thumbnails"
photos="$work/photos"
if [ ! -f "$photos/photo-49.jpg" ]; then
  echo "== making 50 photos of 4000 x 3000 in $photos"
  "$bench" make "$photos" 50 4000 3000
fi
mapfile -t inputs < <(ls "$photos"/photo-*.jpg)
export VIPS_CONCURRENCY=1 OMP_NUM_THREADS=1 MAGICK_THREAD_LIMIT=1

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
gallery_round() {
  rm -rf "$work/out-gallery"
  "$bench" run "$work/out-gallery" "${inputs[@]}" | awk '{print $2}'
}
vips_round() {
  rm -rf "$work/out-vips" && mkdir -p "$work/out-vips"
  local start
  start=$(now)
  vipsthumbnail --size 320 -o "$work/out-vips/%s.jpg[Q=80]" "${inputs[@]}"
  calc "$(now) - $start"
}
convert_round() { # shift: extra options
  rm -rf "$work/out-convert" && mkdir -p "$work/out-convert"
  local start f
  start=$(now)
  for f in "${inputs[@]}"; do
    convert "$@" "$f" -thumbnail 320x320 -quality 80 "$work/out-convert/$(basename "$f")"
  done
  calc "$(now) - $start"
}

best() { sort -g | head -1; }
declare -A times
for tool in gallery vips convert convert_hint; do times[$tool]=""; done
for round in 1 2 3; do
  echo "== round $round"
  times[gallery]+="$(gallery_round)"$'\n'
  times[vips]+="$(vips_round)"$'\n'
  times[convert]+="$(convert_round)"$'\n'
  times[convert_hint]+="$(convert_round -define jpeg:size=640x640)"$'\n'
done
for out in out-gallery out-vips out-convert; do
  echo "   $out: $(identify -format '%wx%h Q%Q' "$work/$out/photo-00.jpg")"
done

n=${#inputs[@]}
vips_best="$(printf '%s' "${times[vips]}" | best)"
{
  echo "Thumbnails of $n photos of 4000 x 3000, at most 320 px, JPEG quality 80, one thread"
  echo "($(nproc) cores, $(date -u +%Y-%m-%d)); best of three rounds:"
  printf '%-44s %8s %12s %10s\n' "thumbnailer" "seconds" "thumbnails/s" "vs vips"
  for tool in gallery vips convert convert_hint; do
    t="$(printf '%s' "${times[$tool]}" | best)"
    case $tool in
    gallery) label="picgallery (libjpeg-turbo, scaled decoding)" ;;
    vips) label="vipsthumbnail ($(vips --version))" ;;
    convert) label="convert -thumbnail" ;;
    convert_hint) label="convert -define jpeg:size=640x640 -thumbnail" ;;
    esac
    printf '%-44s %8.2f %12.1f %9.2fx\n' "$label" "$t" "$(calc "$n / $t")" "$(calc "$vips_best / $t")"
  done
} | tee "$work/results.txt"

echo
echo "== the gallery page of a 1000-picture server (window 1280 x 900)"
server1000="$work/server1000"
if [ ! -f "$server1000/p0999.jpg" ]; then
  rm -rf "$server1000" && mkdir -p "$server1000"
  for i in $(seq 0 999); do # 1000 names over the 50 photos: the first screenful is all distinct
    ln "${inputs[$((i % n))]}" "$server1000/$(printf 'p%04d.jpg' "$i")"
  done
fi
/usr/bin/python3 tools/bench-gallery-page.py --gallery "$build/app/gallery/picgallery" \
  --server "$build/tests/gallery/serve_folder" --folder "$server1000" | tee -a "$work/results.txt"
