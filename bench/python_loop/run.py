#!/usr/bin/env python3
"""What the Python road costs: one 1 kHz control loop written in Python
(python_loop.py, through _robot), the same loop in C++ (native_loop,
through kestsdk::PointFoot), each against a native simulator that answers
every joint command at once with a state carrying the command's stamp, and
as the reference the same loop and simulator written directly on Fast DDS
with the same QoS and sample bytes (raw_loop, raw_echo_sim).

    python3 bench/python_loop/run.py [--build build] [--seconds 5] [--rate 1000] [--rounds 3]

Builds nothing: it runs the programs of an existing build (the _robot module
from BUILD/python, the native programs from BUILD/bench/python_loop). Each
loop runs in its own process pair with its own random QUOR_DOMAIN_ID.
Prints per loop the cycles run of those asked for, the share of commands
answered, the round trip and period error percentiles, the CPU time per
cycle of the controller and of the simulator, and the ratios Python / C++
and ours / raw.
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
PY_RTT_P99_AIM_NS = 1_500_000
PY_CYCLES_AIM = 0.95      # share of the cycles asked for that run
NATIVE_CPU_AIM = 1.3      # native loop CPU/cycle against plain Fast DDS
PY_CPU_AIM = 1.1          # Python loop CPU/cycle against the native loop
CLOCK_TICK_NS = 1e9 / os.sysconf("SC_CLK_TCK")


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


def cpu_ticks(pid):
    """User and system CPU of a process in clock ticks, None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def sample_cpu(pid, samples, stop):
    """(monotonic ns, CPU ticks) of a process every 20 ms until `stop`."""
    while not stop.wait(0.02):
        ticks = cpu_ticks(pid)
        if ticks is None:
            return
        samples.append((time.monotonic_ns(), ticks))


def cpu_between(samples, start_ns, end_ns):
    """CPU ns a sampled process used between two monotonic instants."""
    def at(t):
        before = [s for s in samples if s[0] <= t]
        after = [s for s in samples if s[0] >= t]
        if not before or not after:
            return None
        (t0, c0), (t1, c1) = before[-1], after[0]
        return c0 if t1 == t0 else c0 + (c1 - c0) * (t - t0) / (t1 - t0)
    a, b = at(start_ns), at(end_ns)
    return None if a is None or b is None else (b - a) * CLOCK_TICK_NS


def run_pair(name, controller_argv, sim_path, args, work):
    """Starts a simulator, then the controller; every wait is bounded and a
    process that overstays is killed, which fails the benchmark. The
    simulator's CPU is sampled so that its share of the measuring window
    can be read off afterwards."""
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
    sim_cpu, stop_sampling = [], threading.Event()
    threading.Thread(target=sample_cpu, args=(sim.pid, sim_cpu, stop_sampling), daemon=True).start()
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
        stop_sampling.set()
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
        result = json.load(f)
    sim_ns = cpu_between(sim_cpu, result.get("window_start_ns", 0), result.get("window_end_ns", 0))
    result["sim_cpu_ns"] = 0 if sim_ns is None else sim_ns
    result["requested"] = int(round(args.seconds * args.rate))
    return result, problems


def merge(total, r):
    for k, v in r.items():
        if isinstance(v, list):
            total.setdefault(k, []).extend(v)
        elif isinstance(v, (int, float)) and k not in ("motors", "rate", "window_start_ns", "window_end_ns"):
            total[k] = total.get(k, 0) + v
        else:
            total[k] = v


def us(ns):
    return "-" if ns is None else "%.1f" % (ns / 1e3)


def pct(part, whole):
    return "-" if not whole else "%.1f" % (100.0 * part / whole)


