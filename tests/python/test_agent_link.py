"""RobotNative over an agent link: with QUOR_AGENT_IP=127.0.0.1 (and
QUOR_AGENT_UDP=1 for UDP) a point-foot controller talks to the robot
stand-in quor_test_robot_agent (built from tests/support) instead of the DDS
bus. The stand-in echoes each command as a joint state with the command's
stamp, q, dq and tau, answers light-effect requests, greets the
diagnostics subscription with one value, and prints one line per command,
request and log record it receives."""
import json
import os
import re

import pytest

import helper_process
import robot_child

COMMAND_LINE = re.compile(r"^command stamp=(\d+)\.(\d{9}) mode=([\d,]*) q=(\S*) dq=(\S*) tau=(\S*) ")
LIGHT_LINE = re.compile(r"^light id=(\d+) dev_type=(-?\d+) dev_cmd=(-?\d+) data=([\d,]*)$")


class Agent:
    """The stand-in in a process of its own, its lines collected."""

    def __init__(self, link):
        env = dict(os.environ)
        # A native program built with the sanitizer brings its runtime itself.
        env.pop("LD_PRELOAD", None)
        self._process = helper_process.HelperProcess(
            [helper_process.built_program("tests/quor_test_robot_agent"), link], env)

    def wait_ready(self, timeout=30):
        return self._process.wait_for_line("ready ", timeout)

    def stop(self):
        """Ends the stand-in (closing its input) and returns all its lines."""
        return self._process.stop(close_input=True)


CONTROLLER = r'''
import faulthandler, json, time
faulthandler.dump_traceback_later(80, exit=True)
import _robot
from kestsdk.datatypes.RobotCmd import RobotCmd

robot = _robot.RobotNative("PointFoot", False)
assert robot.init("127.0.0.1") is True
n = robot.getMotorNumber()
states, diags = [], []
robot.subscribeRobotState(lambda s: states.append((s.stamp, list(s.q), list(s.dq), list(s.tau))))
robot.subscribeDiagnosticValue(
    lambda d: diags.append({"stamp": d.stamp, "level": d.level, "name": d.name, "code": d.code,
                            "message": d.message}))

# Right after start, and answered the first time.
light = robot.setRobotLightEffect(9)

def command(k):
    c = RobotCmd()
    c.stamp = 1700000000123456789 + k
    c.mode = [k + i for i in range(n)]
    c.q = [k + 0.25 * i for i in range(n)]
    c.dq = [-k - 0.5 * i for i in range(n)]
    c.tau = [k * 10.0 + i for i in range(n)]
    c.Kp = [100.0] * n
    c.Kd = [0.5] * n
    return c

echoed = []
for k in (1, 2, 3):
    assert robot.publishRobotCmd(command(k)) is True
    deadline = time.monotonic() + 20
    while not any(s[0] == 1700000000123456789 + k for s in list(states)):
        assert time.monotonic() < deadline, "no echo of command %d" % k
        time.sleep(0.01)
    echoed.append(next(s for s in list(states) if s[0] == 1700000000123456789 + k))

# The first values after subscribing are handed on a few seconds later.
deadline = time.monotonic() + 30
while not diags:
    assert time.monotonic() < deadline, "no diagnostic value"
    time.sleep(0.05)
print("RESULT " + json.dumps({"light": light, "echoed": echoed, "diag": diags[0]}), flush=True)
'''


def command(k, n=6):
    return (1700000000123456789 + k, [k + i for i in range(n)], [k + 0.25 * i for i in range(n)],
            [-k - 0.5 * i for i in range(n)], [k * 10.0 + i for i in range(n)])


def floats(text):
    return [float(v) for v in text.split(",")] if text else []


@pytest.mark.parametrize("link", ["tcp", "udp"])
def test_controller_works_through_the_agent_as_over_dds(link):
    agent = Agent(link)
    try:
        assert agent.wait_ready(), agent.stop()
        extra = {"QUOR_AGENT_IP": "127.0.0.1"}
        env = robot_child.child_env(extra=extra)
        env.pop("QUOR_AGENT_UDP", None)
        if link == "udp":
            env["QUOR_AGENT_UDP"] = "1"
        sut = robot_child.run(CONTROLLER, timeout=90, env=env)
    finally:
        lines = agent.stop()

    assert sut.returncode == 0, (sut, lines)
    got = json.loads(sut.stdout.split("RESULT ", 1)[1].splitlines()[0])
    assert got["light"] is True
    # The agent saw the request effect 9 becomes: battery light, blue, pattern 3.
    lights = [m.groups() for m in map(LIGHT_LINE.match, lines) if m]
    assert [(t, c, d) for _, t, c, d in lights] == [("2", "3", "0,0,3")], lines

    # Every command reached the agent whole, and came back as its state.
    seen = []
    for m in map(COMMAND_LINE.match, lines):
        if m:
            stamp = int(m.group(1)) * 10 ** 9 + int(m.group(2))
            mode = [int(v) for v in m.group(3).split(",")]
            seen.append((stamp, mode, floats(m.group(4)), floats(m.group(5)), floats(m.group(6))))
    assert seen == [command(k) for k in (1, 2, 3)], lines
    for k, (stamp, q, dq, tau) in zip((1, 2, 3), got["echoed"]):
        want = command(k)
        assert (stamp, q, dq, tau) == (want[0], want[2], want[3], want[4])

    assert got["diag"] == {"stamp": 1700000001 * 10 ** 9 + 5, "level": 2, "name": "battery", "code": -7,
                           "message": "low"}
