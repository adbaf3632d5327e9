#!/usr/bin/env bash
# Benchmarks (not part of CI or scripts/test.sh). Builds an optimised tree in
# build-bench/, then runs the benchmarks of bench/ and prints each figure
# beside the physical bound measured in the same run. Everything runs in a
# sandbox under build-bench/ on 127.0.0.1; nothing of the host changes.
#
#   scripts/bench.sh [NAME] [agent benchmark options]
#
# NAME runs one benchmark: agent (one run of the real agent: full
# synchronisation, incremental command latency, idle memory and memory under
# churn; options in bench/agent_bench.py --help, e.g. --sites 1000), scale
# (the full synchronisation and rebuild at 10,000 and 50,000 sites), redact,
# site-build, rebuild-all or loopback. Without NAME all run, the
# agent first.
# QV_BENCH_BUILD names another build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

names=(agent scale redact site-build rebuild-all loopback)
only=""
if [[ $# -gt 0 && $1 != -* ]]; then
  only=$1
  shift
  [[ " ${names[*]} " == *" $only "* ]] || { echo "unknown benchmark $only (${names[*]})" >&2; exit 2; }
fi

build=${QV_BENCH_BUILD:-build-bench}
# Optimised with symbols, so that a profile of the run names functions.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
ninja -j2 -C "$build" qvslave master-sim torvel-stub full-sync-bench idle-floor \
  redact-bench site-build-bench rebuild-all-bench loopback-bench >/dev/null

run() { [[ -z $only || $only == "$1" ]]; }
if run agent; then python3 bench/agent_bench.py --build "$build" "$@"; fi
if run scale; then python3 bench/agent_bench.py --build "$build" --scale; fi
if run redact; then "$build/bench/redact-bench"; fi
if run site-build; then "$build/bench/site-build-bench"; fi
if run rebuild-all; then "$build/bench/rebuild-all-bench"; fi
if run loopback; then "$build/bench/loopback-bench"; fi
