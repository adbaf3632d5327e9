#!/usr/bin/env bash
# Builds with -Wall -Wextra -Werror and runs the tests.
#   scripts/test.sh        the whole suite twice: once as is, once under
#                          AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan   a clang build with ThreadSanitizer whose thread-safety
#                          analysis (-Wthread-safety) must pass too, then the
#                          tests of the subjects that run threads
# No debug information: it would double the build time of a CI run.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-all}
case $mode in
  all | tsan) ;;
  *)
    echo "usage: $0 [tsan]" >&2
    exit 2
    ;;
esac

bash scripts/deps.sh

run_suite() {
  local dir=$1 labels=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja "$@"
  ninja -C "$dir"
  ctest --test-dir "$dir" --output-on-failure --timeout 900 -j2 ${labels:+-L "$labels"}
}

if [[ $mode == tsan ]]; then
  # The first race report ends the process, so a race in the agent under an
  # end-to-end test fails that test too.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite build-tsan 'engine|master|rpc|services|util|e2e' -DCMAKE_BUILD_TYPE= \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wthread-safety" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
  exit 0
fi

run_suite build '' -DCMAKE_BUILD_TYPE=
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan '' -DCMAKE_BUILD_TYPE= -DQV_SANITIZE=ON
