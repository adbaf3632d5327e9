#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs
# each (or the TARGETs named) for SECONDS, starting from its seed corpus
# (fuzz/corpus/<target>/) in a fresh working corpus. Prints per target the
# executions and whether it found anything; exits 1 when any target did.
#   usage: scripts/fuzz.sh SECONDS [TARGET...]
set -euo pipefail

seconds=${1:-}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
targets=(package messages xml_reply xml_json json punycode generators)
shift
if (($# > 0)); then
  targets=("$@")
fi

bash "$root/scripts/deps.sh"
clang=/usr/bin/clang++
if [[ ! -x $clang ]]; then
  echo "fuzz: $clang is missing (Debian packages clang and libclang-rt-dev)" >&2
  exit 1
fi

# The sanitizers and coverage instrumentation reach the libraries too.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_COMPILER="$clang" \
  -DQV_FUZZ=ON -DQV_SANITIZE=ON -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -g -O1" >/dev/null
ninja -C "$build" -j1 "${targets[@]/#/fuzz_}"

# The generators' store and files live under TMPDIR: memory is faster than
# a disk that syncs every write.
if [[ -z ${TMPDIR:-} && -w /dev/shm ]]; then
  export TMPDIR=/dev/shm
fi
found=0
printf '%-12s %12s %8s  %s\n' target executions seconds result
for t in "${targets[@]}"; do
  work=$build/corpus-run/$t
  findings=$build/findings/$t
  rm -rf "$work" "$findings"
  mkdir -p "$work" "$findings"
  log=$build/fuzz-$t.log
  status=0
  # -timeout: one input running longer than this is a finding (a hang). It
  # is generous because a run shares the machine with builds.
  "$build/fuzz/fuzz_$t" "$work" "$root/fuzz/corpus/$t" -max_total_time="$seconds" \
    -timeout=60 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  result="nothing found"
  if ((status != 0)) || [[ -n $(ls -A "$findings") ]]; then
    result="FOUND: see $log and $findings/"
    found=1
  fi
  printf '%-12s %12s %8s  %s\n' "$t" "${runs:-?}" "$seconds" "$result"
done
exit $found
