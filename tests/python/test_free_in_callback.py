"""A JoystickNative freed from inside a callable ends the middleware of the
process, and from then on no callable is called: also not on the thread
that ran the free, which the shutdown cannot wait for, and whose
subscription went on queuing samples while the shutdown ran. One case per
thread that hands samples to Python, a partner process streaming to it."""
import contextlib
import subprocess

import pytest

import helper_process
import robot_child
import streams

# The first subscription's tenth call frees; every call of any subscribed
# callable that starts after that free returned is late.
FREE_ON_TENTH_CALL = r'''
import faulthandler, threading, time
faulthandler.dump_traceback_later(100, exit=True)
import _robot
calls, late = [0], [0]
freed = threading.Event()

def frees(sample):
    if freed.is_set():
        late[0] += 1
        return
    calls[0] += 1
    if calls[0] == 10:
        joystick = _robot.JoystickNative()
        joystick.init("127.0.0.1")
        del joystick  # ends the middleware of the process
        freed.set()

def counts(sample):
    if freed.is_set():
        late[0] += 1

robot = _robot.RobotNative("PointFoot", SIM)
getattr(robot, SUBSCRIBE[0])(frees)
for name in SUBSCRIBE[1:]:
    getattr(robot, name)(counts)
assert robot.init("127.0.0.1")
assert freed.wait(60), "no tenth call"
# What the freeing thread queued during the shutdown followed the free at
# once; a second is ample room for it.
time.sleep(1.0)
print("LATE", late[0], flush=True)
'''


@contextlib.contextmanager
def diagnostics_partner(domain, tmp_path):
    sender = helper_process.compiled_program("diag_sender.cpp", tmp_path)
    process = subprocess.Popen([sender, "120", "0.001"], env=helper_process.native_env(domain),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield process
    finally:
        process.kill()
        process.wait(timeout=30)


# (simulator side, subscriptions with the freeing one first, partner)
CASES = {
    "joystick, on its subscription's thread": (
        False, ["subscribeSensorJoy"], lambda domain, _: streams.sim_streamer(domain)),
    "diagnostics, on its subscription's thread": (
        False, ["subscribeDiagnosticValue"], diagnostics_partner),
    "robot state, the IMU next on the same worker": (
        False, ["subscribeRobotState", "subscribeImuData"], lambda domain, _: streams.sim_streamer(domain)),
    "command, on the simulator's worker": (
        True, ["subscribeRobotCmdForSim"], lambda domain, _: streams.controller_streamer(domain)),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_no_callable_is_called_after_a_free_made_inside_one(name, tmp_path):
    sim, subscribe, partner = CASES[name]
    domain = robot_child.random_domain_id()
    code = "SIM = %r\nSUBSCRIBE = %r\n" % (sim, subscribe) + FREE_ON_TENTH_CALL

    with partner(domain, tmp_path):
        sut = robot_child.run(code, timeout=120, domain_id=domain)

    assert sut.returncode == 0, sut
    assert "LATE 0\n" in sut.stdout, sut
