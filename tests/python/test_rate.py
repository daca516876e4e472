"""RateNative pacing. Bounds are loose on purpose: they catch a rate that
does not wait or waits far too long, not scheduling jitter."""
import math
import threading
import time

import pytest

import _robot


@pytest.mark.parametrize("hz", [0, 0.0, -1, -100.5, math.inf, -math.inf, math.nan])
def test_rate_that_is_not_positive_and_finite_raises_value_error(hz):
    with pytest.raises(ValueError):
        _robot.RateNative(hz)


@pytest.mark.parametrize("args", [("fast",), (), (None,), (1.0, 2.0)])
def test_rate_arguments_that_do_not_parse_raise_type_error(args):
    with pytest.raises(TypeError):
        _robot.RateNative(*args)


def test_loop_with_short_work_sleeps_to_each_deadline():
    sut = _robot.RateNative(100.0)
    start = time.monotonic()
    results = []
    for _ in range(20):
        time.sleep(0.002)
        results.append(sut.sleep())
    elapsed = time.monotonic() - start
    assert 0.15 < elapsed < 2.0
    # A loaded machine may make a few cycles late; most still meet their deadline.
    assert results.count(True) >= 10


def test_overrun_cycle_returns_false_without_sleeping():
    sut = _robot.RateNative(100.0)
    time.sleep(0.03)  # three periods late: the schedule restarts from now
    start = time.monotonic()
    assert sut.sleep() is False
    assert time.monotonic() - start < 0.5


def test_reset_restarts_the_cycle():
    sut = _robot.RateNative(10.0)
    time.sleep(0.3)
    assert sut.reset() is True
    assert sut.reset(1, "ignored") is True
    start = time.monotonic()
    assert sut.sleep(1, 2) is True
    assert 0.05 < time.monotonic() - start < 1.0


def test_sleep_gives_up_the_interpreter_lock():
    # The worker wakes up while the rate sleeps; if the sleep kept the
    # interpreter lock, the worker could note its time only after it.
    noted = []
    worker = threading.Thread(target=lambda: (time.sleep(0.2), noted.append(time.monotonic())))
    sut = _robot.RateNative(1.0)
    worker.start()
    sut.sleep()
    sleep_end = time.monotonic()
    worker.join(10)
    assert noted and noted[0] < sleep_end - 0.2


def test_rate_made_without_init_does_not_sleep():
    sut = _robot.RateNative.__new__(_robot.RateNative)
    start = time.monotonic()
    sut.sleep()
    assert time.monotonic() - start < 0.5


def test_each_rate_has_its_own_schedule():
    slow, fast = _robot.RateNative(1.0), _robot.RateNative(200.0)
    start = time.monotonic()
    for _ in range(5):
        fast.sleep()
    assert time.monotonic() - start < 0.9
    del slow


def test_two_threads_sharing_one_rate_both_keep_running():
    sut = _robot.RateNative(500.0)
    results = {0: [], 1: []}

    def loop(index):
        for _ in range(100):
            results[index].append(sut.sleep())
            sut.reset() if index else None

    threads = [threading.Thread(target=loop, args=(i,)) for i in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads)
    assert all(len(r) == 100 and all(isinstance(x, bool) for x in r) for r in results.values())
