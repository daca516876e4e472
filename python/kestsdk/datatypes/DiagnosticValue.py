class DiagnosticValue:
    """One diagnostic report: level (0 OK, 1 WARN, 2 ERROR), name, code and message."""

    def __init__(self):
        self.stamp = 0
        self.level = 0
        self.name = ""
        self.code = 0
        self.message = ""

    def __repr__(self):
        return ("DiagnosticValue(stamp=%d, level=%d, name=%r, code=%d, message=%r)"
                % (self.stamp, self.level, self.name, self.code, self.message))
