"""A Python controller and a Python simulator in two processes talk through
_robot over loopback DDS, for both robot types.

The simulator echoes the newest command it received: as a joint state (the
command's q and dq, its mode bytes as tau) and as an IMU sample (Kp, Kd and
tau in acc, gyro and quat), both with the command's stamp. The controller
sends each case until the echo of that stamp has come back, so no sample
is assumed to survive the best-effort topics on its first try. The
simulator also publishes joystick samples through a JoystickNative.
"""
import json
import math
import struct

import pytest

import robot_child

LARGEST_HEADER_STAMP = 4294967295 * 10 ** 9 + 999999999
STOP_STAMP = 999

SIM = r'''
import ctypes, faulthandler, json, sys, time
faulthandler.dump_traceback_later(100, exit=True)
import _robot
from kestsdk.datatypes.ImuData import ImuData
from kestsdk.datatypes.RobotState import RobotState
from kestsdk.datatypes.SensorJoy import SensorJoy

sim = _robot.RobotNative(ROBOT_TYPE, True)
n = sim.getMotorNumber()
latest = {}
state_calls = []

def on_cmd(cmd):
    # Copies: the instance is shared and overwritten by the next delivery.
    latest["cmd"] = (cmd.stamp, list(cmd.mode), list(cmd.q), list(cmd.dq), list(cmd.tau),
                     list(cmd.Kp), list(cmd.Kd))
    latest["instance"] = cmd

sim.subscribeRobotCmdForSim(on_cmd)
# Never called: a simulator registers only the command callback.
sim.subscribeRobotState(lambda s: state_calls.append(1))
assert sim.init("127.0.0.1") is True
assert sim.init("127.0.0.1") is False

joystick = _robot.JoystickNative()
assert joystick.init("127.0.0.1") is True
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
print("IP_LIST", libc.getenv(b"QUOR_IP_LIST").decode())

# Wrong sizes reach the SDK, which refuses them with its own line.
wrong = RobotState()
wrong.tau, wrong.q, wrong.dq = [0.0] * 1000, [0.0] * n, [0.0] * n
assert sim.publishRobotStateForSim(wrong) is True

joy = SensorJoy()
joy.stamp = LARGEST_HEADER_STAMP
joy.axes = [0.25, -1.0, 3.5]
joy.buttons = [1, -2, 2 ** 31 - 1, -(2 ** 31)]

state, imu = RobotState(), ImuData()
rate = _robot.RateNative(500)
deadline = time.monotonic() + 90
while time.monotonic() < deadline:
    cmd = latest.get("cmd")
    if cmd is not None:
        stamp, mode, q, dq, tau, kp, kd = cmd
        if stamp == STOP_STAMP:
            break
        state.stamp, state.q, state.dq, state.tau = stamp, q, dq, [float(m) for m in mode]
        imu.stamp, imu.acc, imu.gyro, imu.quat = stamp, kp, kd, tau
        sim.publishRobotStateForSim(state)
        sim.publishImuDataForSim(imu)
    joystick.publishSensorJoy(joy)
    rate.sleep()
print("SIM_DONE", json.dumps({"stopped": latest.get("cmd", [None])[0] == STOP_STAMP,
                              "state_calls": len(state_calls)}))
'''

CONTROLLER = r'''
import faulthandler, json, math, sys, time
faulthandler.dump_traceback_later(100, exit=True)
import _robot
from kestsdk.datatypes.RobotCmd import RobotCmd

ctl = _robot.RobotNative(ROBOT_TYPE, False)
n = ctl.getMotorNumber()
states, imus, joys, diags, instances = {}, {}, [], [], set()

def on_state(s):
    instances.add(id(s))
    states[s.stamp] = {"tau": list(s.tau), "q": list(s.q), "dq": list(s.dq), "types": [type(s.stamp).__name__]}

def on_imu(i):
    instances.add(("imu", id(i)))
    imus[i.stamp] = {"acc": list(i.acc), "gyro": list(i.gyro), "quat": list(i.quat)}

def on_joy(j):
    joys.append({"stamp": j.stamp, "axes": list(j.axes), "buttons": list(j.buttons)})

def on_diag(d):
    diags.append({"stamp": d.stamp, "level": d.level, "name": d.name, "code": d.code, "message": d.message})

assert ctl.subscribeRobotState(on_state) is True
ctl.subscribeImuData(on_imu)
ctl.subscribeSensorJoy(on_joy)
ctl.subscribeDiagnosticValue(on_diag)
assert ctl.init("127.0.0.1") is True
assert ctl.init("127.0.0.1") is False

def command(stamp, mode, q, dq, tau, kp, kd):
    cmd = RobotCmd()
    cmd.stamp, cmd.mode, cmd.q, cmd.dq, cmd.tau, cmd.Kp, cmd.Kd = stamp, mode, q, dq, tau, kp, kd
    return cmd

# Commands that must raise: none of them may be published.
bad = []
for field, value in (("mode", [math.nan] * n), ("mode", [2 ** 40] * n), ("q", ["x"] * n)):
    cmd = command(500 + len(bad), [0] * n, [0.0] * n, [0.0] * n, [0.0] * n, [0.0] * n, [0.0] * n)
    setattr(cmd, field, value)
    bad.append(cmd)
bad.append(command(-1, [0] * n, [0.0] * n, [0.0] * n, [0.0] * n, [0.0] * n, [0.0] * n))

received = []
for case in CASES:
    cmd = command(*case)
    deadline = time.monotonic() + 30
    while case[0] not in states or case[0] not in imus:
        assert time.monotonic() < deadline, "no echo of stamp %d" % case[0]
        for b in bad:
            try:
                ctl.publishRobotCmd(b)
                raise SystemExit("bad command accepted")
            except (ValueError, OverflowError, TypeError):
                pass
        assert ctl.publishRobotCmd(cmd) is True
        time.sleep(0.005)
    received.append({"state": states[case[0]], "imu": imus[case[0]]})

# Two objects share the callable slots: a callable stored through the second
# replaces the first one's.
other = _robot.RobotNative(ROBOT_TYPE, False)
replaced = []
other.subscribeRobotState(lambda s: replaced.append(s.stamp))
deadline = time.monotonic() + 30
while not replaced or not joys or not diags:
    assert time.monotonic() < deadline, "missing: replaced=%d joys=%d diags=%d" % (len(replaced), len(joys), len(diags))
    ctl.publishRobotCmd(command(*CASES[0]))
    time.sleep(0.01)

# Wrong sizes: the module accepts them, the SDK refuses with its own line.
empty = command(7, [], [], [], [], [], [])
assert ctl.publishRobotCmd(empty) is True
long_cmd = command(8, [1] * 1000, [0.5] * 1000, [0.0] * n, [0.0] * n, [0.0] * n, [0.0] * n)
assert ctl.publishRobotCmd(long_cmd) is True

for _ in range(50):
    ctl.publishRobotCmd(command(STOP_STAMP, [0] * n, [0.0] * n, [0.0] * n, [0.0] * n, [0.0] * n, [0.0] * n))
    time.sleep(0.01)

print("RESULT " + json.dumps({
    "received": received,
    "bad_seen": sorted(s for s in states if 500 <= s < 600 or s < 0),
    "one_instance": len([i for i in instances if isinstance(i, int)]) == 1,
    "one_imu_instance": len([i for i in instances if isinstance(i, tuple)]) == 1,
    "joy": joys[-1],
    "diags": diags,
}))
'''


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def f32_list(values):
    out = []
    for v in values:
        try:
            out.append(f32(v))
        except OverflowError:  # beyond the float range: rounds to infinity
            out.append(math.copysign(math.inf, v))
    return out


