"""Diagnostic values whose texts are not valid UTF-8 reach Python with
replacement characters instead of losing the attribute. The sender is a
small native program (diag_sender.cpp) built against the library under
test, since nothing in the Python module publishes diagnostics."""
import glob
import json
import os
import shutil
import subprocess

import pytest

import robot_child

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))

CONTROLLER = r'''
import faulthandler, json, time
faulthandler.dump_traceback_later(80, exit=True)
import _robot
got = []
def on_diag(d):
    if d.code == -7:
        got.append({"stamp": d.stamp, "level": d.level, "name": d.name, "code": d.code, "message": d.message})
ctl = _robot.RobotNative("PointFoot", False)
ctl.subscribeDiagnosticValue(on_diag)
assert ctl.init("127.0.0.1")
deadline = time.monotonic() + 40
while not got:
    assert time.monotonic() < deadline, "no diagnostic value"
    time.sleep(0.05)
print("RESULT " + json.dumps(got[0]))
'''


def build_dir():
    for p in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if p and glob.glob(os.path.join(p, "_robot*.so")):
            return os.path.dirname(os.path.abspath(p))
    return None


@pytest.fixture
def diag_sender(tmp_path):
    compiler = shutil.which("g++")
    library_dir = build_dir()
    if compiler is None or library_dir is None:
        pytest.skip("needs g++ and the build's library")
    out = str(tmp_path / "diag_sender")
    command = [compiler, "-std=c++17", "-I" + REPO, os.path.join(HERE, "diag_sender.cpp"),
               "-L" + library_dir, "-lquor", "-Wl,-rpath," + library_dir, "-o", out]
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        command.insert(1, "-fsanitize=address,undefined")
    subprocess.run(command, check=True, timeout=300)
    return out


def test_diagnostic_texts_that_are_not_utf8_are_decoded_with_replacements(diag_sender):
    domain = robot_child.random_domain_id()
    env = robot_child.child_env(domain)
    env.pop("LD_PRELOAD", None)  # a native program built with the sanitizer brings it itself
    sender = subprocess.Popen([diag_sender, "60"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    try:
        sut = robot_child.run(CONTROLLER, timeout=90, domain_id=domain)
    finally:
        sender.kill()
        sender.communicate(timeout=30)

    assert sut.returncode == 0, sut
    got = json.loads(sut.stdout.split("RESULT ", 1)[1].splitlines()[0])
    assert got == {
        "stamp": 1733900000 * 10 ** 9 + 123456789,
        "level": 2,
        "name": b"mot\xffor\xc3".decode("utf-8", "replace"),
        "code": -7,
        "message": b"ok \xe2\x82\xac and bad \xc0\xaf".decode("utf-8", "replace"),
    }
    assert "\ufffd" in got["name"]
