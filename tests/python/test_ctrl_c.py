"""What Ctrl-C (SIGINT) does to a Python program once a robot's init has
run, as the README tells it: the middleware's handler ends the process
with the signal, past Python's KeyboardInterrupt and finally; restoring
Python's own handler after init gives both back."""
import signal

import pytest

import robot_child

SCRIPT = r'''
import faulthandler, os, signal, time
faulthandler.dump_traceback_later(60, exit=True)
import _robot
robot = _robot.RobotNative("PointFoot", False)
assert robot.init("127.0.0.1")
if KEEP_PYTHON_HANDLING:
    signal.signal(signal.SIGINT, signal.default_int_handler)
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(30)
    print("NOT INTERRUPTED", flush=True)
except KeyboardInterrupt:
    print("KEYBOARD INTERRUPT", flush=True)
finally:
    print("FINALLY", flush=True)
'''


@pytest.mark.parametrize("keep, returncode, lines", [
    (False, -signal.SIGINT, []),
    (True, 0, ["KEYBOARD INTERRUPT", "FINALLY"]),
])
def test_ctrl_c_after_init(keep, returncode, lines):
    sut = robot_child.run("KEEP_PYTHON_HANDLING = %r\n" % keep + SCRIPT, timeout=90)

    assert sut.returncode == returncode, sut
    assert [l for l in sut.stdout.splitlines() if l.isupper()] == lines, sut
