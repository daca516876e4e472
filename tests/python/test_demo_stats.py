"""The demo's statistics: fixed-size, whatever the length of the run, and
the figures it prints (p50, p99, max, count) as over the raw values."""
import json
import math
import os
import random
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "demo"))
import demo_common as dc  # noqa: E402


def nearest_rank(values, p):
    s = sorted(values)
    return s[max(0, min(len(s) - 1, math.ceil(p / 100.0 * len(s)) - 1))]


class Window:
    """A launcher link whose window holds every stamp."""

    def in_window(self, stamp_ns):
        return True


def distributions():
    rng = random.Random(7)
    return {
        "small exact": [rng.randrange(0, 2048) for _ in range(5000)],
        "1 kHz delays": [int(rng.lognormvariate(12.5, 0.6)) for _ in range(20000)],
        "with outliers": [200_000] * 990 + [5_000_000_000 + i for i in range(10)],
        "negative and positive": [rng.randrange(-3_000_000, 3_000_000) for _ in range(5000)],
        "one value": [123_456_789],
        "huge": [2 ** 70, 2 ** 70 + 1, 3 * 2 ** 69],
    }


@pytest.mark.parametrize("name", sorted(distributions()))
def test_printed_figures_match_the_raw_values_within_a_twentieth_of_a_percent(name):
    values = distributions()[name]
    sut = dc.Histogram()

    for v in values:
        sut.record(v)

    assert sut.count == len(values)
    assert (sut.min, sut.max) == (min(values), max(values))
    for p in (0, 1, 50, 90, 99, 99.9, 100):
        want = nearest_rank(values, p)
        got = sut.percentile(p)
        assert abs(got - want) <= abs(want) / 2048 + 0.5, (p, got, want)
        if abs(want) < 2048:
            assert got == want, (p, got, want)


def test_an_empty_histogram_prints_no_figure():
    sut = dc.Histogram()

    assert sut.percentile(50) is None
    assert (sut.count, sut.min, sut.max) == (0, None, None)
    assert dc.Histogram.from_json(json.loads(json.dumps(sut.to_json()))).percentile(99) is None


def test_merged_and_reread_histograms_answer_as_one_over_all_values():
    a, b, both = dc.Histogram(), dc.Histogram(), dc.Histogram()
    values = distributions()["1 kHz delays"]
    for i, v in enumerate(values):
        (a if i % 3 else b).record(v)
        both.record(v)

    sut = dc.Histogram()
    for part in (a, b):
        sut.merge(dc.Histogram.from_json(json.loads(json.dumps(part.to_json()))))

    assert sut.to_json() == both.to_json()


@pytest.mark.parametrize("value", [1.5, math.nan, math.inf, "12", None, True, [1]])
def test_anything_but_an_integer_is_refused_and_leaves_the_counts_alone(value):
    sut = dc.Histogram()
    sut.record(5)

    with pytest.raises(TypeError):
        sut.record(value)

    assert sut.to_json() == {"count": 1, "min": 5, "max": 5, "buckets": [[5, 1]]}


def test_ten_minutes_at_one_kilohertz_keep_the_size_of_one_minute():
    # The delays of a stream and the period errors of a loop, fed as the
    # demo feeds them: one minute's values, then the same nine times more.
    # What they keep depends on the values seen, not on how many there were.
    rng = random.Random(3)
    minute = [(rng.randrange(10 ** 18), int(rng.lognormvariate(12.5, 0.6)),
               1_000_000 + rng.randrange(-50_000, 50_000)) for _ in range(60_000)]
    link = Window()
    stream, clock = dc.Stream(), dc.LoopClock(1000)
    sizes = []
    mono = 0
    for repeats in (1, 9):
        for _ in range(repeats):
            for stamp, delay, period in minute:
                stream.on_received(link, stamp, stamp + delay)
                mono += period
                clock.tick(link, stamp, mono)
        sizes.append(len(json.dumps(stream.to_json())) + len(json.dumps(clock.to_json())))

    assert stream.received == 600_000
    assert sizes[1] <= sizes[0] * 1.2, sizes
