#!/usr/bin/env bash
# Starts the built programs: the window program when there is a display to open its window on (or
# QT_QPA_PLATFORM names a Qt platform), else the headless picserverd in the foreground, which
# Ctrl+C ends.  tools/run.sh calls it after building; it builds and installs nothing itself.
#   tools/start.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

window="$build/app/window/picserver"
if [ -x "$window" ] && "$build/app/window/picserver_has_display"; then
  exec "$window"
fi

images="$build/app/headless/Images" # the build puts the sample pictures there when it is missing
if [ -x "$window" ]; then
  echo "No display here: the window needs a graphical session (X11 or Wayland)."
fi
cat <<TEXT
Starting the headless program picserverd instead; Ctrl+C ends it.
It serves the pictures in $(realpath -m "$images") on TCP port 5050 of every IPv4 interface.
Try it from another terminal:
    $build/app/client/picclient list
    $build/app/client/picclient get NAME      # a name from the list; saves ./NAME
TEXT
exec "$build/app/headless/picserverd"
