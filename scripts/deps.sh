#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need, and
# the packages named as arguments (what one script alone needs).
# Quick when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format lld
  libfmt-dev libsqlite3-dev sqlite3 libssl-dev openssl zlib1g-dev
  libcurl4-openssl-dev libmicrohttpd-dev nlohmann-json3-dev libpugixml-dev
  libpng-dev libunistring-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 curl iproute2 util-linux
  file systemd  # the package build (cpack reads the binaries' types); systemd-analyze for the unit
  prometheus  # promtool and a real server for the alert rules' and the scrape tests
  chromium  # the status page's browser test
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
