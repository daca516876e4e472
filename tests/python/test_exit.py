"""Scripts that simply end while samples stream at 1 kHz exit with status 0,
soon, and without a callback entering the finalising interpreter."""
import re
import time

import pytest

import robot_child
import streams

# Bound on the time from the end of a script to the end of its process. The
# middleware's exit waits about a second by itself; the rest is slack for a
# loaded machine, not a goal.
EXIT_BOUND = 20

CONTROLLER_PRELUDE = r'''
import faulthandler, sys, threading, time
faulthandler.dump_traceback_later(WATCHDOG, exit=True)
import _robot
calls = [0]
ctl = _robot.RobotNative("PointFoot", False)
'''

WAIT_FOR_SAMPLES = r'''
assert ctl.init("127.0.0.1")
deadline = time.monotonic() + 30
while calls[0] < 20:
    assert time.monotonic() < deadline, "no samples"
    time.sleep(0.01)
'''

END = r'''
print("ENDING", repr(time.monotonic()), flush=True)
'''

SCENARIOS = {
    "plain callback": r'''
def cb(s):
    calls[0] += 1
ctl.subscribeRobotState(cb)
ctl.subscribeImuData(cb)
''' + WAIT_FOR_SAMPLES + END,
    # In flight, with the interpreter lock given up, when the script ends: it
    # must be let finish before the interpreter goes, not cut off half-way.
    "callback sleeping": r'''
import os
def cb(s):
    calls[0] += 1
    os.write(1, b"<S>")
    time.sleep(0.05)
    os.write(1, b"<F>")
ctl.subscribeRobotState(cb)
''' + WAIT_FOR_SAMPLES + END,
    "callback raising": r'''
def cb(s):
    calls[0] += 1
    raise RuntimeError("from the callback")
ctl.subscribeRobotState(cb)
''' + WAIT_FOR_SAMPLES + END,
    "sys.exit with a daemon thread publishing": r'''
from kestsdk.datatypes.RobotCmd import RobotCmd
def cb(s):
    calls[0] += 1
ctl.subscribeRobotState(cb)
''' + WAIT_FOR_SAMPLES + r'''
def spam():
    cmd = RobotCmd()
    cmd.mode, cmd.q, cmd.dq, cmd.tau, cmd.Kp, cmd.Kd = [0] * 6, [0.0] * 6, [0.0] * 6, [0.0] * 6, [0.0] * 6, [0.0] * 6
    while True:
        ctl.publishRobotCmd(cmd)
threading.Thread(target=spam, daemon=True).start()
time.sleep(0.2)
''' + END + "sys.exit(0)\n",
    "robot freed before the end": r'''
def cb(s):
    calls[0] += 1
ctl.subscribeRobotState(cb)
''' + WAIT_FOR_SAMPLES + "del ctl\n" + END,
    "unhandled exception at the end": r'''
def cb(s):
    calls[0] += 1
ctl.subscribeRobotState(cb)
''' + WAIT_FOR_SAMPLES + END + "raise SystemExit(3)\n",
}


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_controller_ends_while_states_stream(name):
    domain = robot_child.random_domain_id()
    code = "WATCHDOG = 100\n" + CONTROLLER_PRELUDE + SCENARIOS[name]
    with streams.sim_streamer(domain):
        sut = robot_child.run(code, timeout=120, domain_id=domain)
        ended = time.monotonic()

    want = 3 if "SystemExit(3)" in SCENARIOS[name] else 0
    assert sut.returncode == want, sut
    assert "Fatal Python error" not in sut.stderr, sut
    assert "Traceback" not in sut.stderr, sut
    script_end = float(sut.stdout.split("ENDING ", 1)[1].split()[0])
    assert ended - script_end < EXIT_BOUND, sut
    assert sut.stdout.count("<S>") == sut.stdout.count("<F>"), sut


SIMULATOR_ENDS = r'''
import faulthandler, time
faulthandler.dump_traceback_later(100, exit=True)
import _robot
calls = [0]
def on_cmd(c):
    calls[0] += 1
    time.sleep(0.0005)
sim = _robot.RobotNative("Wheellegged", True)
sim.subscribeRobotCmdForSim(on_cmd)
assert sim.init("127.0.0.1")
deadline = time.monotonic() + 30
while calls[0] < 20:
    assert time.monotonic() < deadline, "no commands"
    time.sleep(0.01)
print("ENDING", repr(time.monotonic()), flush=True)
'''


def test_simulator_ends_while_commands_stream():
    domain = robot_child.random_domain_id()
    with streams.controller_streamer(domain, "Wheellegged"):
        sut = robot_child.run(SIMULATOR_ENDS, timeout=120, domain_id=domain)
        ended = time.monotonic()
    assert sut.returncode == 0, sut
    assert "Fatal Python error" not in sut.stderr, sut
    script_end = float(sut.stdout.split("ENDING ", 1)[1].split()[0])
    assert ended - script_end < EXIT_BOUND, sut


