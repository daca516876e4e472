#pragma once
// The three type objects of the module, each made ready by its own function
// before the module adds it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace robotpy {

extern PyTypeObject RobotNativeType;
extern PyTypeObject RateNativeType;
extern PyTypeObject JoystickNativeType;

// Fill the type records (the host's generic allocator as tp_new) and make
// them ready. 0, or -1 with the host's exception set.
int readyRobotNativeType();
int readyRateNativeType();
int readyJoystickNativeType();

}  // namespace robotpy
