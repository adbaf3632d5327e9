#!/usr/bin/env bash
# Benchmarks (not part of CI or scripts/test.sh). Builds an optimised tree in
# build-bench/, then runs each benchmark of bench/ and prints its figures
# beside the physical bound measured in the same run. Everything runs in a
# sandbox under build-bench/ on 127.0.0.1; nothing of the host changes.
# Extra arguments go to the full-synchronisation benchmark (see
# bench/full_sync.py --help), e.g. --sites 1000. The whole-site build
# benchmark, the rebuild of every site at the end of a full synchronisation
# and the loopback endpoint's benchmark follow it. QV_BENCH_BUILD names
# another build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QV_BENCH_BUILD:-build-bench}
# Optimised with symbols, so that a profile of the run names functions.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" qvslave master-sim torvel-stub full-sync-bench site-build-bench \
  rebuild-all-bench loopback-bench >/dev/null

python3 bench/full_sync.py --build "$build" "$@"
"$build/bench/site-build-bench"
"$build/bench/rebuild-all-bench"
"$build/bench/loopback-bench"
