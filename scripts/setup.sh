#!/usr/bin/env bash
# Installs what the build needs (Debian 12, as root) and builds one
# configuration.  Usage: scripts/setup.sh BUILD_DIR [extra cmake arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make libfastrtps-dev libfastcdr-dev libasio-dev libgtest-dev libgmock-dev
          python3 python3-dev python3-pytest fastdds-tools iproute2)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build_dir=${1:-build}
shift || true
cmake -S . -B "$build_dir" -DPython3_EXECUTABLE=/usr/bin/python3 "$@" >/dev/null
# QUOR_BUILD_TARGET limits the build to one target (e.g. one test binary).
cmake --build "$build_dir" -j"$(nproc)" ${QUOR_BUILD_TARGET:+--target "$QUOR_BUILD_TARGET"}
