"""The demo's simulator: stands in for the robot.

Every motor is an independent joint of inertia PHYS_INERTIA with viscous
friction, driven by the PD law of the newest joint command:
    tau = Kp * (q_des - q) + Kd * (dq_des - dq) + tau_ff
Each cycle of a RateNative loop steps the joints by one period, then
publishes the joint state and an IMU sample stamped with the wall clock;
a JoystickNative publishes a slowly swinging first axis that the
controller adds to its targets. Run by run_demo.py, which reads the
statistics written to --out.
"""
import argparse
import math
import sys
import time
import traceback

import demo_common as dc


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--robot", default="PointFoot", choices=["PointFoot", "Wheellegged"])
    p.add_argument("--rate", type=float, default=500.0, help="loop and publish rate, Hz")
    p.add_argument("--joy-rate", type=float, default=50.0, help="joystick publish rate, Hz")
    p.add_argument("--out", required=True, help="JSON statistics file written at the end")
    return p.parse_args()


def main():
    args = parse_args()
    import _robot
    from kestsdk.datatypes import ImuData, RobotState, SensorJoy

    errors = []
    link = dc.LauncherLink()
    cmd_stream = dc.Stream()
    streams = {"state": dc.Stream(), "imu": dc.Stream(), "joystick": dc.Stream()}
    latest = {"cmd": None}

    robot = _robot.RobotNative(args.robot, True)
    n = robot.getMotorNumber()

    def on_cmd(cmd):
        now = dc.now_ns()
        cmd_stream.on_received(link, cmd.stamp, now)
        # Every delivery brings new lists, so keeping them is safe.
        latest["cmd"] = (cmd.q, cmd.dq, cmd.tau, cmd.Kp, cmd.Kd)

    robot.subscribeRobotCmdForSim(dc.guarded(errors, "RobotCmd", on_cmd))
    if not robot.init("127.0.0.1"):
        errors.append("RobotNative(%r, True).init('127.0.0.1') returned False" % args.robot)
    joystick = _robot.JoystickNative()
    joystick.init("127.0.0.1")
    dc.say("READY")

    q = [0.0] * n
    dq = [0.0] * n
    tau = [0.0] * n
    dt = 1.0 / args.rate
    state = RobotState()
    imu = ImuData()
    joy = SensorJoy()
    joy.buttons = [0] * 11
    joy_every = max(1, int(round(args.rate / args.joy_rate)))
    clock = dc.LoopClock(args.rate)
    rate = _robot.RateNative(args.rate)
    started = dc.now_ns()
    linked = False
    cycle = 0
    bad_cmd = 0

    while not errors:
        now = dc.now_ns()
        clock.tick(link, now, time.monotonic_ns())
        if link.finished(now):
            break
        if link.window is None and (link.closed or now - started > dc.LINK_TIMEOUT_NS):
            errors.append("no GO from the launcher")
            break

        cmd = latest["cmd"]
        if cmd is not None and all(len(v) == n for v in cmd):
            q_des, dq_des, tau_ff, kp, kd = cmd
            for i in range(n):
                tau[i] = kp[i] * (q_des[i] - q[i]) + kd[i] * (dq_des[i] - dq[i]) + tau_ff[i]
                # Semi-implicit Euler: the new velocity moves the position.
                dq[i] += dt * (tau[i] - dc.PHYS_FRICTION * dq[i]) / dc.PHYS_INERTIA
                q[i] += dt * dq[i]
        elif cmd is not None:
            bad_cmd += 1

        stamp = dc.now_ns()
        state.stamp = stamp
        state.q = list(q)
        state.dq = list(dq)
        state.tau = list(tau)
        robot.publishRobotStateForSim(state)
        streams["state"].on_sent(link, stamp)
        imu.stamp = stamp
        imu.acc = [0.0, 0.0, 9.81]
        imu.gyro = [0.0, 0.0, 0.0]
        imu.quat = [1.0, 0.0, 0.0, 0.0]
        robot.publishImuDataForSim(imu)
        streams["imu"].on_sent(link, stamp)

        if cycle % joy_every == 0:
            joy.stamp = dc.now_ns()
            joy.axes = [math.sin(2.0 * math.pi * 0.2 * (joy.stamp - started) * 1e-9)] + [0.0] * 7
            joystick.publishSensorJoy(joy)
            streams["joystick"].on_sent(link, joy.stamp)
        cycle += 1

        if not linked and cmd_stream.seen:
            linked = True
            dc.say("LINKED")
        if not rate.sleep() and link.in_window(now):
            clock.overruns += 1

    if bad_cmd:
        errors.append("%d commands with a vector length other than %d" % (bad_cmd, n))
    report = {
        "role": "sim", "robot": args.robot, "motors": n, "rate": args.rate,
        "joy_rate": args.rate / joy_every, "errors": errors,
        "sent": {k: v.to_json() for k, v in streams.items()},
        "received": {"cmd": cmd_stream.to_json()},
        "loop": clock.to_json(),
    }
    dc.write_report(args.out, report)
    dc.say("DONE")
    # Freeing either object ends the middleware of the process; do it here,
    # while everything else is still alive, rather than during interpreter exit.
    del joystick
    del robot
    return 1 if errors else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception:  # noqa: BLE001 - the launcher shows this output on failure
        traceback.print_exc()
        sys.exit(2)
