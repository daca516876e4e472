"""The 1 kHz control loop of the benchmark, in Python through _robot: the
same work as native_loop.cpp (a sine target per joint, one joint command
per RateNative cycle), measuring the command-to-state round trip (the
simulator echoes each command's stamp), the period of the loop against the
one asked for, and CPU time per cycle. Writes JSON for run.py."""
import argparse
import json
import math
import sys
import threading
import time


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("--rate", type=float, default=1000.0)
    p.add_argument("--warmup", type=float, default=0.5)
    p.add_argument("--link-timeout", type=float, default=30.0)
    p.add_argument("--out", required=True)
    args = p.parse_args()

    import _robot
    from kestsdk.datatypes import RobotCmd

    # Window of command stamps that count, on the monotonic clock.
    window = [0, 0]
    linked = threading.Event()
    rtt = []

    def on_state(s):
        now = time.monotonic_ns()
        linked.set()
        if window[0] <= s.stamp < window[1]:
            rtt.append(now - s.stamp)

    robot = _robot.RobotNative("PointFoot", False)
    robot.subscribeRobotState(on_state)
    if not robot.init("127.0.0.1"):
        print("python_loop: PointFoot init failed", file=sys.stderr)
        return 1

    n = robot.getMotorNumber()
    cmd = RobotCmd()
    cmd.mode = [0] * n
    cmd.tau = [0.0] * n
    cmd.Kp = [20.0] * n
    cmd.Kd = [0.8] * n
    w = 2.0 * math.pi * 0.5
    expected = int(round(1e9 / args.rate))
    period_err = []
    t0 = time.monotonic_ns()
    sent = cycles = overruns = last = 0
    cpu0 = cpu1 = (0, 0)
    measuring = False

    rate = _robot.RateNative(args.rate)
    while True:
        now = time.monotonic_ns()
        if window[0] == 0:
            if linked.is_set():
                window[1] = now + int((args.warmup + args.seconds) * 1e9)
                window[0] = now + int(args.warmup * 1e9)
            elif now - t0 > args.link_timeout * 1e9:
                print("python_loop: no state came back within %.0f s" % args.link_timeout, file=sys.stderr)
                return 1
        inside = window[0] != 0 and window[0] <= now < window[1]
        if inside and not measuring:
            measuring = True
            cpu0 = (time.process_time_ns(), time.thread_time_ns())
        if not inside and measuring:
            measuring = False
            cpu1 = (time.process_time_ns(), time.thread_time_ns())
        if inside and last:
            period_err.append(abs((now - last) - expected))
        last = now
        if window[1] and now >= window[1] + 100_000_000:
            break

        t = (now - t0) * 1e-9
        cmd.q = [0.3 * math.sin(w * t + i) for i in range(n)]
        cmd.dq = [0.3 * w * math.cos(w * t + i) for i in range(n)]
        cmd.stamp = time.monotonic_ns()
        robot.publishRobotCmd(cmd)
        if inside:
            sent += 1
            cycles += 1
        if not rate.sleep() and inside:
            overruns += 1

    report = {"language": "Python", "motors": n, "rate": args.rate, "cycles": cycles,
              "sent": sent, "received": len(rtt), "overruns": overruns,
              "cpu_process_ns": cpu1[0] - cpu0[0], "cpu_thread_ns": cpu1[1] - cpu0[1],
              "window_start_ns": window[0], "window_end_ns": window[1],
              "rtt_ns": list(rtt), "period_error_ns": period_err}
    with open(args.out, "w") as f:
        json.dump(report, f)
    # Freeing the robot ends the middleware now, not during interpreter exit.
    del robot
    return 0


if __name__ == "__main__":
    sys.exit(main())
