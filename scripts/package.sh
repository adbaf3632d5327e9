#!/usr/bin/env bash
# Builds the agent (release flags, its own build directory) and makes the
# Debian package with CPack; prints the package's path. Installs nothing on
# this machine: the package is only built. `--check` then runs the packaging
# tests against it (installing into temporary directories only).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh >/dev/null
dir=build-package
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$dir" -j2 qvslave >/dev/null
rm -rf "$dir/package"
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$PWD/$dir"/package/qvslave_*.deb)
echo "$deb"

if [[ ${1:-} == --check ]]; then
  ninja -C "$dir" -j2 test_packaging >/dev/null
  QV_DEB="$deb" ctest --test-dir "$dir" -R '^Packag' --output-on-failure
fi
