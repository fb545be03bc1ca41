#!/usr/bin/env bash
# Builds the frame reader's libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) from the shared and link sources, then feeds it
# for a bounded time (QH_FUZZ_SECONDS, default 60), starting from the seed
# corpus and the kept crash inputs. Everything it makes lies under
# fuzz/artifacts/ (git-ignored); a crash leaves its input there as crash-*
# and fails the script. Fix the crash, then copy that input into
# fuzz/regressions/: the link tests replay every file kept there.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${QH_FUZZ_SECONDS:-60}
parallel=${QH_FUZZ_JOBS:-4}
cxx=${QH_FUZZ_CXX:-clang++}
out=fuzz/artifacts
build=$out/build
mkdir -p "$build/obj" "$out/corpus" "$out/work" fuzz/regressions

flags=(-std=c++17 -g -O1 -Wall -Wextra -fno-omit-frame-pointer
       -fsanitize=address,undefined -fno-sanitize-recover=undefined -Isrc -Itests)
# The link code and the target are held to no warnings under clang too; the
# shared code is built here only to be linked in.
strict=(-Werror)

# An object is stale when it or its dependency list is missing, or when a
# file it was built from is newer.
stale() {
  local obj=$1 dep
  [ -f "$obj" ] && [ -f "$obj.d" ] || return 0
  for dep in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$obj.d"); do
    [ "$dep" -nt "$obj" ] && return 0
  done
  return 1
}

# libFuzzer's runtime comes with clang's runtime libraries (Debian:
# libclang-rt-14-dev, which clang only recommends).
if ! command -v "$cxx" >/dev/null \
   || [ ! -f "$("$cxx" -print-file-name="libclang_rt.fuzzer-$(uname -m).a")" ]; then
  echo "fuzz: $cxx with libFuzzer is missing; install clang and libclang-rt-14-dev"
  exit 1
fi
echo "fuzz: building with $cxx"
objects=()
failed=0
for src in src/shared/*.cpp src/link/*.cpp; do
  obj=$build/obj/$(echo "${src%.cpp}" | tr '/' '_').o
  objects+=("$obj")
  if stale "$obj"; then
    extra=()
    case "$src" in src/link/*) extra=("${strict[@]}") ;; esac
    "$cxx" "${flags[@]}" "${extra[@]}" -fsanitize=fuzzer-no-link -MMD -MF "$obj.d" -c "$src" -o "$obj" &
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || failed=1; done
  fi
done
while [ -n "$(jobs -rp)" ]; do wait -n || failed=1; done
wait || failed=1
[ "$failed" -eq 0 ] || { echo "fuzz: build failed"; exit 1; }

# The target takes from the archive only the objects it needs.
rm -f "$build/libqhfuzz.a"
ar rcs "$build/libqhfuzz.a" "${objects[@]}"
"$cxx" "${flags[@]}" "${strict[@]}" -fsanitize=fuzzer fuzz/packetReaderFuzz.cpp "$build/libqhfuzz.a" \
  $(pkg-config --libs mseed libzip) -lz -lpthread -o "$build/packetReaderFuzz"

seeds=(fuzz/corpus)
if [ -n "$(ls -A fuzz/regressions)" ]; then seeds+=(fuzz/regressions); fi
echo "fuzz: packetReaderFuzz for ${seconds}s (log in $out/packetReaderFuzz.log)"
export QH_FUZZ_WORK=$PWD/$out/work
if "$build/packetReaderFuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" "${seeds[@]}" \
     >"$out/packetReaderFuzz.log" 2>&1; then
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$out/packetReaderFuzz.log" || true
  echo "fuzz: no crash"
else
  tail -n 60 "$out/packetReaderFuzz.log"
  echo "fuzz: packetReaderFuzz FAILED; the input is in $out/ (crash-*, leak-*, timeout-*, oom-*)"
  exit 1
fi
