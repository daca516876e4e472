/*
 * Holds the module's process-wide state: the class-name table, the callback lock for each kind,
 * and the slot swap that replaces a stored callable.
 */
#include "python/module_state.h"

namespace robotpy {

const char* const kDataClassNames[kDataKinds] = {"RobotCmd", "ImuData", "RobotState", "SensorJoy",
                                                 "DiagnosticValue"};

std::mutex& ModuleState::lockFor(DataKind kind) {
  switch (kind) {
    case kRobotCmd:
      return cmd_lock;
    case kSensorJoy:
      return joy_lock;
    case kDiagnosticValue:
      return diag_lock;
    case kImuData:
    // RobotState and ImuData share one lock, and any value outside the enum also falls to it.
    case kRobotState:
    default:
      return state_imu_lock;
  }
}

ModuleState& moduleState() {
  static ModuleState* const state = new ModuleState();
  return *state;
}

void storeCallable(DataKind kind, PyObject* callable) {
  // Taken before the exchange, so the slot never holds a pointer without its own reference.
  Py_INCREF(callable);
  PyObject* previous = moduleState().callables[kind].exchange(callable);
  // A delivery that is calling the previous callable holds its own reference.
  Py_XDECREF(previous);
}

}  // namespace robotpy
