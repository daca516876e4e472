#!/usr/bin/env bash
# Checks what `cmake --install` gives a native user: every installed header
# compiles on its own from the installed tree, and the README's native
# programs and the examples build and link as an outside CMake project
# through find_package(quor), so against the installed headers and the
# exported symbols of libquor alone.
# Usage: scripts/check_install.sh [BUILD_DIR]   (an already built tree)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null

status=0
while IFS= read -r -d '' header; do
  rel=${header#"$work"/prefix/include/}
  if ! printf '#include "%s"\n' "$rel" |
       g++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$work/prefix/include" \
         -x c++ - 2>"$work/err"; then
    echo "installed header does not compile on its own: $rel" >&2
    cat "$work/err" >&2
    status=1
  fi
done < <(find "$work/prefix/include" -name '*.h' -print0)

# Each ```cpp block of the README that has a main() is one program.
mkdir -p "$work/app"
awk -v dir="$work/app" '
  /^```cpp$/ { n++; file = dir "/readme_" n ".cpp"; inside = 1; next }
  /^```$/ { inside = 0; next }
  inside { print > file }
' README.md
programs=()
for f in "$work"/app/readme_*.cpp; do
  grep -q 'int main' "$f" && programs+=("$(basename "$f" .cpp)")
done
if [ ${#programs[@]} -eq 0 ]; then
  echo "no native program found in README.md" >&2
  exit 1
fi
for f in examples/*.cpp; do
  cp "$f" "$work/app/"
  programs+=("$(basename "$f" .cpp)")
done
{
  echo 'cmake_minimum_required(VERSION 3.16)'
  echo 'project(outside_user LANGUAGES CXX)'
  echo 'set(CMAKE_CXX_STANDARD 17)'
  echo 'find_package(quor REQUIRED)'
  for p in "${programs[@]}"; do
    echo "add_executable($p $p.cpp)"
    echo "target_link_libraries($p PRIVATE quor::quor)"
  done
} > "$work/app/CMakeLists.txt"
if ! cmake -S "$work/app" -B "$work/app/build" -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/log" 2>&1 ||
   ! cmake --build "$work/app/build" -j4 >>"$work/log" 2>&1; then
  cat "$work/log" >&2
  echo "the README's native programs or the examples do not build against the installed package" >&2
  status=1
fi

# Nothing of the tree's internals is installed.
for internal in quor/node/dds quor/node/agent quor/process/signals.h python; do
  if [ -e "$work/prefix/include/$internal" ]; then
    echo "internal path installed: $internal" >&2
    status=1
  fi
done

if [ "$status" -eq 0 ]; then
  echo "install: ${#programs[@]} programs (README, examples) build against the installed package"
fi
exit "$status"
