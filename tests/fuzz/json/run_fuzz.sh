#!/usr/bin/env bash
# Builds the JSON reader fuzzer with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs it.
#
#   tests/fuzz/json/run_fuzz.sh RUNS [WORKERS] [extra libFuzzer flags...]
#
# RUNS inputs per worker (default 1000000), WORKERS parallel processes
# (default 1). The build goes to build-fuzz-json/ at the repository root;
# new inputs go to build-fuzz-json/corpus/ (the checked-in seeds in
# tests/fuzz/json/corpus/ are only read), crashes to build-fuzz-json/crash-*.
# Replay one input with: build-fuzz-json/fuzz_json_reader build-fuzz-json/crash-<id>
# Exploratory only: CI replays the seed corpus as a regular test instead.
set -euo pipefail
runs="${1:-1000000}"
workers="${2:-1}"
shift $(( $# > 2 ? 2 : $# )) || true
root="$(cd "$(dirname "$0")/../../.." && pwd)"
out="$root/build-fuzz-json"
mkdir -p "$out/corpus"
cd "$root"
if ! command -v clang++ >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang
fi
sources=$(ls quor/msgs/*.cpp quor/msgs/*/*.cpp quor/json/*.cpp)
clang++ -std=c++17 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined,float-cast-overflow -fno-sanitize-recover=all \
  -I"$root" tests/fuzz/json/fuzz_json_reader.cpp $sources -o "$out/fuzz_json_reader"
cd "$out"
exec ./fuzz_json_reader -runs="$runs" -jobs="$workers" -workers="$workers" -max_len=1024 \
  -rss_limit_mb=1024 -malloc_limit_mb=256 -dict="$root/tests/fuzz/json/json.dict" \
  "$@" "$out/corpus" "$root/tests/fuzz/json/corpus"
