#!/usr/bin/env bash
# The crash and fault soak: builds the agent, master-sim, torvel-stub and the
# soak driver (tests/soak/) optimised in build-soak/, then runs the driver once
# under a time limit. It kills the agent at random moments while master-sim
# streams a full synchronisation and incremental commands, adds a web server
# refusing reloads, a master closing in the middle of a package, a web server
# that hangs and a full disk, and compares the store and the generated files
# with a run of the same stream without any of that. Prints one summary line;
# exits 1 on any mismatch (details in build-soak/soak.log).
#   usage: scripts/soak.sh [driver options, e.g. --kills 120 --seed 1]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-soak
limit_seconds=${SOAK_TIME_LIMIT:-2400}

bash "$root/scripts/deps.sh"
# -O2: GCC 12 at -O3 warns falsely (stringop-overflow) and -Werror stops it.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQV_SOAK=ON >/dev/null
if ! ninja -C "$build" -j2 soak >"$build/build.log" 2>&1; then
  tail -30 "$build/build.log"
  echo "soak: the build failed; see $build/build.log"
  exit 1
fi

log=$build/soak.log
status=0
timeout --kill-after=30 "$limit_seconds" "$build/tests/soak/soak" "$@" >"$log" 2>&1 || status=$?
summary=$(grep '^soak: [0-9]* kills' "$log" | tail -1 || true)
if [[ -z $summary ]]; then
  echo "soak: no summary (status $status, time limit ${limit_seconds}s); see $log"
  exit 1
fi
echo "$summary"
if ((status != 0)); then
  echo "soak: details in $log" >&2
  exit 1
fi
