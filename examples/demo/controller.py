"""The demo's controller: drives the robot (here the simulator) from Python.

Every motor tracks its own sine, shifted by the joystick's first axis:
    q_des_i(t) = AMPLITUDE * sin(2 pi FREQ t + 2 pi i / n) + JOY_SHIFT * axis0
with dq_des its derivative and no feed-forward torque. The joint state,
IMU samples, joystick input and diagnostics arrive through callbacks; a
RateNative loop sends one joint command per cycle. Tracking error is the
measured position against the target at the state's own stamp. Run by
run_demo.py, which reads the statistics written to --out.
"""
import argparse
import math
import sys
import time
import traceback

import demo_common as dc

AMPLITUDE = 0.3     # rad
FREQ = 0.5          # Hz
JOY_SHIFT = 0.2     # rad per unit of axis 0
KP = 20.0           # N m / rad
KD = 0.8            # N m s / rad


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--robot", default="PointFoot", choices=["PointFoot", "Wheellegged"])
    p.add_argument("--rate", type=float, default=500.0, help="control loop rate, Hz")
    p.add_argument("--out", required=True, help="JSON statistics file written at the end")
    return p.parse_args()


def main():
    args = parse_args()
    import _robot
    from kestsdk.datatypes import RobotCmd

    errors = []
    link = dc.LauncherLink()
    streams = {"state": dc.Stream(), "imu": dc.Stream(), "joystick": dc.Stream()}
    cmd_stream = dc.Stream()
    diagnostics = []
    latest = {"state": None, "axis0": 0.0}

    def on_state(s):
        now = dc.now_ns()
        streams["state"].on_received(link, s.stamp, now)
        latest["state"] = (s.stamp, s.q)

    def on_imu(m):
        streams["imu"].on_received(link, m.stamp, dc.now_ns())

    def on_joy(j):
        streams["joystick"].on_received(link, j.stamp, dc.now_ns())
        if j.axes:
            latest["axis0"] = j.axes[0]

    def on_diag(d):
        diagnostics.append({"stamp": d.stamp, "level": d.level, "name": d.name,
                            "code": d.code, "message": d.message})

    robot = _robot.RobotNative(args.robot, False)
    n = robot.getMotorNumber()
    robot.subscribeRobotState(dc.guarded(errors, "RobotState", on_state))
    robot.subscribeImuData(dc.guarded(errors, "ImuData", on_imu))
    robot.subscribeSensorJoy(dc.guarded(errors, "SensorJoy", on_joy))
    robot.subscribeDiagnosticValue(dc.guarded(errors, "DiagnosticValue", on_diag))
    if not robot.init("127.0.0.1"):
        errors.append("RobotNative(%r, False).init('127.0.0.1') returned False" % args.robot)
    dc.say("READY")

    t0 = dc.now_ns()
    w = 2.0 * math.pi * FREQ
    phases = [2.0 * math.pi * i / n for i in range(n)]

    def target(stamp_ns, shift):
        t = (stamp_ns - t0) * 1e-9
        return ([AMPLITUDE * math.sin(w * t + p) + shift for p in phases],
                [AMPLITUDE * w * math.cos(w * t + p) for p in phases])

    cmd = RobotCmd()
    cmd.mode = [0] * n
    cmd.tau = [0.0] * n
    cmd.Kp = [KP] * n
    cmd.Kd = [KD] * n
    clock = dc.LoopClock(args.rate)
    rate = _robot.RateNative(args.rate)
    linked = False
    last_state_stamp = None
    track_sq = 0.0
    track_max = 0.0
    track_samples = 0

    while not errors:
        now = dc.now_ns()
        clock.tick(link, now, time.monotonic_ns())
        if link.finished(now):
            break
        if link.window is None and (link.closed or now - t0 > dc.LINK_TIMEOUT_NS):
            errors.append("no GO from the launcher")
            break

        shift = JOY_SHIFT * latest["axis0"]
        state = latest["state"]
        if state is not None and state[0] != last_state_stamp:
            last_state_stamp = state[0]
            if link.in_window(state[0]) and len(state[1]) == n:
                q_des, _ = target(state[0], shift)
                for i in range(n):
                    e = state[1][i] - q_des[i]
                    track_sq += e * e
                    track_max = max(track_max, abs(e))
                track_samples += n

        stamp = dc.now_ns()
        cmd.stamp = stamp
        cmd.q, cmd.dq = target(stamp, shift)
        robot.publishRobotCmd(cmd)
        cmd_stream.on_sent(link, stamp)

        if not linked and all(s.seen for s in streams.values()):
            linked = True
            dc.say("LINKED")
        if not rate.sleep() and link.in_window(now):
            clock.overruns += 1

    report = {
        "role": "controller", "robot": args.robot, "motors": n, "rate": args.rate,
        "errors": errors,
        "sent": {"cmd": cmd_stream.to_json()},
        "received": {k: v.to_json() for k, v in streams.items()},
        "tracking": {"rms_rad": math.sqrt(track_sq / track_samples) if track_samples else None,
                     "max_rad": track_max if track_samples else None,
                     "samples": track_samples},
        "diagnostics": diagnostics,
        "loop": clock.to_json(),
    }
    dc.write_report(args.out, report)
    dc.say("DONE")
    # Freeing the robot ends the middleware; do it here rather than during
    # interpreter exit, when callbacks could no longer enter Python.
    del robot
    return 1 if errors else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception:  # noqa: BLE001 - the launcher shows this output on failure
        traceback.print_exc()
        sys.exit(2)
