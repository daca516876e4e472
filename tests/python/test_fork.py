"""A robot process that forks after init: the copies own none of the
middleware's threads. A signal to a copy ends that copy and leaves the robot
process alone, and a copy that ends through its interpreter does not try to
take the robot process's node down. A copy of a native program that calls
exit() runs the program's exit work and skips only the library's teardown."""
import subprocess

import pytest

import helper_process
import robot_child

# No faulthandler watchdog here: its thread is not copied by fork, and a copy
# that exits would wait for it. The run's own time-out bounds these scripts.
PRELUDE = r'''
import os, sys, time
import _robot
ctl = _robot.RobotNative("PointFoot", False)
assert ctl.init("127.0.0.1")
'''

# The workers are busy when the pool is terminated, so each gets SIGTERM.
POOL_TERMINATED = PRELUDE + r'''
import multiprocessing
ctx = multiprocessing.get_context("fork")
started = ctx.Queue()
def busy(_):
    started.put(os.getpid())
    time.sleep(60)
pool = ctx.Pool(2)
pool.map_async(busy, [0, 1], chunksize=1)
assert len({started.get(timeout=30) for _ in range(2)}) == 2
pool.terminate()
pool.join()
print("ROBOT PROCESS GOES ON", flush=True)
'''

# The copy ends the ordinary way: SystemExit, the interpreter's exit hooks
# (the module's among them), then the process's own exit handlers.
COPY_EXITS = PRELUDE + r'''
copy = os.fork()
if copy == 0:
    sys.exit(5)
deadline = time.monotonic() + 30
while True:
    done, status = os.waitpid(copy, os.WNOHANG)
    if done == copy:
        break
    if time.monotonic() > deadline:
        os.kill(copy, 9)
        os.waitpid(copy, 0)
        print("COPY HUNG", flush=True)
        sys.exit(1)
    time.sleep(0.01)
print("COPY STATUS", os.waitstatus_to_exitcode(status), flush=True)
'''


def test_terminating_a_forked_pool_leaves_the_robot_process_running():
    sut = robot_child.run(POOL_TERMINATED, timeout=120)

    assert sut.returncode == 0, sut
    assert "ROBOT PROCESS GOES ON" in sut.stdout, sut


def test_forked_copy_that_exits_leaves_the_node_to_the_robot_process():
    sut = robot_child.run(COPY_EXITS, timeout=120)

    assert sut.returncode == 0, sut
    assert "COPY STATUS 5" in sut.stdout, sut
    assert "Blocked" not in sut.stdout + sut.stderr, sut


@pytest.fixture(scope="module")
def fork_writer(tmp_path_factory):
    """fork_writer.cpp built against the shared library of the build under
    test (found beside the module's folder), once for the cases here."""
    return helper_process.compiled_program("fork_writer.cpp", tmp_path_factory.mktemp("native"))


@pytest.mark.parametrize("status", [0, 7])
def test_forked_copy_of_a_native_program_runs_its_exit_work(fork_writer, tmp_path, status):
    written = tmp_path / "copy.txt"

    sut = subprocess.run([fork_writer, str(written), str(status)], env=robot_child.child_env(),
                         capture_output=True, text=True, errors="replace", timeout=120)

    assert sut.returncode == 0, (sut.stdout, sut.stderr)
    assert "COPY STATUS %d" % status in sut.stdout, (sut.stdout, sut.stderr)
    assert "NODE UP 1" in sut.stdout, (sut.stdout, sut.stderr)
    assert written.read_text() == "COPY LINE\nEXIT HANDLER\n"
