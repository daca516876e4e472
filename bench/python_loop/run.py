#!/usr/bin/env python3
"""What the Python road costs: one 1 kHz control loop written in Python
(python_loop.py, through _robot) and the same loop in C++ (native_loop,
through kestsdk::PointFoot), each against a native simulator that answers
every joint command at once with a state carrying the command's stamp.

    python3 bench/python_loop/run.py [--build build] [--seconds 5] [--rate 1000] [--rounds 3]

Builds nothing: it runs the programs of an existing build (the _robot module
from BUILD/python, the native programs from BUILD/bench/python_loop). Each
loop runs in its own process pair with its own random QUOR_DOMAIN_ID.
Prints the round trip and period error percentiles, CPU time per cycle and
the ratios Python / C++.
"""
import argparse
import json
import math
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

RTT_RATIO_AIM = 2.0       # Python round trip within 2x of the native loop's
PERIOD_P99_AIM_NS = 200_000


def parse_args():
    p = argparse.ArgumentParser(description="Python control loop against the same loop in C++.")
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="build directory (default: build)")
    p.add_argument("--seconds", type=float, default=5.0, help="measured seconds per loop")
    p.add_argument("--rate", type=float, default=1000.0, help="loop rate, Hz")
    p.add_argument("--rounds", type=int, default=3,
                   help="alternating Python and C++ runs, so a busy moment of the machine hits both alike")
    return p.parse_args()


def percentile(values, p):
    if not values:
        return None
    s = sorted(values)
    return s[max(0, min(len(s) - 1, math.ceil(p / 100.0 * len(s)) - 1))]


def pump(proc, lines, ready):
    for line in proc.stdout:
        lines.append(line.rstrip("\n"))
        if line.strip() == "READY":
            ready.set()


def run_pair(name, controller_argv, sim_path, args, work):
    """Starts a simulator, then the controller; every wait is bounded and a
    process that overstays is killed, which fails the benchmark."""
    env = dict(os.environ)
    env["QUOR_DOMAIN_ID"] = ":".join("%02x" % random.randrange(256) for _ in range(6))
    # The programs run in a temporary directory: every path must be absolute.
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(args.build, "python")] + [
        os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    out = os.path.join(work, name + ".json")
    if os.path.exists(out):
        os.remove(out)  # left by an earlier round
    sim_lines, ready = [], threading.Event()
    sim = subprocess.Popen([sim_path, "--max-seconds", str(int(args.seconds + 120))], cwd=work, env=env,
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    threading.Thread(target=pump, args=(sim, sim_lines, ready), daemon=True).start()
    problems = []
    try:
        if not ready.wait(30):
            problems.append("simulator not ready within 30 s")
            return None, problems
        ctrl = subprocess.run(controller_argv + ["--seconds", str(args.seconds), "--rate", str(args.rate),
                                                 "--out", out],
                              cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=args.seconds + 90)
        if ctrl.returncode != 0:
            problems.append("%s loop exited with %d:\n%s" % (name, ctrl.returncode, ctrl.stdout[-2000:]))
    except subprocess.TimeoutExpired:
        problems.append("%s loop did not end within its bound and was killed" % name)
    finally:
        sim.stdin.close()
        try:
            sim.wait(30)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait(10)
            problems.append("simulator did not end within 30 s and was killed")
        if sim.returncode not in (0, None) and not problems:
            problems.append("simulator exited with %d:\n%s" % (sim.returncode, "\n".join(sim_lines[-20:])))
    if problems or not os.path.exists(out):
        return None, problems or ["%s loop wrote no result" % name]
    with open(out) as f:
        return json.load(f), problems


def merge(total, r):
    for k, v in r.items():
        if isinstance(v, list):
            total.setdefault(k, []).extend(v)
        elif isinstance(v, (int, float)) and k not in ("motors", "rate"):
            total[k] = total.get(k, 0) + v
        else:
            total[k] = v


def us(ns):
    return "-" if ns is None else "%.1f" % (ns / 1e3)


def main():
    args = parse_args()
    args.build = os.path.abspath(args.build)
    sim_path = os.path.join(args.build, "bench", "python_loop", "bench_python_loop_echo_sim")
    native_path = os.path.join(args.build, "bench", "python_loop", "bench_python_loop_native_loop")
    module_dir = os.path.join(args.build, "python")
    missing = [p for p in (sim_path, native_path) if not os.access(p, os.X_OK)]
    if not os.path.isdir(module_dir) or not any(f.startswith("_robot") for f in os.listdir(module_dir)):
        missing.append(os.path.join(module_dir, "_robot*.so"))
    if missing:
        print("not built: %s" % ", ".join(missing))
        return 2

    results, problems = {}, []
    loops = (("Python", [sys.executable, os.path.join(HERE, "python_loop.py")]), ("C++", [native_path]))
    with tempfile.TemporaryDirectory(prefix="quor-bench-") as work:
        for _ in range(max(1, args.rounds)):
            for name, argv in loops:
                r, p = run_pair(name, argv, sim_path, args, work)
                problems += p
                if r:
                    merge(results.setdefault(name, {}), r)

    print("Python control loop vs the same loop in C++: PointFoot (6 motors), %.0f Hz, %d rounds of %.1f s each"
          % (args.rate, max(1, args.rounds), args.seconds))
    header = ("loop", "cycles", "round trips", "rtt p50 us", "rtt p99 us", "period err p50 us",
              "period err p99 us", "overruns", "cpu/cycle us", "loop thread cpu/cycle us")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    stats = {}
    for name in ("Python", "C++"):
        r = results.get(name)
        if not r:
            print("| %s | failed |" % name)
            continue
        c = max(1, r["cycles"])
        s = {"rtt50": percentile(r["rtt_ns"], 50), "rtt99": percentile(r["rtt_ns"], 99),
             "per50": percentile(r["period_error_ns"], 50), "per99": percentile(r["period_error_ns"], 99),
             "cpu": r["cpu_process_ns"] / c, "thread": r["cpu_thread_ns"] / c}
        stats[name] = s
        print("| %s | %d | %d | %s | %s | %s | %s | %d | %s | %s |"
              % (name, r["cycles"], r["received"], us(s["rtt50"]), us(s["rtt99"]), us(s["per50"]),
                 us(s["per99"]), r["overruns"], us(s["cpu"]), us(s["thread"])))

    if "Python" in stats and "C++" in stats:
        py, cc = stats["Python"], stats["C++"]

        def ratio(k):
            return "-" if not py[k] or not cc[k] else "%.2f" % (py[k] / cc[k])
        print("ratio Python / C++: rtt p50 %s, rtt p99 %s, cpu/cycle %s, loop thread cpu/cycle %s"
              % (ratio("rtt50"), ratio("rtt99"), ratio("cpu"), ratio("thread")))
        for k, label in (("rtt50", "p50"), ("rtt99", "p99")):
            within = py[k] is not None and cc[k] and py[k] <= RTT_RATIO_AIM * cc[k]
            print("aim: Python rtt %s within %.0fx of C++: %s"
                  % (label, RTT_RATIO_AIM, "met" if within else "not met"))
        met = py["per99"] is not None and py["per99"] < PERIOD_P99_AIM_NS
        print("aim: Python period error p99 under %.0f us: %s"
              % (PERIOD_P99_AIM_NS / 1e3, "met" if met else "not met"))
    for p in problems:
        print("problem: " + p)
    print("load average while measuring: %.2f %.2f %.2f" % os.getloadavg())
    return 1 if problems or len(results) < 2 else 0


if __name__ == "__main__":
    sys.exit(main())
