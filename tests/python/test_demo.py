"""The README's first command, shortened: simulator and controller in two
processes must reach PASS for both robot types.

The demo's rate criteria need a machine with CPU to spare; when it FAILs
the run is repeated once, so that a busy moment (a parallel build or test
run) is told apart from a broken road, which fails both times."""
import glob
import os
import subprocess
import sys

import pytest

RUN_DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                        "..", "..", "examples", "demo", "run_demo.py")


def module_folder():
    for p in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if p and glob.glob(os.path.join(p, "_robot*.so")):
            return p
    return None


@pytest.mark.parametrize("robot", ["PointFoot", "Wheellegged"])
def test_demo_passes_for_three_seconds(robot):
    assert module_folder(), "PYTHONPATH names no folder with the built _robot module"

    outputs = []
    for _ in range(2):
        sut = subprocess.run([sys.executable, RUN_DEMO, "--robot", robot, "--seconds", "3"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        outputs.append(sut.stdout)
        if sut.returncode == 0:
            break

    assert sut.returncode == 0, "\n".join(outputs)
    assert "PASS" in sut.stdout.splitlines(), sut.stdout
