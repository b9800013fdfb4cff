#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; does nothing when all are there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libgl-dev libxcb1-dev
  qt6-qpa-plugins fonts-dejavu-core xvfb
  clang
  dpkg-dev file
  libclang-rt-dev
  libsystemd-dev
  libboost1.81-dev libturbojpeg0-dev libjpeg62-turbo-dev libexif-dev libarchive-dev libicu-dev unzip python3-pil
  libavahi-client-dev libdbus-1-dev avahi-daemon avahi-utils dbus libqrencode-dev zbar-tools librsvg2-bin
  chromium chromium-driver python3-selenium curl
  # The tests start haproxy processes of their own, in network namespaces; the haproxy service
  # that Debian starts on a machine with systemd listens on no port with its default configuration.
  haproxy
  # tools/repeat-test.sh keeps the machine busy with it while it runs tests again and again.
  stress-ng
  # The programs' messages in other languages: msgfmt and xgettext build and check the
  # catalogues (po/); the tests of the translations make the Czech locale from the locales'
  # sources with localedef.
  gettext locales
  # The manual pages are written in scdoc; tools/package-test.sh checks the package with lintian
  # and renders the installed pages with man.
  scdoc lintian man-db
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
