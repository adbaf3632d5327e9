#!/usr/bin/env bash
# Builds with -Wall -Wextra -Werror and runs the whole suite twice: once as
# is, once under AddressSanitizer + UndefinedBehaviorSanitizer. No debug
# information: it would double the build time of a CI run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@"
  ninja -C "$dir"
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j2
}

run_suite build -DCMAKE_BUILD_TYPE=
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE= -DQV_SANITIZE=ON
