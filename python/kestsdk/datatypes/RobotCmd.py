class RobotCmd:
    """A joint command: per motor a mode, position q, velocity dq, torque tau and gains Kp, Kd."""

    def __init__(self):
        self.stamp = 0
        self.mode = []
        self.q = []
        self.dq = []
        self.tau = []
        self.Kp = []
        self.Kd = []

    def __repr__(self):
        return ("RobotCmd(stamp=%d, mode=%r, q=%r, dq=%r, tau=%r, Kp=%r, Kd=%r)"
                % (self.stamp, self.mode, self.q, self.dq, self.tau, self.Kp, self.Kd))
