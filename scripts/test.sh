#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times:
# plainly, under AddressSanitizer + UndefinedBehaviorSanitizer, and under
# ThreadSanitizer; then runs the fuzz targets for a bounded time. Each
# phase ends with a line giving the seconds it took.
set -euo pipefail
cd "$(dirname "$0")/.."

# One line per phase with the time it took, so a slow phase shows in the log.
phase_start=$SECONDS
phase_done() {
  echo "--- $1: $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

scripts/install-deps.sh
phase_done "dependencies"

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

passed=0
skipped=0
suite() {
  local name=$1; shift
  echo "=== $name build ==="
  cmake -S . -B "build/$name" -G Ninja "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  phase_done "$name build"
  echo "=== $name tests ==="
  ctest --test-dir "build/$name" -j "$jobs" --output-on-failure --timeout 600 | tee "build/$name/ctest.log"
  # set -e and pipefail have stopped the script if any test failed. ctest
  # counts a skipped test as passed and lists it as "<n> - <name> (Skipped)".
  local total skips
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "build/$name/ctest.log" | tail -1)
  skips=$(grep -c ' - .* (Skipped)$' "build/$name/ctest.log" || true)
  phase_done "$name tests"
  echo "$name: $((total - skips)) passed, 0 failed, $skips skipped"
  passed=$((passed + total - skips))
  skipped=$((skipped + skips))
}

suite plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQH_BUILD_BENCH=ON
suite asan -DCMAKE_BUILD_TYPE=Debug -DQH_SANITIZE=address
suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQH_SANITIZE=thread

if [ -x fuzz/run.sh ]; then
  echo "=== fuzz ==="
  fuzz/run.sh
  phase_done "fuzz"
fi
echo "all suites: $passed passed, 0 failed, $skipped skipped"
