#!/usr/bin/env python3
"""Runs a simulator and a controller as two processes on this machine and
prints one summary ending in PASS or FAIL (exit status 0 only on PASS).

    PYTHONPATH=build/python python3 examples/demo/run_demo.py [--robot PointFoot|Wheellegged]
                                                             [--seconds 10] [--rate 500]

Both processes get a fresh random QUOR_DOMAIN_ID and run in a clean
temporary directory. They start, wait until each hears the other, run
through a common measured window, write their statistics and exit on
their own; the launcher bounds every wait and kills a process only when it
overstays, which fails the run.
"""
import argparse
import json
import os
import queue
import random
import subprocess
import sys
import tempfile
import threading
import time

from demo_common import Histogram

HERE = os.path.dirname(os.path.abspath(__file__))
TAG = "@demo"

START_TIMEOUT = 30.0    # s from launch until both processes are up
LINK_TIMEOUT = 30.0     # s from up until both hear each other
EXIT_TIMEOUT = 30.0     # s after the window for statistics and middleware shutdown
LEAD_IN = 0.5           # s between GO and the start of the window

# Each stream must arrive at >= half the rate it should carry. The SDK hands
# state, IMU and command callbacks the newest sample only, so samples that
# arrive in a burst (a loop catching up after a late cycle on a busy
# machine) are skipped by design; the bound catches a stalled road, not that.
MIN_RATE_SHARE = 0.5
TRACK_RMS_MAX = 0.05    # rad
TRACK_ABS_MAX = 0.25    # rad

STATE_TOPIC = {"PointFoot": "/RobotStatePointFoot", "Wheellegged": "/RobotStateWheel"}
CMD_TOPIC = {"PointFoot": "/RobotCmdPointFoot", "Wheellegged": "/RobotCmdWheel"}


def parse_args():
    p = argparse.ArgumentParser(description="Simulator and controller in two processes, one summary.")
    p.add_argument("--robot", default="PointFoot", choices=["PointFoot", "Wheellegged"])
    p.add_argument("--seconds", type=float, default=10.0, help="length of the measured window")
    p.add_argument("--rate", type=float, default=500.0, help="loop rate of both processes, Hz")
    a = p.parse_args()
    if a.seconds <= 0 or a.rate <= 0:
        p.error("--seconds and --rate must be positive")
    return a


