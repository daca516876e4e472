#!/usr/bin/env bash
# Builds the agent-frame fuzzer with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs it.
#
#   tests/fuzz/agent_frame/run.sh [SECONDS] [extra libFuzzer flags...]
#
# The frame, parser and fragment code is built instrumented; the rest of the
# library (logging, caller id) is linked from an ordinary build in build/
# (bash scripts/setup.sh build). New inputs go to build-fuzz/agent_frame/corpus/,
# crashes to build-fuzz/agent_frame/crash-*; the seeds in corpus/ beside this
# script are only read. Exploratory only: CI replays the seeds as a test.
set -euo pipefail
seconds="${1:-60}"
shift || true
root="$(cd "$(dirname "$0")/../../.." && pwd)"
dir="$root/tests/fuzz/agent_frame"
out="$root/build-fuzz/agent_frame"
lib="$root/build"
mkdir -p "$out/corpus"
cd "$root"
if ! command -v clang++ >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang
fi
if [ ! -e "$lib/libquor.so" ]; then
  echo "no $lib/libquor.so: build the library first (bash scripts/setup.sh build)" >&2
  exit 2
fi
clang++ -std=c++17 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$root" "$dir/fuzz_agent_frame.cpp" quor/node/agent/agent_frame.cpp quor/node/agent/frame_parser.cpp \
  quor/node/agent/udp_fragments.cpp -L"$lib" -lquor -Wl,-rpath,"$lib" -o "$out/fuzz_agent_frame"
cd "$out"
exec ./fuzz_agent_frame -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 -malloc_limit_mb=64 \
  "$@" "$out/corpus" "$dir/corpus"
