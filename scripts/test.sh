#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times:
# plainly, under AddressSanitizer + UndefinedBehaviorSanitizer, and under
# ThreadSanitizer; then runs the fuzz targets for a bounded time. Each
# phase ends with a line giving the seconds it took, a failed one too, and
# the script ends with one line of the tests passed, failed and skipped,
# whichever way it ends; its status is non-zero when anything failed, or
# when /tmp's mode or owner is not as the suites found it.
set -euo pipefail
cd "$(dirname "$0")/.."

# The phase under way, so that a failure still closes it with its line.
phase=""
phase_start=$SECONDS
phase_begin() {
  phase=$1
  phase_start=$SECONDS
}
phase_done() {
  echo "--- $phase: $((SECONDS - phase_start)) s"
  phase=""
}

passed=0
failed=0
skipped=0
finish() {
  local status=$?
  trap - EXIT
  local stopped=$phase
  if [ -n "$phase" ]; then phase_done; fi
  if [ "$status" -ne 0 ]; then echo "failed in ${stopped:-the script}: status $status"; fi
  echo "all suites: $passed passed, $failed failed, $skipped skipped"
  exit "$status"
}
trap finish EXIT

# The system's temporary folder, as the suites found it: no test may change
# its mode or owner (a 0700 /tmp shuts every other account out of it).
tmp_state() { stat -c '%a %U:%G' /tmp; }
tmp_before=$(tmp_state)
check_tmp() {
  local now
  now=$(tmp_state)
  if [ "$now" != "$tmp_before" ]; then
    echo "/tmp changed during $phase: mode and owner were $tmp_before, now $now"
    failed=$((failed + 1))
    exit 1
  fi
}

phase_begin "dependencies"
scripts/install-deps.sh
phase_done

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

suite() {
  local name=$1; shift
  phase_begin "$name build"
  echo "=== $name build ==="
  cmake -S . -B "build/$name" -G Ninja "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  phase_done
  phase_begin "$name tests"
  echo "=== $name tests ==="
  local status=0
  ctest --test-dir "build/$name" -j "$jobs" --output-on-failure --timeout 600 | tee "build/$name/ctest.log" ||
    status=$?
  # ctest counts a skipped test as passed and lists it as "<n> - <name> (Skipped)".
  local total fails skips
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "build/$name/ctest.log" | tail -1)
  fails=$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' "build/$name/ctest.log" | tail -1)
  skips=$(grep -c ' - .* (Skipped)$' "build/$name/ctest.log" || true)
  total=${total:-0}
  fails=${fails:-0}
  passed=$((passed + total - fails - skips))
  failed=$((failed + fails))
  skipped=$((skipped + skips))
  echo "$name: $((total - fails - skips)) passed, $fails failed, $skips skipped"
  check_tmp
  [ "$status" -eq 0 ] || exit "$status"
  phase_done
}

suite plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQH_BUILD_BENCH=ON
suite asan -DCMAKE_BUILD_TYPE=Debug -DQH_SANITIZE=address
suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQH_SANITIZE=thread

if [ -x fuzz/run.sh ]; then
  phase_begin "fuzz"
  echo "=== fuzz ==="
  fuzz/run.sh
  check_tmp
  phase_done
fi
