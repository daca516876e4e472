#!/usr/bin/env bash
# Builds the message wire-form fuzzer with clang (libFuzzer + AddressSanitizer
# + UndefinedBehaviorSanitizer) and runs it.
#
#   tests/fuzz/run_fuzz.sh [SECONDS] [extra libFuzzer flags...]
#
# SECONDS defaults to 60. The build goes to build-fuzz/ at the repository
# root; new inputs the fuzzer finds go to build-fuzz/corpus/ (the checked-in
# seeds in tests/fuzz/corpus/ are only read), crashes to build-fuzz/crash-*.
# Replay one input with: build-fuzz/fuzz_messages build-fuzz/crash-<id>
# Exploratory only: CI replays the seed corpus as a regular test instead.
set -euo pipefail
seconds="${1:-60}"
shift || true
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/build-fuzz"
mkdir -p "$out/corpus"
cd "$root"
if ! command -v clang++ >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang
fi
sources=$(ls quor/msgs/*.cpp quor/msgs/*/*.cpp quor/json/*.cpp)
clang++ -std=c++17 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$root" tests/fuzz/fuzz_messages.cpp $sources -o "$out/fuzz_messages"
cd "$out"
exec ./fuzz_messages -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 -malloc_limit_mb=64 \
  "$@" "$out/corpus" "$root/tests/fuzz/corpus"
