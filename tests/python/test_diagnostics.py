"""Diagnostic values whose texts are not valid UTF-8 reach Python with
replacement characters instead of losing the attribute. The sender is a
small native program (diag_sender.cpp) built against the library under
test, since nothing in the Python module publishes diagnostics."""
import json
import subprocess

import pytest

import helper_process
import robot_child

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


@pytest.fixture
def diag_sender(tmp_path):
    return helper_process.compiled_program("diag_sender.cpp", tmp_path)


def test_diagnostic_texts_that_are_not_utf8_are_decoded_with_replacements(diag_sender):
    domain = robot_child.random_domain_id()
    sender = subprocess.Popen([diag_sender, "60"], env=helper_process.native_env(domain), stdout=subprocess.DEVNULL,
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
