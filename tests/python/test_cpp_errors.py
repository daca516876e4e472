"""A C++ exception inside the module becomes a Python RuntimeError; it never
reaches the interpreter as a C++ exception (which would abort the process).
Memory is the one failure a script can cause on purpose: a command whose
lists cannot be copied once the address space is capped."""
import os

import pytest

import robot_child

OUT_OF_MEMORY = r'''
import resource, _robot
from kestsdk.datatypes.RobotCmd import RobotCmd
sut = _robot.RobotNative("PointFoot", False)
cmd = RobotCmd()
cmd.stamp, cmd.mode = 1, [0] * 6
cmd.q = [0.5] * (50 * 10 ** 6)  # 200 MB as single floats
cmd.dq = cmd.tau = cmd.Kp = cmd.Kd = [0.0] * 6

def address_space():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize"):
            return int(line.split()[1]) * 1024

resource.setrlimit(resource.RLIMIT_AS, (address_space() + 64 * 2 ** 20, resource.RLIM_INFINITY))
for _ in range(3):
    try:
        sut.publishRobotCmd(cmd)
        print("PUBLISHED")
    except RuntimeError as e:
        print("RuntimeError", e)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
cmd.q = [0.5] * 6
print("AFTER", sut.publishRobotCmd(cmd))
'''


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory does not fit a capped address space")
def test_allocation_failure_in_a_reader_raises_runtime_error():
    sut = robot_child.run(OUT_OF_MEMORY, timeout=120)
    assert sut.returncode == 0, sut
    assert sut.stdout.count("RuntimeError std::bad_alloc") == 3, sut
    assert "AFTER True" in sut.stdout, sut
