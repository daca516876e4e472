#!/usr/bin/env bash
# Sets up, builds and runs the main job: a Python simulator and a Python
# controller in two processes, for both robot types. Exit status 0 only when
# both runs print PASS. Extra arguments go to the launcher (e.g. --seconds 5).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
status=0
for robot in PointFoot Wheellegged; do
  PYTHONPATH=build/python /usr/bin/python3 examples/demo/run_demo.py --robot "$robot" "$@" || status=1
done
exit $status
