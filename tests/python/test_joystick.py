"""JoystickNative start-up in processes of their own."""
import json

import robot_child

JOYSTICK = r'''
import ctypes, faulthandler, time
faulthandler.dump_traceback_later(60, exit=True)
import _robot
from kestsdk.datatypes.SensorJoy import SensorJoy
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
def ip_list():
    return libc.getenv(b"QUOR_IP_LIST").decode()

sut = _robot.JoystickNative()
joy = SensorJoy()
joy.stamp, joy.axes, joy.buttons = 2 ** 64 - 1, [0.5] * 8, [1] * 11
assert sut.publishSensorJoy(joy) is True  # no publisher yet: nothing sent
for ip in ("127.0.0.1", "192.168.1.100", "10.0.0.7", "nodots", "a.b."):
    assert sut.init(ip) is True
    print("IP_LIST", ip, ip_list())
    assert sut.publishSensorJoy(joy) is True
robot = _robot.RobotNative("PointFoot", True)
assert robot.init("127.0.0.1") is True  # the node stays the joystick's
del sut  # ends the middleware for the robot too
print("DONE", flush=True)
'''


def test_joystick_init_sets_the_address_range_and_replaces_its_publisher():
    sut = robot_child.run(JOYSTICK, timeout=90)
    assert sut.returncode == 0, sut
    assert "IP_LIST 127.0.0.1 127.0.0.x" in sut.stdout
    assert "IP_LIST 192.168.1.100 192.168.1.x" in sut.stdout
    assert "IP_LIST 10.0.0.7 10.0.0.x" in sut.stdout
    assert "IP_LIST nodots nodots.x" in sut.stdout
    assert "IP_LIST a.b. a.b.x" in sut.stdout
    assert "DONE" in sut.stdout


LARGEST_HEADER_STAMP = 4294967295 * 10 ** 9 + 999999999

# Each stamp is sent in the sample whose first axis is its index, until the
# sample comes back through the process's own joystick subscription.
STAMPS = r'''
import faulthandler, json, time
faulthandler.dump_traceback_later(60, exit=True)
import _robot
from kestsdk.datatypes.SensorJoy import SensorJoy
got = {}
robot = _robot.RobotNative("PointFoot", False)
assert robot.init("127.0.0.1") is True
robot.subscribeSensorJoy(lambda j: got.setdefault(int(j.axes[0]), j.stamp))
sut = _robot.JoystickNative()
assert sut.init("127.0.0.1") is True
joy = SensorJoy()
joy.buttons = []
deadline = time.monotonic() + 30
while len(got) < len(SENT) and time.monotonic() < deadline:
    for i, stamp in enumerate(SENT):
        if i not in got:
            joy.stamp, joy.axes = stamp, [float(i)]
            sut.publishSensorJoy(joy)
    time.sleep(0.01)
print("GOT", json.dumps([got.get(i) for i in range(len(SENT))]))
'''


def test_joystick_stamps_past_the_header_range_saturate_as_on_every_other_path():
    sent = [0, 1, 1733900000123456789, LARGEST_HEADER_STAMP, LARGEST_HEADER_STAMP + 1,
            5 * 10 ** 18, 2 ** 63, 2 ** 64 - 1]

    sut = robot_child.run("SENT = %r\n" % sent + STAMPS, timeout=90)

    assert sut.returncode == 0, sut
    got = json.loads(sut.stdout.split("GOT ", 1)[1].splitlines()[0])
    assert got == [min(s, LARGEST_HEADER_STAMP) for s in sent], sut
