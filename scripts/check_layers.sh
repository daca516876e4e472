#!/usr/bin/env bash
# Checks that the library's and the module's sources include one another only
# down the layers (docs/layout.md). Every `#include "..."` of a repository
# path is an edge from the including file's layer to the included file's
# layer; system and library includes are not edges. An edge inside one layer
# is always allowed; any edge between layers must be in the list below.
set -euo pipefail
cd "$(dirname "$0")/.."

# The layer a repository path belongs to; empty for paths of no layer.
layer_of() {
  case "$1" in
    platform/*) echo platform ;;
    quor/runtime/*) echo runtime ;;
    quor/msgs/*) echo msgs ;;
    quor/json/*) echo json ;;
    quor/node/dds/*) echo node/dds ;;
    quor/node/agent/*) echo node/agent ;;
    quor/node/*) echo node ;;
    quor/process/*) echo process ;;
    kestsdk/*) echo kestsdk ;;
    python/*) echo python ;;
    *) echo "" ;;
  esac
}

# Allowed edges between layers, "from to": each layer may reach every layer
# below it. Not listed, so refused: node/dds and node/agent reaching each
# other, and json reaching msgs (messages use the JSON code, not the other
# way round).
allowed="
runtime platform
msgs platform
msgs runtime
msgs json
json platform
json runtime
node platform
node runtime
node msgs
node json
node/dds platform
node/dds runtime
node/dds msgs
node/dds json
node/dds node
node/agent platform
node/agent runtime
node/agent msgs
node/agent json
node/agent node
process platform
process runtime
process msgs
process json
process node
process node/dds
process node/agent
kestsdk platform
kestsdk runtime
kestsdk msgs
kestsdk json
kestsdk node
kestsdk node/dds
kestsdk node/agent
kestsdk process
python platform
python runtime
python msgs
python json
python node
python node/dds
python node/agent
python process
python kestsdk
"

is_allowed() {
  [ "$1" = "$2" ] && return 0
  grep -qx "$1 $2" <<<"$allowed"
}

status=0
while IFS= read -r -d '' file; do
  from=$(layer_of "$file")
  [ -n "$from" ] || continue
  while IFS=: read -r line target; do
    # Only repository paths are edges: a file of the tree, or a path into
    # one of its top folders.
    top=${target%%/*}
    [ -e "$target" ] || [ -d "$top" ] || continue
    to=$(layer_of "$target")
    if [ -z "$to" ]; then
      echo "$file:$line: includes \"$target\", which belongs to no library layer" >&2
      status=1
    elif ! is_allowed "$from" "$to"; then
      echo "$file:$line: $from may not include $to (\"$target\")" >&2
      status=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
           sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/')
done < <(find platform quor kestsdk python \( -name '*.h' -o -name '*.cpp' \) -print0 2>/dev/null)

if [ "$status" -eq 0 ]; then
  echo "layers: every include points down"
fi
exit "$status"
