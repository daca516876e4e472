class RobotState:
    """A joint state: per motor torque tau, position q and velocity dq."""

    def __init__(self):
        self.stamp = 0
        self.tau = []
        self.q = []
        self.dq = []

    def __repr__(self):
        return "RobotState(stamp=%d, tau=%r, q=%r, dq=%r)" % (self.stamp, self.tau, self.q, self.dq)
