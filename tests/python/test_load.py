"""Callbacks arriving at 1 kHz on SDK threads while Python threads use the
same robot: no deadlock between the callback locks, the interpreter lock and
the middleware's threads. Every child has a watchdog (faulthandler) that
dumps all thread stacks and ends the process when it hangs."""
import json

import robot_child
import streams

CONTROLLER_UNDER_LOAD = r'''
import faulthandler, json, threading, time
faulthandler.dump_traceback_later(WATCHDOG, exit=True)
import _robot
from kestsdk.datatypes.RobotCmd import RobotCmd

ctl = _robot.RobotNative("PointFoot", False)
n = ctl.getMotorNumber()
cmd = RobotCmd()
cmd.mode, cmd.q, cmd.dq, cmd.tau, cmd.Kp, cmd.Kd = [1] * n, [0.1] * n, [0.0] * n, [0.0] * n, [5.0] * n, [0.5] * n
counts = {"a": 0, "b": 0, "imu": 0, "joy": 0, "joy2": 0}

def on_state_a(s):
    counts["a"] += 1

def on_state_b(s):
    counts["b"] += 1
    time.sleep(0.0002)  # gives up the interpreter lock inside the callback

def on_imu(i):
    counts["imu"] += 1
    cmd.stamp = i.stamp
    ctl.publishRobotCmd(cmd)  # a module call from the SDK's thread

def on_joy(j):
    counts["joy"] += 1

def on_joy_2(j):
    counts["joy2"] += 1

def total():
    return sum(counts.values())

ctl.subscribeRobotState(on_state_a)
ctl.subscribeImuData(on_imu)
ctl.subscribeSensorJoy(on_joy)
assert ctl.init("127.0.0.1")

deadline = time.monotonic() + 30
while total() < 50:
    assert time.monotonic() < deadline, "no samples"
    time.sleep(0.01)

stop = threading.Event()
published = [0]
def second_publisher():
    own = RobotCmd()
    own.mode, own.q, own.dq, own.tau, own.Kp, own.Kd = [2] * n, [0.2] * n, [0.0] * n, [0.0] * n, [1.0] * n, [0.1] * n
    while not stop.is_set():
        own.stamp = published[0]
        ctl.publishRobotCmd(own)
        published[0] += 1
t = threading.Thread(target=second_publisher)
t.start()

end = time.monotonic() + LOAD_SECONDS
i = 0
while time.monotonic() < end:
    cmd.stamp = i
    ctl.publishRobotCmd(cmd)
    ctl.subscribeRobotState(on_state_b if i % 2 else on_state_a)
    ctl.subscribeSensorJoy(on_joy_2 if i % 2 else on_joy)  # callbacks of a delivery thread
    i += 1
stop.set()
t.join(30)
assert not t.is_alive()

# A service call with no service: the SDK waits for seconds. Callbacks keep
# running meanwhile, because the module gives up the interpreter lock.
before, started = total(), time.monotonic()
assert ctl.setRobotLightEffect(1) is False
during_light_call = total() - before
light_call_seconds = time.monotonic() - started

# Freeing the robot object shuts the middleware down while samples stream.
del ctl
print("RESULT " + json.dumps({"counts": counts, "main": i, "second": published[0],
                              "during_light_call": during_light_call,
                              "light_call_seconds": light_call_seconds}))
'''


def test_callbacks_at_1khz_with_two_publishing_threads_and_resubscription():
    domain = robot_child.random_domain_id()
    code = "WATCHDOG = 150\nLOAD_SECONDS = 4\n" + CONTROLLER_UNDER_LOAD
    with streams.sim_streamer(domain):
        sut = robot_child.run(code, timeout=180, domain_id=domain)

    assert sut.returncode == 0, sut
    result = json.loads(sut.stdout.split("RESULT ", 1)[1].splitlines()[0])
    assert all(count > 0 for count in result["counts"].values()), result
    assert result["main"] > 0 and result["second"] > 0, result
    # Only a call that waited can show it: without a service client the SDK
    # answers at once.
    if result["light_call_seconds"] > 0.5:
        assert result["during_light_call"] > 0, result


DEALLOC_UNDER_LOAD = r'''
import faulthandler, time
faulthandler.dump_traceback_later(WATCHDOG, exit=True)
import _robot

calls = [0]
def slow(sample):
    calls[0] += 1
    time.sleep(0.001)

ctl = _robot.RobotNative(ROBOT_TYPE, False)
ctl.subscribeRobotState(slow)
ctl.subscribeImuData(slow)
assert ctl.init("127.0.0.1")
deadline = time.monotonic() + 30
while calls[0] < 20:
    assert time.monotonic() < deadline, "no samples"
    time.sleep(0.01)
# A temporary object: freeing any robot object ends the middleware of the
# process, here while a callback waits for the interpreter lock.
_robot.RobotNative("PointFoot", True)
after_shutdown = calls[0]
time.sleep(0.5)
print("FREED", after_shutdown, calls[0], flush=True)
'''


def test_freeing_a_temporary_robot_ends_deliveries_while_callbacks_wait():
    domain = robot_child.random_domain_id()
    code = "WATCHDOG = 100\nROBOT_TYPE = 'Wheellegged'\n" + DEALLOC_UNDER_LOAD
    with streams.sim_streamer(domain, "Wheellegged"):
        sut = robot_child.run(code, timeout=120, domain_id=domain)
    assert sut.returncode == 0, sut
    after_shutdown, later = map(int, sut.stdout.split("FREED ", 1)[1].split()[:2])
    # At most the deliveries already under way (one state, one IMU) follow.
    assert later - after_shutdown <= 2, sut
