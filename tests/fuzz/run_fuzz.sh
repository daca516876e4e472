#!/usr/bin/env bash
# Builds one fuzz target with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs it.
#
#   tests/fuzz/run_fuzz.sh TARGET [SECONDS] [extra libFuzzer flags...]
#
# TARGET is a folder of tests/fuzz/ (messages, dds_sample, json, agent_frame): its one fuzz_*.cpp
# is the target, its corpus/ the checked-in seeds, and a *.dict beside them,
# if any, the fuzzer's dictionary. SECONDS defaults to 60.
# The build goes to build-fuzz/ at the repository root; new inputs the fuzzer
# finds go to build-fuzz/TARGET/corpus/ (the checked-in seeds are only read),
# crashes to build-fuzz/TARGET/crash-*.
# Replay one input with: build-fuzz/TARGET/fuzz_TARGET build-fuzz/TARGET/crash-<id>
# Exploratory only: CI replays each seed corpus as a regular test instead.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 TARGET [SECONDS] [libFuzzer flags...]" >&2
  exit 2
fi
target="$1"
shift
seconds="${1:-60}"
shift || true
root="$(cd "$(dirname "$0")/../.." && pwd)"
dir="$root/tests/fuzz/$target"
shopt -s nullglob
target_sources=("$dir"/fuzz_*.cpp)
dicts=("$dir"/*.dict)
shopt -u nullglob
if [ ${#target_sources[@]} -ne 1 ]; then
  echo "expected one fuzz_*.cpp in $dir" >&2
  exit 2
fi
dict_flags=()
if [ ${#dicts[@]} -gt 0 ]; then
  dict_flags=(-dict="${dicts[0]}")
fi
out="$root/build-fuzz/$target"
mkdir -p "$out/corpus"
cd "$root"
if ! command -v clang++ >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang
fi
# Only the code on the parser's road is built instrumented; what else a
# target needs is linked as installed.
sources=$(ls quor/msgs/*.cpp quor/msgs/*/*.cpp quor/json/*.cpp)
libs=()
limits=(-max_len=4096 -malloc_limit_mb=64)
case "$target" in
  dds_sample)
    sources="$sources quor/node/dds/quor_dds_msg_pub_sub_type.cpp quor/runtime/caller_id.cpp"
    libs=(-lfastrtps -lfastcdr)
    ;;
  json)
    # Documents fan out: a short text may build a large tree.
    limits=(-max_len=1024 -malloc_limit_mb=256)
    ;;
  agent_frame)
    # Logging and the caller id come from an ordinary build in build/.
    if [ ! -e "$root/build/libquor.so" ]; then
      echo "no build/libquor.so: build the library first (bash scripts/setup.sh build)" >&2
      exit 2
    fi
    sources="quor/node/agent/agent_frame.cpp quor/node/agent/frame_parser.cpp quor/node/agent/udp_fragments.cpp"
    libs=(-L"$root/build" -lquor -Wl,-rpath,"$root/build")
    ;;
esac
clang++ -std=c++17 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$root" "${target_sources[0]}" $sources "${libs[@]}" -o "$out/fuzz_$target"
cd "$out"
exec "./fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=1024 "${limits[@]}" \
  "${dict_flags[@]}" "$@" "$out/corpus" "$dir/corpus"
