#!/usr/bin/env bash
# Installs the Debian packages the hub and its tests need, when missing.
set -euo pipefail
packages=(cmake ninja-build g++ clang pkg-config libmseed-dev libzip-dev zlib1g-dev
          libgtest-dev libgmock-dev libbenchmark-dev python3 python3-pyftpdlib libxml2-utils libxml2-dev
          libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
