"""Partner processes that keep data flowing at 1 kHz while a test's own
process does something to the module: a simulator that streams joint
states, IMU samples and joystick samples, and a controller that streams
commands. Each runs until it is killed or its own bound passes."""

import robot_child

SIM_STREAMER = r'''
import time
import _robot
from kestsdk.datatypes.ImuData import ImuData
from kestsdk.datatypes.RobotState import RobotState
from kestsdk.datatypes.SensorJoy import SensorJoy
sim = _robot.RobotNative(ROBOT_TYPE, True)
n = sim.getMotorNumber()
assert sim.init("127.0.0.1")
joystick = _robot.JoystickNative()
assert joystick.init("127.0.0.1")
joy = SensorJoy()
joy.axes, joy.buttons = [0.0] * 8, [0] * 11
state, imu = RobotState(), ImuData()
state.tau, state.q, state.dq = [0.5] * n, [0.25] * n, [-0.5] * n
rate = _robot.RateNative(1000)
print("STREAMING", flush=True)
end = time.monotonic() + BOUND
stamp = 1
while time.monotonic() < end:
    state.stamp = imu.stamp = joy.stamp = stamp
    sim.publishRobotStateForSim(state)
    sim.publishImuDataForSim(imu)
    joystick.publishSensorJoy(joy)
    stamp += 1
    rate.sleep()
'''

CONTROLLER_STREAMER = r'''
import time
import _robot
from kestsdk.datatypes.RobotCmd import RobotCmd
ctl = _robot.RobotNative(ROBOT_TYPE, False)
n = ctl.getMotorNumber()
assert ctl.init("127.0.0.1")
cmd = RobotCmd()
cmd.mode, cmd.q, cmd.dq, cmd.tau, cmd.Kp, cmd.Kd = [1] * n, [0.1] * n, [0.0] * n, [0.0] * n, [5.0] * n, [0.5] * n
rate = _robot.RateNative(1000)
end = time.monotonic() + BOUND
stamp = 1
while time.monotonic() < end:
    cmd.stamp = stamp
    ctl.publishRobotCmd(cmd)
    stamp += 1
    rate.sleep()
'''


def sim_streamer(domain_id, robot_type="PointFoot", bound=120):
    code = "ROBOT_TYPE = %r\nBOUND = %d\n" % (robot_type, bound) + SIM_STREAMER
    return robot_child.Background(code, domain_id=domain_id)


def controller_streamer(domain_id, robot_type="PointFoot", bound=120):
    code = "ROBOT_TYPE = %r\nBOUND = %d\n" % (robot_type, bound) + CONTROLLER_STREAMER
    return robot_child.Background(code, domain_id=domain_id)
