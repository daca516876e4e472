"""RobotNative.setRobotLightEffect end to end: a point-foot controller in one
process, the example peripheral server in another, on one DDS domain. The
server prints every request it answers, so the test sees the bytes each
effect number became."""
import json
import re

import helper_process
import robot_child

# Effect number -> (dev_type, dev_cmd, data): battery light, red/blue/white,
# seven patterns each.
TABLE = {e: (2, (1, 3, 4)[e // 7], [0, 0, e % 7 + 1]) for e in range(21)}

# The effect that the controller sets until the server answers.
WARM_UP = 0

REQUEST_LINE = re.compile(r"^request id=(\d+) dev_type=(-?\d+) dev_cmd=(-?\d+) data=([\d,]*)$")


class Server:
    """The example server in a process of its own, its lines collected."""

    def __init__(self, domain_id):
        self._process = helper_process.HelperProcess([helper_process.built_program("examples/peripheral_server")],
                                                     robot_child.child_env(domain_id))

    def wait_ready(self, timeout=30):
        return self._process.wait_for_line("ready ", timeout)

    def stop(self):
        """Ends the server; returns its requests as (id, dev_type, dev_cmd, data)."""
        requests = []
        for line in self._process.stop():
            m = REQUEST_LINE.match(line)
            if m:
                data = [int(b) for b in m.group(4).split(",")] if m.group(4) else []
                requests.append((int(m.group(1)), int(m.group(2)), int(m.group(3)), data))
        return requests

    def output(self):
        return self._process.output()


CONTROLLER = r'''
import faulthandler, json, time
faulthandler.dump_traceback_later(200, exit=True)
import _robot

robot = _robot.RobotNative("PointFoot", False)
assert robot.init("127.0.0.1") is True
# A call looks for the server for 3 s only, and on a loaded machine discovery
# may take longer: the counted calls start once one effect was answered.
deadline = time.monotonic() + 60
while not robot.setRobotLightEffect(WARM_UP):
    assert time.monotonic() < deadline, "the server never became reachable"
# Outside the table: named in a line and sent as a request of no device.
outside = [robot.setRobotLightEffect(e) for e in (-1, 21, 2 ** 31 - 1, -2 ** 31)]
print("OUTSIDE", json.dumps(outside), flush=True)
answered = [robot.setRobotLightEffect(e) for e in range(21)]
print("ANSWERED", json.dumps(answered), flush=True)
'''


def result_line(stdout, tag):
    for line in stdout.splitlines():
        if line.startswith(tag + " "):
            return json.loads(line[len(tag) + 1:])
    return None


def test_every_effect_reaches_the_server_as_its_table_entry_or_as_no_device_and_is_answered():
    domain = robot_child.random_domain_id()
    server = Server(domain)
    try:
        assert server.wait_ready(), server.output()

        sut = robot_child.run("WARM_UP = %d\n" % WARM_UP + CONTROLLER, domain_id=domain, timeout=240)
    finally:
        requests = server.stop()

    assert sut.returncode == 0, sut
    # The requests of the wait for the server come first, the counted ones last.
    counted = 4 + 21
    warm_up, requests = requests[:-counted], requests[-counted:]
    assert warm_up and all((t, c, d) == TABLE[WARM_UP] for _, t, c, d in warm_up), server.output()
    assert result_line(sut.stdout, "OUTSIDE") == [True] * 4, sut
    for e in (-1, 21, 2 ** 31 - 1, -2 ** 31):
        assert "ERROR: Unknow light effect type: %d.\n" % e in sut.stdout
    assert result_line(sut.stdout, "ANSWERED") == [True] * 21, sut
    # Exactly one request per effect: no device for those outside the table.
    assert [(t, c, d) for _, t, c, d in requests] == [(0, 0, [])] * 4 + [TABLE[e] for e in range(21)], \
        server.output()
    ids = [i for i, _, _, _ in warm_up + requests]
    assert len(set(ids)) == len(ids)


NO_SERVER = r'''
import faulthandler, json, threading, time
faulthandler.dump_traceback_later(100, exit=True)
import _robot

robot = _robot.RobotNative("PointFoot", False)
assert robot.init("127.0.0.1") is True
ticks = []
stop = threading.Event()
def tick():
    while not stop.is_set():
        ticks.append(1)
        time.sleep(0.01)
ticker = threading.Thread(target=tick)
ticker.start()
start = time.monotonic()
answered = robot.setRobotLightEffect(5)
waited = time.monotonic() - start
stop.set()
ticker.join()
print("RESULT", json.dumps([answered, waited, len(ticks)]), flush=True)
'''


def test_without_server_the_call_gives_false_after_its_waits_and_other_threads_run_meanwhile():
    sut = robot_child.run(NO_SERVER, timeout=120)

    assert sut.returncode == 0, sut
    answered, waited, ticks = result_line(sut.stdout, "RESULT")
    assert answered is False
    # About 3 s looking for a server, then the 3 s time-out.
    assert waited >= 5.0
    # The interpreter lock was free while the call waited.
    assert ticks >= 50


BEFORE_INIT = r'''
import _robot

robot = _robot.RobotNative("PointFoot", False)
print("FIRST", robot.setRobotLightEffect(0), flush=True)
print("SECOND", robot.setRobotLightEffect(30), flush=True)
for bad in ("1", 1.5, None, 2 ** 40):
    try:
        robot.setRobotLightEffect(bad)
        print("ACCEPTED", repr(bad), flush=True)
    except (TypeError, OverflowError) as e:
        print("REFUSED", type(e).__name__, flush=True)
'''


def test_before_init_false_with_one_report_and_bad_arguments_raise():
    sut = robot_child.run(BEFORE_INIT, timeout=60)

    assert sut.returncode == 0, sut
    assert "FIRST False" in sut.stdout
    assert "SECOND False" in sut.stdout
    assert sut.stdout.count("ERROR: Please check PointFoot::init() method is called within the main function.") == 1
    # Checked before the effect number: no line about the unknown effect.
    assert "Unknow light effect" not in sut.stdout
    assert "ACCEPTED" not in sut.stdout
    assert sut.stdout.count("REFUSED") == 4
