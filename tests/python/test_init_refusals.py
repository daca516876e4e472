"""RobotNative.init when the robot cannot start: after the middleware of the
process was shut down (freeing any RobotNative or JoystickNative does that),
and when start-up itself fails in C++."""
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