class Child:
    """One demo process: its output lines are collected by a thread, so no
    wait on it can block beyond its bound."""

    def __init__(self, name, argv, cwd, env, lines):
        self.name = name
        self.output = []
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1)
        self.killed = False
        self._lines = lines
        threading.Thread(target=self._pump, name="demo-" + name, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.output.append(line)
            parts = line.split()
            if len(parts) == 2 and parts[0] == TAG:
                self._lines.put((self.name, parts[1]))
        self._lines.put((self.name, "EOF"))

    def send(self, text):
        try:
            self.proc.stdin.write(text + "\n")
            self.proc.stdin.flush()
        except OSError:
            pass  # it has ended; its exit status tells

    def close_stdin(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def wait(self, deadline):
        try:
            self.proc.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.killed = True
            self.proc.kill()
            self.proc.wait(timeout=10)
        return self.proc.returncode


def wait_for(word, children, lines, timeout, seen):
    """Waits until every child has said `word`; returns what went wrong, or None."""
    deadline = time.monotonic() + timeout
    want = {c.name for c in children}
    while not want <= seen.setdefault(word, set()):
        left = deadline - time.monotonic()
        try:
            name, got = lines.get(timeout=max(0.0, left))
        except queue.Empty:
            late = sorted(want - seen[word])
            return "%s did not say %s within %.0f s" % (" and ".join(late), word, timeout)
        if got == "EOF":
            return "%s ended before saying %s" % (name, word)
        seen.setdefault(got, set()).add(name)
    return None


def ms(ns):
    return "-" if ns is None else "%.3f" % (ns / 1e6)


def us(ns):
    return "-" if ns is None else "%.0f" % (ns / 1e3)


def run(args):
    domain = ":".join("%02x" % random.randrange(256) for _ in range(6))
    failures = []
    with tempfile.TemporaryDirectory(prefix="quor-demo-") as work:
        env = dict(os.environ, QUOR_DOMAIN_ID=domain, PYTHONUNBUFFERED="1",
                   PYTHONDONTWRITEBYTECODE="1")
        # The children import the demo's shared module from here; they run
        # in the temporary directory, so a relative PYTHONPATH (build/python)
        # is made absolute first.
        paths = [HERE] + [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        env["PYTHONPATH"] = os.pathsep.join(paths)
        lines = queue.Queue()
        common = ["--robot", args.robot, "--rate", repr(args.rate)]
        sim = Child("sim", [sys.executable, os.path.join(HERE, "sim.py"), *common,
                            "--out", os.path.join(work, "sim.json")], work, env, lines)
        ctrl = Child("controller", [sys.executable, os.path.join(HERE, "controller.py"), *common,
                                    "--out", os.path.join(work, "controller.json")], work, env, lines)
        children = [sim, ctrl]
        seen = {}
        window = None
        problem = (wait_for("READY", children, lines, START_TIMEOUT, seen)
                   or wait_for("LINKED", children, lines, LINK_TIMEOUT, seen))
        if problem:
            failures.append(problem)
        else:
            start = time.time_ns() + int(LEAD_IN * 1e9)
            window = (start, start + int(args.seconds * 1e9))
            for c in children:
                c.send("GO %d %d" % window)
        for c in children:
            c.close_stdin()   # without a GO this tells them to stop now
        deadline = time.monotonic() + LEAD_IN + (args.seconds if window else 0) + EXIT_TIMEOUT
        exits = {c.name: c.wait(deadline) for c in children}
        reports = {}
        for c in children:
            if c.killed:
                failures.append("%s did not exit within its bound and was killed" % c.name)
            elif exits[c.name] != 0:
                failures.append("%s exited with status %s" % (c.name, exits[c.name]))
            path = os.path.join(work, ("sim" if c is sim else "controller") + ".json")
            if os.path.exists(path):
                with open(path) as f:
                    reports[c.name] = json.load(f)
            elif window:
                failures.append("%s wrote no statistics" % c.name)
            for e in reports.get(c.name, {}).get("errors", []):
                failures.append("%s: %s" % (c.name, e))
        ok = summarize(args, domain, window, reports, failures)
        if not ok:
            for c in children:
                print("---- output of %s (last 30 lines) ----" % c.name)
                for line in c.output[-30:]:
                    print("  " + line)
        return ok


def summarize(args, domain, window, reports, failures):
    sim = reports.get("sim")
    ctrl = reports.get("controller")
    motors = (sim or ctrl or {}).get("motors", "?")
    print("demo: robot %s (%s motors), loops at %.0f Hz, window %.1f s, QUOR_DOMAIN_ID %s"
          % (args.robot, motors, args.rate, args.seconds, domain))
    if sim and ctrl and window:
        secs = (window[1] - window[0]) / 1e9
        rows = [
            (STATE_TOPIC[args.robot], "sim -> controller", sim["sent"]["state"], ctrl["received"]["state"], args.rate),
            ("/ImuData", "sim -> controller", sim["sent"]["imu"], ctrl["received"]["imu"], args.rate),
            ("/joystick", "sim -> controller", sim["sent"]["joystick"], ctrl["received"]["joystick"], sim["joy_rate"]),
            (CMD_TOPIC[args.robot], "controller -> sim", ctrl["sent"]["cmd"], sim["received"]["cmd"], args.rate),
        ]
        print("%-22s %-18s %7s %7s %8s %8s %8s %8s %8s %8s"
              % ("topic", "direction", "sent", "recv", "sent/s", "recv/s", "skipped", "p50 ms", "p99 ms", "max ms"))
        for topic, way, tx, rx, want in rows:
            d = Histogram.from_json(rx["delays_ns"])
            sent, got = tx["sent"], rx["received"]
            lost = "%.1f%%" % (100.0 * (sent - got) / sent) if sent else "-"
            print("%-22s %-18s %7d %7d %8.1f %8.1f %8s %8s %8s %8s"
                  % (topic, way, sent, got, sent / secs, got / secs, lost,
                     ms(d.percentile(50)), ms(d.percentile(99)), ms(d.max)))
            if got < MIN_RATE_SHARE * want * secs:
                failures.append("%s: %.1f messages/s received, below %.0f%% of %.1f/s"
                                % (topic, got / secs, 100 * MIN_RATE_SHARE, want))
        for way, names in (("sim -> controller", ("state", "imu")), ("controller -> sim", ("cmd",))):
            side = ctrl if way.startswith("sim") else sim
            d = Histogram()
            for k in names:
                d.merge(Histogram.from_json(side["received"][k]["delays_ns"]))
            print("one-way latency %-18s p50 %s ms, p99 %s ms (%d samples)"
                  % (way, ms(d.percentile(50)), ms(d.percentile(99)), d.count))
        t = ctrl["tracking"]
        if t["samples"]:
            print("tracking error: rms %.4f rad, max %.4f rad over %d joint samples (bounds: rms <= %.2f, max <= %.2f)"
                  % (t["rms_rad"], t["max_rad"], t["samples"], TRACK_RMS_MAX, TRACK_ABS_MAX))
            if t["rms_rad"] > TRACK_RMS_MAX or t["max_rad"] > TRACK_ABS_MAX:
                failures.append("tracking error out of bounds")
        else:
            print("tracking error: no joint state inside the window")
            failures.append("no tracking samples")
        for name, r in (("sim", sim), ("controller", ctrl)):
            e = Histogram.from_json(r["loop"]["period_errors_ns"])
            print("loop period error %-10s p50 %s us, p99 %s us, overruns %d"
                  % (name, us(e.percentile(50)), us(e.percentile(99)), r["loop"]["overruns"]))
        diags = ctrl["diagnostics"]
        text = ", ".join("%s (level %d, code %d%s)" % (x["name"], x["level"], x["code"],
                                                      ", " + x["message"] if x["message"] else "")
                         for x in diags)
        print("diagnostics received: %d%s" % (len(diags), (": " + text) if diags else ""))
    # Rates and delays depend on the CPU the two processes get.
    print("load average: %.2f %.2f %.2f on %d CPUs" % (os.getloadavg() + (os.cpu_count(),)))
    for f in failures:
        print("failure: " + f)
    ok = not failures
    print("PASS" if ok else "FAIL")
    return ok


def main():
    args = parse_args()
    return 0 if run(args) else 1


if __name__ == "__main__":
    sys.exit(main())
