#!/usr/bin/env bash
# Writes cmake/qvslave.order, the order in which the linker lays out the
# agent's functions: what the agent runs until it is idle after the login
# first, then what a synchronisation and churn run. The kernel maps code in
# stretches of 64 KiB around each page that runs, so code that runs together
# should lie together. Runs the agent benchmark at 1,000 sites under callgrind
# (a few minutes). Run it after larger changes: a stale order costs memory,
# never correctness, and the benchmark shows it (idle memory).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh valgrind >/dev/null

build=${QV_BENCH_BUILD:-build-bench}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
scripts/bench.sh agent --sites 1000 --paced 20 --churn-s 10 \
  --profile callgrind --profile-out "$out/callgrind.out" >"$out/bench.log" ||
  { cat "$out/bench.log" >&2; exit 1; }
python3 bench/function_order.py "$build/qvslave" "$out/callgrind.out.1" "$out/callgrind.out" \
  >"$out/order"
mv "$out/order" cmake/qvslave.order
echo "cmake/qvslave.order: $(wc -l <cmake/qvslave.order) functions"
