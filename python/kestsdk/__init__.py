"""Python side of the robot SDK: the data classes carried by the _robot module."""
