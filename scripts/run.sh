#!/usr/bin/env bash
# Installs what is missing, builds the hub and runs it with its defaults in
# the working folder ./run (created when missing). Once the hub is up it
# says where it runs, on which ports, and how to stop it: create the file
# run/shutdown, or Ctrl-C / SIGTERM this script (passed on to the hub).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQH_BUILD_TESTS=OFF >/dev/null
cmake --build build/run -j "$(nproc)" --target quarnelhub
# The settings folder holds the properties file and the version files; a
# missing properties file leaves every key at its default. It is the hub's
# and the operator's alone (0755, whatever the umask): no other program
# writes there, unlike the folders the hub makes for them (0777).
mkdir -p run
mkdir -p -m 0755 run/settings
cd run
folder=$(pwd)
log="log/log.$(date -u +%Y%m%d).qh.txt"
# Only what this run adds to today's hub Log counts.
before=$(stat -c %s "$log" 2>/dev/null || echo 0)
../build/run/src/quarnelhub "$@" &
hub=$!
trap 'kill -TERM "$hub" 2>/dev/null || true' TERM INT HUP

# The hub logs each listening port as it starts it (at most 15 s here).
ports=""
new=""
for _ in $(seq 1 150); do
  kill -0 "$hub" 2>/dev/null || break
  new=$(tail -c +"$((before + 1))" "$log" 2>/dev/null || true)
  ports=$(sed -n 's/.*Socket Thread created port = \([0-9]*\).*/\1/p' <<<"$new" | paste -sd ' ' -)
  if [[ -n $ports || $new == *"serves nothing"* ]]; then break; fi
  sleep 0.1
done
if kill -0 "$hub" 2>/dev/null; then
  echo "QuarnelHub runs (pid $hub) in $folder"
  echo "  recorders: TCP ports ${ports:-none (see $folder/$log)}; serial COM1..COM12 unless serialenabled=0"
  echo "  settings: $folder/settings/quarnelhub.props; hub Log: $folder/$log"
  echo "  stop: touch $folder/shutdown (looked for every 10 s), or Ctrl-C here, or kill -TERM $hub"
fi

# A trapped signal ends wait early: wait again until the hub has ended.
status=0
while :; do
  if wait "$hub"; then status=0; else status=$?; fi
  kill -0 "$hub" 2>/dev/null || break
done
exit "$status"
