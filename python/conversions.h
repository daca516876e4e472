#pragma once
// Reading kestsdk.datatypes objects into SDK values and messages (down), and
// writing SDK values into the shared instances (up).
//
// A reader takes a method's argument tuple. It returns false with a Python
// exception set when the argument or any of its attributes cannot be
// carried; nothing is then published. Values are never truncated silently
// beyond what the data format defines: a stamp must fit an unsigned 64-bit
// count, a mode element a C int (of which the low 8 bits are kept), a button
// a signed 32-bit int.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "kestsdk/data_types.h"

namespace quor {
namespace sensor_msgs {
class Joy;
}  // namespace sensor_msgs
}  // namespace quor

namespace robotpy {

bool readRobotCmd(PyObject* args, kestsdk::RobotCmd* out);
bool readRobotState(PyObject* args, kestsdk::RobotState* out);
bool readImuData(PyObject* args, kestsdk::ImuData* out);
bool readSensorJoy(PyObject* args, quor::sensor_msgs::Joy* out);

// Set the attributes of `target` from a sample, in the order the module
// documents. False with a Python exception set when an object could not be
// made or an attribute could not be set. Need the interpreter lock.
bool writeRobotState(PyObject* target, const kestsdk::RobotState& value);
bool writeImuData(PyObject* target, const kestsdk::ImuData& value);
bool writeRobotCmd(PyObject* target, const kestsdk::RobotCmd& value);
bool writeSensorJoy(PyObject* target, const kestsdk::SensorJoy& value);
bool writeDiagnosticValue(PyObject* target, const kestsdk::DiagnosticValue& value);

}  // namespace robotpy
