"""Importing _robot against a kestsdk.datatypes package that is broken."""
import os

import pytest

import robot_child

CLASS = "class {0}:\n    def __init__(self):\n        self.stamp = 0\n"

IMPORT = r'''
import sys
try:
    import _robot
    print("IMPORTED")
except Exception as e:
    print("FAILED", type(e).__name__)
print("MODULES", sorted(m for m in sys.modules if m.startswith("kestsdk.datatypes.")))
'''


def make_package(root, modules):
    package = root / "kestsdk" / "datatypes"
    package.mkdir(parents=True)
    (root / "kestsdk" / "__init__.py").write_text("")
    (package / "__init__.py").write_text("")
    for name, body in modules.items():
        (package / (name + ".py")).write_text(body)


def run_with_package(root):
    env = robot_child.child_env()
    env["PYTHONPATH"] = os.pathsep.join([str(root), env.get("PYTHONPATH", "")])
    return robot_child.run(IMPORT, timeout=60, env=env)


@pytest.mark.parametrize("modules, missing_text, imported", [
    ({n: CLASS.format(n) for n in ("RobotCmd", "ImuData", "RobotState", "DiagnosticValue")},
     "No module named 'kestsdk.datatypes.SensorJoy'",
     ["kestsdk.datatypes.ImuData", "kestsdk.datatypes.RobotCmd", "kestsdk.datatypes.RobotState"]),
    ({"RobotCmd": "RobotCmd = 5\n"}, "not callable", ["kestsdk.datatypes.RobotCmd"]),
    ({"RobotCmd": CLASS.format("RobotCmd"), "ImuData": "class ImuData:\n    def __init__(self):\n        raise KeyError('refused')\n"},
     "KeyError: 'refused'", ["kestsdk.datatypes.ImuData", "kestsdk.datatypes.RobotCmd"]),
    ({"RobotCmd": "x = 1\n"}, "AttributeError", ["kestsdk.datatypes.RobotCmd"]),
])
def test_broken_package_fails_the_import_after_printing_why(tmp_path, modules, missing_text, imported):
    make_package(tmp_path, modules)
    sut = run_with_package(tmp_path)
    assert sut.returncode == 0, sut
    assert "FAILED" in sut.stdout, sut
    assert missing_text in sut.stderr, sut
    assert "MODULES %r" % imported in sut.stdout, sut


def test_reimport_after_removal_from_sys_modules_keeps_working():
    sut = robot_child.run(r'''
import sys, _robot
first = _robot.RobotNative
del sys.modules["_robot"]
import _robot
r = _robot.RateNative(10.0)
print("OK", r.reset())
''', timeout=60)
    assert sut.returncode == 0, sut
    assert "OK True" in sut.stdout
