#!/usr/bin/env bash
# Installs what is missing, builds the hub and runs it with its defaults in
# the working folder ./run (created when missing). Stop it by creating the
# file run/shutdown.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQH_BUILD_TESTS=OFF >/dev/null
cmake --build build/run -j "$(nproc)" --target quarnelhub
# The settings folder holds the properties file and the version files; a
# missing properties file leaves every key at its default.
mkdir -p run/settings
cd run
exec ../build/run/src/quarnelhub "$@"
