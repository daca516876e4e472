"""RobotNative.init when the robot cannot start: after the middleware of the
process was shut down (freeing any RobotNative or JoystickNative does that),
and when start-up itself fails in C++."""
import os

import pytest

import robot_child

SHUT_DOWN_LINE = ("ERROR: %s::init() refused: the middleware of this process was shut down "
                  "and cannot start again.\n")

# How a script ends the middleware without meaning to, then the robot it
# starts afterwards.
AFTER_SHUTDOWN = [
    ("a constructor that raised", "PointFoot", False, '''
try:
    _robot.RobotNative("Foo", False)
except ValueError:
    pass
'''),
    ("a dropped temporary", "PointFootSim", True, '''
_robot.RobotNative("PointFoot", True).getMotorNumber()
'''),
    ("a freed joystick", "Wheellegged", False, '''
joystick = _robot.JoystickNative()
del joystick
'''),
]


@pytest.mark.parametrize("how, name, sim, ending", AFTER_SHUTDOWN, ids=[c[0] for c in AFTER_SHUTDOWN])
def test_init_after_a_shutdown_is_false_with_one_line_naming_the_cause(how, name, sim, ending):
    robot_type = "PointFoot" if name.startswith("PointFoot") else "Wheellegged"
    code = "import _robot\n" + ending + '''
robot = _robot.RobotNative(%r, %r)
print("FIRST", robot.init("127.0.0.1"), flush=True)
print("SECOND", robot.init("127.0.0.1"), flush=True)
''' % (robot_type, sim)

    sut = robot_child.run(code, timeout=60)

    assert sut.returncode == 0, sut
    assert "FIRST False" in sut.stdout and "SECOND False" in sut.stdout, sut
    assert sut.stdout.count(SHUT_DOWN_LINE % name) == 1, sut


# No thread can be started by a user whose process limit is zero: the
# start-up throws for certain.
START_UP_THROWS = r'''
import os, resource, _robot
robot = _robot.RobotNative(%r, %r)
os.setresgid(65534, 65534, 65534)
os.setresuid(65534, 65534, 65534)
soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
resource.setrlimit(resource.RLIMIT_NPROC, (0, hard))
try:
    print("RESULT", robot.init("127.0.0.1"), flush=True)
except RuntimeError as e:
    print("RuntimeError", e, flush=True)
resource.setrlimit(resource.RLIMIT_NPROC, (soft, hard))
print("SECOND", robot.init("127.0.0.1"), flush=True)
'''


@pytest.mark.skipif(os.geteuid() != 0, reason="dropping to another user needs root")
@pytest.mark.parametrize("robot_type, sim", [("PointFoot", False), ("Wheellegged", True)])
def test_a_start_up_that_throws_raises_runtime_error(robot_type, sim):
    sut = robot_child.run(START_UP_THROWS % (robot_type, sim), timeout=60)

    assert sut.returncode == 0, sut
    assert "RuntimeError Resource temporarily unavailable" in sut.stdout, sut
    assert "RESULT" not in sut.stdout and "init() failed" not in sut.stdout, sut
    # The robot counts as started: a second init is refused as always.
    assert "SECOND False" in sut.stdout, sut