def main():
    args = parse_args()
    args.build = os.path.abspath(args.build)
    bench_dir = os.path.join(args.build, "bench", "python_loop")
    sim_path = os.path.join(bench_dir, "bench_python_loop_echo_sim")
    native_path = os.path.join(bench_dir, "bench_python_loop_native_loop")
    raw_sim_path = os.path.join(bench_dir, "bench_python_loop_raw_echo_sim")
    raw_path = os.path.join(bench_dir, "bench_python_loop_raw_loop")
    module_dir = os.path.join(args.build, "python")
    missing = [p for p in (sim_path, native_path, raw_sim_path, raw_path) if not os.access(p, os.X_OK)]
    if not os.path.isdir(module_dir) or not any(f.startswith("_robot") for f in os.listdir(module_dir)):
        missing.append(os.path.join(module_dir, "_robot*.so"))
    if missing:
        print("not built: %s" % ", ".join(missing))
        return 2

    results, problems = {}, []
    loops = (("Python", [sys.executable, os.path.join(HERE, "python_loop.py")], sim_path),
             ("C++", [native_path], sim_path),
             ("raw", [raw_path], raw_sim_path))
    with tempfile.TemporaryDirectory(prefix="quor-bench-") as work:
        for _ in range(max(1, args.rounds)):
            for name, argv, sim in loops:
                r, p = run_pair(name, argv, sim, args, work)
                problems += p
                if r:
                    merge(results.setdefault(name, {}), r)

    print("1 kHz control loop, PointFoot (6 motors), %.0f Hz, %d rounds of %.1f s each: Python through _robot,"
          " C++ through kestsdk, raw: the same loop and simulator in plain Fast DDS"
          % (args.rate, max(1, args.rounds), args.seconds))
    header = ("loop", "cycles run", "% of asked", "% answered", "rtt p50 us", "rtt p99 us",
              "period err p50 us", "period err p99 us", "overruns", "ctrl cpu/cycle us",
              "loop thread cpu/cycle us", "sim cpu/cycle us")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    stats = {}
    for name in ("Python", "C++", "raw"):
        r = results.get(name)
        if not r:
            print("| %s | failed |" % name)
            continue
        c = max(1, r["cycles"])
        s = {"rtt50": percentile(r["rtt_ns"], 50), "rtt99": percentile(r["rtt_ns"], 99),
             "per50": percentile(r["period_error_ns"], 50), "per99": percentile(r["period_error_ns"], 99),
             "cpu": r["cpu_process_ns"] / c, "thread": r["cpu_thread_ns"] / c,
             "sim": r["sim_cpu_ns"] / c, "ran": r["cycles"] / max(1, r["requested"])}
        stats[name] = s
        print("| %s | %d | %s | %s | %s | %s | %s | %s | %d | %s | %s | %s |"
              % (name, r["cycles"], pct(r["cycles"], r["requested"]), pct(r["received"], r["sent"]),
                 us(s["rtt50"]), us(s["rtt99"]), us(s["per50"]), us(s["per99"]), r["overruns"],
                 us(s["cpu"]), us(s["thread"]), us(s["sim"])))

    def ratio(a, b, k):
        return None if a[k] is None or not b[k] else a[k] / b[k]

    def show(v):
        return "-" if v is None else "%.2f" % v

    def aim(text, met):
        print("aim: %s: %s" % (text, "met" if met else "not met"))

    keys = (("rtt50", "rtt p50"), ("rtt99", "rtt p99"), ("per99", "period err p99"),
            ("cpu", "ctrl cpu/cycle"), ("sim", "sim cpu/cycle"))
    for a, b in (("Python", "C++"), ("C++", "raw"), ("Python", "raw")):
        if a in stats and b in stats:
            print("ratio %s / %s: %s" % (a, b, ", ".join(
                "%s %s" % (label, show(ratio(stats[a], stats[b], k))) for k, label in keys)))
    if "Python" in stats and "C++" in stats:
        py, cc = stats["Python"], stats["C++"]
        for k, label in (("rtt50", "p50"), ("rtt99", "p99")):
            aim("Python rtt %s within %.0fx of C++" % (label, RTT_RATIO_AIM),
                py[k] is not None and cc[k] and py[k] <= RTT_RATIO_AIM * cc[k])
        aim("Python period error p99 under %.0f us" % (PERIOD_P99_AIM_NS / 1e3),
            py["per99"] is not None and py["per99"] < PERIOD_P99_AIM_NS)
        aim("Python rtt p99 at most %.1f ms" % (PY_RTT_P99_AIM_NS / 1e6),
            py["rtt99"] is not None and py["rtt99"] <= PY_RTT_P99_AIM_NS)
        aim("Python loop runs at least %.0f %% of its cycles" % (100 * PY_CYCLES_AIM), py["ran"] >= PY_CYCLES_AIM)
        r = ratio(py, cc, "cpu")
        aim("Python ctrl cpu/cycle at most %.1fx C++" % PY_CPU_AIM, r is not None and r <= PY_CPU_AIM)
    if "C++" in stats and "raw" in stats:
        r = ratio(stats["C++"], stats["raw"], "cpu")
        aim("C++ ctrl cpu/cycle at most %.1fx raw" % NATIVE_CPU_AIM, r is not None and r <= NATIVE_CPU_AIM)
    for p in problems:
        print("problem: " + p)
    print("load average while measuring: %.2f %.2f %.2f" % os.getloadavg())
    return 1 if problems or len(results) < 3 else 0


if __name__ == "__main__":
    sys.exit(main())
