#!/usr/bin/env bash
# Checks that the library's and the module's sources catch "anything" only
# inside runContained (quor/runtime/contain.h). A bare `catch (...)` also
# catches the forced unwind that ends a thread (pthread_exit, a
# cancellation, an interpreter ending its threads); caught and not rethrown,
# that unwind aborts the whole process ("exception not rethrown"). Code that
# must keep a failure from its caller runs the code inside runContained,
# which lets that one unwind pass on.
set -euo pipefail
cd "$(dirname "$0")/.."

# Comments are left out: only code counts.
found=$(find platform quor kestsdk python \
          \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) \
          ! -path quor/runtime/contain.h -print0 2>/dev/null |
        xargs -0 -r awk '
          { code = $0; sub(/\/\/.*/, "", code) }
          code ~ /catch[[:space:]]*\([[:space:]]*\.\.\.[[:space:]]*\)/ { print FILENAME ":" FNR ": " $0 }')

if [ -n "$found" ]; then
  printf '%s\n' "$found" >&2
  echo "a bare catch (...) swallows the unwind that ends a thread: run the code inside runContained (quor/runtime/contain.h)" >&2
  exit 1
fi
echo "contained: no bare catch (...) outside runContained"
