class ImuData:
    """An IMU sample: acceleration (3), angular rate (3) and orientation quaternion (4)."""

    def __init__(self):
        self.stamp = 0
        self.acc = [0.0, 0.0, 0.0]
        self.gyro = [0.0, 0.0, 0.0]
        self.quat = [0.0, 0.0, 0.0, 0.0]

    def __repr__(self):
        return "ImuData(stamp=%d, acc=%r, gyro=%r, quat=%r)" % (self.stamp, self.acc, self.gyro, self.quat)
