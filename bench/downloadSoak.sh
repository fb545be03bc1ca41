#!/usr/bin/env bash
# Runs the seeded whole-session download table (a recorder that loses,
# delays, repeats and reorders answers; the hub killed and restarted at
# drawn instants) over many seeds, outside the test command. Usage:
#   bench/downloadSoak.sh [build folder] [first-last]    (build/plain, 1-200)
# Ends with the number of failed seeds; the failures' lines are in the
# output before it.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
seeds=${2:-1-200}
binary="$build/tests/SeisServerStateDownloadTest"
if [ ! -x "$binary" ]; then
  echo "downloadSoak: $binary is missing; build its target first" >&2
  exit 2
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
QH_DOWNLOAD_SEEDS=$seeds "$binary" --gtest_filter='Seeds/SeededDownload.*' 2>&1 |
  grep -v ': Warning: Data integrity check' | tee "$out"
status=${PIPESTATUS[0]}
echo "downloadSoak: seeds $seeds, $(grep -c '^\[  FAILED  \] Seeds/.*GetParam.*ms)$' "$out") failed"
exit "$status"
