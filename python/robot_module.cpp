// The _robot module: three types, no functions. Importing it imports the
// kestsdk.datatypes classes and makes the one instance of each that every
// callback reuses.
#include <cstring>

#include "python/callbacks.h"
#include "python/module_state.h"
#include "python/types.h"

namespace robotpy {
namespace {

// The per-module state: one object slot, which the module never fills; the
// module's real state is process-wide (module_state.h).
struct PerModuleState {
  PyObject* slot;
};

int moduleTraverse(PyObject* module, visitproc visit, void* arg) {
  auto* state = static_cast<PerModuleState*>(PyModule_GetState(module));
  if (state != nullptr && state->slot != nullptr) {
    const int result = visit(state->slot, arg);
    if (result != 0) return result;
  }
  return 0;
}

int moduleClear(PyObject* module) {
  auto* state = static_cast<PerModuleState*>(PyModule_GetState(module));
  if (state != nullptr && state->slot != nullptr) {
    PyObject* slot = state->slot;
    state->slot = nullptr;
    Py_DECREF(slot);
  }
  return 0;
}

PyModuleDef kModuleDef = {PyModuleDef_HEAD_INIT,
                          "_robot",
                          nullptr,
                          sizeof(PerModuleState),
                          nullptr,
                          nullptr,
                          moduleTraverse,
                          moduleClear,
                          nullptr};

bool addType(PyObject* module, const char* name, PyTypeObject* type) {
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
    Py_DECREF(type);
    return false;
  }
  return true;
}

// Imports kestsdk.datatypes.<Name> and makes the shared instance of its
// class. Kinds made by an earlier import of this module keep their instance.
bool importDataType(DataKind kind) {
  ModuleState& state = moduleState();
  if (state.instances[kind] != nullptr) return true;
  const char* class_name = kDataClassNames[kind];
  char module_name[64] = "kestsdk.datatypes.";
  std::strncat(module_name, class_name, sizeof(module_name) - std::strlen(module_name) - 1);
  PyObject* name = PyUnicode_FromStringAndSize(module_name, static_cast<Py_ssize_t>(std::strlen(module_name)));
  if (name == nullptr) return false;
  PyObject* data_module = PyImport_Import(name);
  Py_DECREF(name);
  if (data_module == nullptr) return false;
  PyObject* cls = PyObject_GetAttrString(data_module, class_name);
  if (cls == nullptr || !PyCallable_Check(cls)) {
    if (cls != nullptr && !PyErr_Occurred()) {
      PyErr_Format(PyExc_TypeError, "kestsdk.datatypes.%s.%s is not callable", class_name, class_name);
    }
    Py_XDECREF(cls);
    Py_DECREF(data_module);
    return false;
  }
  PyObject* instance = PyObject_CallObject(cls, nullptr);
  Py_DECREF(cls);
  if (instance == nullptr) {
    Py_DECREF(data_module);
    return false;
  }
  state.instances[kind] = instance;
  if (kind == kDiagnosticValue) {
    Py_DECREF(data_module);
  } else {
    state.data_modules[kind] = data_module;
  }
  return true;
}

}  // namespace
}  // namespace robotpy

PyMODINIT_FUNC PyInit__robot() {
  using namespace robotpy;
  if (readyRobotNativeType() < 0 || readyRateNativeType() < 0 || readyJoystickNativeType() < 0) return nullptr;

  PyObject* module = PyModule_Create2(&kModuleDef, 1013);
  if (module == nullptr) return nullptr;

  if (!addType(module, "RobotNative", &RobotNativeType) || !addType(module, "RateNative", &RateNativeType) ||
      !addType(module, "JoystickNative", &JoystickNativeType)) {
    Py_DECREF(module);
    return nullptr;
  }

  const DataKind kinds[] = {kRobotCmd, kImuData, kRobotState, kSensorJoy, kDiagnosticValue};
  for (DataKind kind : kinds) {
    if (!importDataType(kind)) {
      PyErr_Print();
      Py_DECREF(module);
      return nullptr;
    }
  }

  // Closes the road of the callbacks into Python before the interpreter
  // finalises: without it a callback thread could enter a dying interpreter.
  if (!registerExitHook()) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
