"""A callback still busy in Python when the interpreter finalises: the
interpreter ends that delivery thread from inside the callback, and the
middleware must let the thread unwind to its end instead of aborting the
process."""
import robot_child
import streams

BUSY_JOYSTICK = r'''
import faulthandler, time
faulthandler.dump_traceback_later(100, exit=True)
import _robot
ctl = _robot.RobotNative("PointFoot", False)
calls = [0]
def busy(joy):
    calls[0] += 1
    # Longer than the module waits at exit for callbacks in flight, giving
    # the interpreter lock up and taking it back all the while.
    end = time.monotonic() + 30
    while time.monotonic() < end:
        time.sleep(0.001)
ctl.subscribeSensorJoy(busy)
assert ctl.init("127.0.0.1")
deadline = time.monotonic() + 30
while calls[0] < 1:
    assert time.monotonic() < deadline, "no joystick samples"
    time.sleep(0.01)
print("ENDING", flush=True)
'''


def test_busy_joystick_callback_at_interpreter_exit():
    domain = robot_child.random_domain_id()
    with streams.sim_streamer(domain):
        sut = robot_child.run(BUSY_JOYSTICK, timeout=120, domain_id=domain)

    assert sut.returncode == 0, sut
    assert "ENDING" in sut.stdout, sut
    assert "exception not rethrown" not in sut.stderr, sut