def mode_bytes(values):
    return [float(int(v) & 0xFF) for v in values]


def cases_for(n):
    pad = lambda xs, fill: (xs + [fill] * n)[:n]
    return [
        (1, pad([300, -1, 2.9, True], 7), [0.1 * i for i in range(n)], [-1.5] * n,
         [float(i) for i in range(n)], [10.0 + i for i in range(n)], [0.25 * i for i in range(n)]),
        (LARGEST_HEADER_STAMP, pad([255, 256, -255.5], 0), [1e300] + [-0.0] * (n - 1),
         [1e-45] * n, [-1e30] * n, [3.0] * n, [2 ** 24 + 1.0] * n),
        (1733900000123456789, [1] * n, [2 ** 24 + 1] * n, [0] * n, [1.0] * n, [1] * n, [True] * n),
        (2 ** 32 + 1, [0] * n, [0.0] * n, [0.0] * n, [0.0] * n, [0.0] * n, [0.0] * n),
    ]


def same(a, b):
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


@pytest.mark.parametrize("robot_type, motors", [("PointFoot", 6), ("Wheellegged", 16)])
def test_controller_and_simulator_exchange_through_the_module(robot_type, motors):
    domain = robot_child.random_domain_id()
    cases = cases_for(motors)
    prelude = "ROBOT_TYPE = %r\nLARGEST_HEADER_STAMP = %d\nSTOP_STAMP = %d\nCASES = %r\n" % (
        robot_type, LARGEST_HEADER_STAMP, STOP_STAMP, cases)
    with robot_child.Background(prelude + SIM, domain_id=domain) as sim:
        controller = robot_child.run(prelude + CONTROLLER, timeout=120, domain_id=domain)
        simulator = sim.finish(timeout=120)

    assert controller.returncode == 0, controller
    assert simulator.returncode == 0, simulator
    result = json.loads(controller.stdout.split("RESULT ", 1)[1].splitlines()[0])

    for case, got in zip(cases, result["received"]):
        stamp, mode, q, dq, tau, kp, kd = case
        assert same(got["state"]["q"], f32_list(q)), (case, got)
        assert same(got["state"]["dq"], f32_list(dq)), (case, got)
        assert got["state"]["tau"] == mode_bytes(mode), (case, got)
        assert got["state"]["types"] == ["int"]
        assert same(got["imu"]["acc"], f32_list(kp[:3]))
        assert same(got["imu"]["gyro"], f32_list(kd[:3]))
        assert same(got["imu"]["quat"], f32_list(tau[:4]))
    assert len(result["received"]) == len(cases)
    assert result["bad_seen"] == []
    assert result["one_instance"] and result["one_imu_instance"]

    assert result["joy"] == {"stamp": LARGEST_HEADER_STAMP, "axes": [0.25, -1.0, 3.5],
                             "buttons": [1, -2, 2 ** 31 - 1, -(2 ** 31)]}
    calibration = [d for d in result["diags"] if d["name"] == "calibration"]
    assert calibration and calibration[0]["level"] == 0 and calibration[0]["code"] == 0
    assert calibration[0]["message"] == ""

    assert "ERROR: RobotCmd mode size(0) != motorNumber(%d)" % motors in controller.stdout
    assert "ERROR: RobotCmd mode size(1000) != motorNumber(%d)" % motors in controller.stdout
    assert "ERROR: RobotState tau size(1000) != motorNumber(%d)" % motors in simulator.stdout
    assert "IP_LIST 127.0.0.x" in simulator.stdout
    sim_result = json.loads(simulator.stdout.split("SIM_DONE ", 1)[1].splitlines()[0])
    assert sim_result == {"stopped": True, "state_calls": 0}
