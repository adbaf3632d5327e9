#!/usr/bin/env bash
# Builds the agent with release flags in its own build directory and makes
# the Debian package with CPack; prints the package's path on standard output
# (the build's messages go to standard error). Installs nothing of the agent
# on this machine. `--check` then runs the packaging tests against that
# package, which install only into temporary directories, and lintian on it.
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
[[ ${1:-} == --check ]] && check=true
if $check; then bash scripts/deps.sh lintian >&2; else bash scripts/deps.sh >&2; fi
dir=build-package
# -O2: g++ 12 at -O3 reports false string-overflow warnings, fatal under -Werror.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >&2
jobs=$(nproc)
ninja -C "$dir" -j"$jobs" qvslave >&2
rm -rf "$dir/package"
(cd "$dir" && cpack -G DEB >&2)
deb=$(ls "$PWD/$dir"/package/qvslave_*.deb)
echo "$deb"

if $check; then
  ninja -C "$dir" -j"$jobs" test_packaging >&2
  QV_DEB="$deb" "$dir/tests/packaging/test_packaging"
fi
