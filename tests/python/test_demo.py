"""The README's first command, shortened: simulator and controller in two
processes must reach PASS for both robot types.

The demo's rate criteria need a machine with CPU to spare; a run that
ends with FAIL is repeated, up to three runs, so that a busy moment (a
parallel build or test run) is told apart from a broken road, which fails
every time. A run that overstays its time limit is not repeated. The
sanitizer build, several times slower, runs the loops at 200 Hz instead of
the demo's 500 Hz."""
import glob
import os
import subprocess
import sys

import pytest

RUN_DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                        "..", "..", "examples", "demo", "run_demo.py")


def under_sanitizer():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def demo_env():
    """The sanitizer build runs the interpreter with libasan preloaded. The
    interpreter does not load the C++ runtime, so the C++ exceptions Fast DDS
    throws and catches while opening sockets would abort: the runtime is
    preloaded too. The uninstrumented Fast DDS frees some objects with a size
    other than their allocation's; that check reports the library, not this
    project, and is switched off. Both demo processes inherit this."""
    env = dict(os.environ)
    preload = env.get("LD_PRELOAD", "")
    if under_sanitizer():
        if "libstdc++" not in preload:
            env["LD_PRELOAD"] = preload + " libstdc++.so.6"
        options = env.get("ASAN_OPTIONS", "")
        if "new_delete_type_mismatch" not in options:
            env["ASAN_OPTIONS"] = (options + ":" if options else "") + "new_delete_type_mismatch=0"
    return env


def module_folder():
    for p in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if p and glob.glob(os.path.join(p, "_robot*.so")):
            return p
    return None


@pytest.mark.parametrize("robot", ["PointFoot", "Wheellegged"])
def test_demo_passes_for_three_seconds(robot):
    assert module_folder(), "PYTHONPATH names no folder with the built _robot module"

    argv = [sys.executable, RUN_DEMO, "--robot", robot, "--seconds", "3"]
    if under_sanitizer():
        argv += ["--rate", "200"]
    outputs = []
    for _ in range(3):
        sut = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=60, env=demo_env())
        outputs.append(sut.stdout)
        if sut.returncode == 0:
            break

    assert sut.returncode == 0, "\n".join(outputs)
    assert "PASS" in sut.stdout.splitlines(), sut.stdout
