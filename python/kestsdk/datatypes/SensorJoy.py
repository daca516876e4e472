class SensorJoy:
    """Joystick input: float axes and integer buttons."""

    def __init__(self):
        self.stamp = 0
        self.axes = []
        self.buttons = []

    def __repr__(self):
        return "SensorJoy(stamp=%d, axes=%r, buttons=%r)" % (self.stamp, self.axes, self.buttons)
