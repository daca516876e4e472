"""Pieces the demo's simulator and controller share: the talk with the
launcher, the run window, and the per-topic counts they report at the end.

Protocol on the standard streams (one line each way, anything else the
processes print is passed through):
  child    -> launcher  "@demo READY"   robot started, loop running
  child    -> launcher  "@demo LINKED"  every topic it listens to has delivered
  launcher -> child     "GO <start_ns> <end_ns>"  the measured window, wall clock
  child    -> launcher  "@demo DONE"    statistics written
Both processes stamp messages with time.time_ns() and count only what was
sent inside the window, so sender and receiver count the same messages.
"""
import json
import math
import os
import sys
import threading
import time

TAG = "@demo"
# After the window the loops go on this long, so that messages sent just
# before its end still find a listener.
GRACE_NS = 300_000_000
# Longest time a process waits for the launcher's GO before giving up.
LINK_TIMEOUT_NS = 60_000_000_000

PHYS_INERTIA = 0.02     # kg m^2, every joint alike
PHYS_FRICTION = 0.01    # N m s / rad, viscous


def say(word):
    print(TAG, word, flush=True)


class LauncherLink:
    """Reads the launcher's GO on a thread of its own, so a loop never blocks on stdin."""

    def __init__(self):
        self.window = None      # (start_ns, end_ns) once GO arrived
        self.closed = False     # stdin ended: the launcher is gone
        t = threading.Thread(target=self._read, name="demo-stdin", daemon=True)
        t.start()

    def _read(self):
        for line in sys.stdin:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "GO":
                self.window = (int(parts[1]), int(parts[2]))
        self.closed = True

    def in_window(self, stamp_ns):
        w = self.window
        return w is not None and w[0] <= stamp_ns < w[1]

    def finished(self, now_ns):
        w = self.window
        return w is not None and now_ns >= w[1] + GRACE_NS


class Histogram:
    """Counts of integer values (nanoseconds) in buckets, so that a run of
    any length keeps a bounded amount of memory: values below 2048 are kept
    exactly, larger ones in buckets 1/1024 of their size wide (1024 per
    doubling), so a percentile is off by at most 0.05 %. Count, minimum and
    maximum are exact. Negative values are kept by magnitude and sign."""

    SUB_BITS = 10
    _EXACT_BITS = SUB_BITS + 1

    def __init__(self):
        self.count = 0
        self.min = None
        self.max = None
        self._counts = {}   # bucket key -> count; keys sort as their values do

    def record(self, value):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError("a histogram counts integers, not %s" % type(value).__name__)
        key = self._key(value)
        self._counts[key] = self._counts.get(key, 0) + 1
        self.count += 1
        self.min = value if self.min is None else min(self.min, value)
        self.max = value if self.max is None else max(self.max, value)

    def merge(self, other):
        for key, n in other._counts.items():
            self._counts[key] = self._counts.get(key, 0) + n
        self.count += other.count
        for v in (other.min, other.max):
            if v is not None:
                self.min = v if self.min is None else min(self.min, v)
                self.max = v if self.max is None else max(self.max, v)
        return self

    def percentile(self, p):
        """Nearest rank, as over the sorted values; None when empty."""
        if not self.count:
            return None
        rank = max(0, min(self.count - 1, math.ceil(p / 100.0 * self.count) - 1))
        seen = 0
        for key in sorted(self._counts):
            seen += self._counts[key]
            if seen > rank:
                return min(self.max, max(self.min, self._value(key)))
        return self.max

    def buckets(self):
        return len(self._counts)

    def to_json(self):
        return {"count": self.count, "min": self.min, "max": self.max,
                "buckets": [[k, n] for k, n in sorted(self._counts.items())]}

    @classmethod
    def from_json(cls, data):
        h = cls()
        h.count, h.min, h.max = data["count"], data["min"], data["max"]
        h._counts = {int(k): int(n) for k, n in data["buckets"]}
        return h

    @classmethod
    def _key(cls, value):
        if value < 0:
            return -1 - cls._key(-value)
        shift = max(0, value.bit_length() - cls._EXACT_BITS)
        return (shift << cls._EXACT_BITS) | (value >> shift)

    @classmethod
    def _value(cls, key):
        """Middle of the bucket: exact where the bucket holds one value."""
        if key < 0:
            return -cls._value(-1 - key)
        shift = key >> cls._EXACT_BITS
        low = (key & ((1 << cls._EXACT_BITS) - 1)) << shift
        return low + ((1 << shift) - 1) // 2


class Stream:
    """One topic as seen by one process: what it sent, what it received, and
    the one-way delays of what it received (receipt time minus send stamp)."""

    def __init__(self):
        self.sent = 0
        self.received = 0
        self.received_total = 0
        self.delays = Histogram()
        self.seen = False

    def on_sent(self, link, stamp_ns):
        if link.in_window(stamp_ns):
            self.sent += 1

    def on_received(self, link, stamp_ns, now_ns):
        self.seen = True
        self.received_total += 1
        if link.in_window(stamp_ns):
            self.received += 1
            self.delays.record(now_ns - stamp_ns)

    def to_json(self):
        return {"sent": self.sent, "received": self.received,
                "received_total": self.received_total, "delays_ns": self.delays.to_json()}


class LoopClock:
    """Period of a paced loop against the one asked for, inside the window."""

    def __init__(self, rate_hz):
        self.expected_ns = int(round(1e9 / rate_hz))
        self.last = None
        self.errors = Histogram()
        self.overruns = 0

    def tick(self, link, now_ns, mono_ns):
        if self.last is not None and link.in_window(now_ns):
            self.errors.record(abs((mono_ns - self.last) - self.expected_ns))
        self.last = mono_ns

    def to_json(self):
        return {"expected_ns": self.expected_ns, "period_errors_ns": self.errors.to_json(),
                "overruns": self.overruns}


def write_report(path, report):
    """Written whole or not at all: the launcher reads it after the process ended."""
    tmp = path + ".part"
    with open(tmp, "w") as f:
        json.dump(report, f)
    os.replace(tmp, path)


def guarded(errors, name, fn):
    """The module drops whatever a callback raises; keep it as a process error instead."""
    def call(arg):
        try:
            fn(arg)
        except Exception as e:  # noqa: BLE001 - every failure must reach the report
            if len(errors) < 20:
                errors.append("%s callback: %s: %s" % (name, type(e).__name__, e))
    return call


def now_ns():
    return time.time_ns()