def test_script_that_only_imports_the_module_exits_at_once():
    sut = robot_child.run("import _robot\nr = _robot.RobotNative('PointFoot', False)\nprint('ok')\n",
                          timeout=60)
    assert sut.returncode == 0, sut
    assert sut.stdout.strip().endswith("ok")


NO_CALLBACK_AFTER_EXIT_HOOK = r'''
import atexit, faulthandler, os, time
faulthandler.dump_traceback_later(100, exit=True)

def after_module_hook():
    # Registered before the module's own hook, so it runs after it.
    os.write(1, b"<AFTER>")
    time.sleep(0.5)  # long enough for hundreds of deliveries at 1 kHz
    os.write(1, b"<END>")
atexit.register(after_module_hook)

import _robot
calls = [0]
def cb(s):
    calls[0] += 1
    os.write(1, b"<S>")
ctl = _robot.RobotNative("PointFoot", False)
ctl.subscribeRobotState(cb)
ctl.subscribeImuData(cb)
assert ctl.init("127.0.0.1")
deadline = time.monotonic() + 30
while calls[0] < 20:
    assert time.monotonic() < deadline, "no samples"
    time.sleep(0.01)
'''


def test_no_callback_enters_python_after_the_exit_hook():
    domain = robot_child.random_domain_id()
    with streams.sim_streamer(domain):
        sut = robot_child.run(NO_CALLBACK_AFTER_EXIT_HOOK, timeout=120, domain_id=domain)
    assert sut.returncode == 0, sut
    assert "<AFTER>" in sut.stdout and "<END>" in sut.stdout, sut
    assert "<S>" not in sut.stdout.split("<AFTER>", 1)[1], sut


# The exit waits a bounded time for callbacks still running. Each case leaves
# one callback running when the script ends; where that wait lasts past 3 s
# the exit says so once, naming the callback by the call that stored it.
HELD_UP_PRELUDE = r'''
import atexit, faulthandler, os, threading, time
faulthandler.dump_traceback_later(100, exit=True)
import _robot
held = threading.Lock()
held.acquire()  # by the main thread, to its end
exiting = threading.Event()
atexit.register(exiting.set)  # after the module's hook, so it runs before it
entered, done = threading.Event(), threading.Event()
ctl = _robot.RobotNative("PointFoot", False)
def cb(s):
    if entered.is_set():
        return
    os.write(1, b"<S>")
    entered.set()
    BODY
    os.write(1, b"<F>")
    done.set()
ctl.SUBSCRIBE(cb)
assert ctl.init("127.0.0.1")
assert entered.wait(30), "no samples"
WAIT_IN_MAIN
os.write(1, ("ENDING %r\n" % time.monotonic()).encode())
'''


def held_up_warning(name):
    return "Warning: Blocked - %s callback wait_completed timeout=3s" % name


# (subscribe call, body of the callback's first call, what the main thread
# waits for before it ends, warning lines wanted, whether the callback ends)
HELD_UP_CASES = {
    "blocked on a lock the main thread holds": (
        "subscribeRobotState", "held.acquire()", "",
        [held_up_warning("subscribeRobotState")], False),
    "sleeping past the bound": (
        "subscribeSensorJoy", "time.sleep(60)", "",
        [held_up_warning("subscribeSensorJoy")], False),
    # In flight when the exit starts its wait (the middleware's exit before
    # it takes a second), over well before 3 s of it.
    "ending within 3 s": (
        "subscribeImuData", "exiting.wait(60); time.sleep(2)", "",
        [], True),
    # The exit functions run from inside the callback: the exit does not
    # wait for the very call it runs in.
    "running the exit functions itself": (
        "subscribeRobotState", "atexit._run_exitfuncs()", "assert done.wait(60)",
        [], True),
}


@pytest.mark.parametrize("name", sorted(HELD_UP_CASES))
def test_exit_names_the_callback_it_waits_for_long(name):
    subscribe, body, wait_in_main, want_warnings, want_ended = HELD_UP_CASES[name]
    code = (HELD_UP_PRELUDE.replace("SUBSCRIBE", subscribe).replace("BODY", body)
            .replace("WAIT_IN_MAIN", wait_in_main))
    domain = robot_child.random_domain_id()
    with streams.sim_streamer(domain):
        sut = robot_child.run(code, timeout=120, domain_id=domain)
        ended = time.monotonic()

    assert sut.returncode == 0, sut
    assert "Fatal Python error" not in sut.stderr, sut
    assert re.findall(r"Warning: Blocked - .*", sut.stdout) == want_warnings, sut
    assert ("<F>" in sut.stdout) == want_ended, sut
    script_end = float(sut.stdout.split("ENDING ", 1)[1].split()[0])
    assert ended - script_end < EXIT_BOUND, sut
