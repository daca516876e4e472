"""Plain data classes exchanged with the robot through the _robot module.

Each class lives in a module of its own name (kestsdk.datatypes.RobotCmd ...),
is made without arguments and is read and written by attribute. Stamps are
nanoseconds as Python ints.
"""
from kestsdk.datatypes.RobotCmd import RobotCmd
from kestsdk.datatypes.RobotState import RobotState
from kestsdk.datatypes.ImuData import ImuData
from kestsdk.datatypes.SensorJoy import SensorJoy
from kestsdk.datatypes.DiagnosticValue import DiagnosticValue

__all__ = ["RobotCmd", "RobotState", "ImuData", "SensorJoy", "DiagnosticValue"]
