// RobotNative: one of the four robot singletons of the SDK, driven from Python.
#include <string>

#include "kestsdk/api_base.h"
#include "kestsdk/point_foot.h"
#include "kestsdk/point_foot_sim.h"
#include "kestsdk/wheellegged.h"
#include "kestsdk/wheellegged_sim.h"
#include "python/callbacks.h"
#include "python/conversions.h"
#include "python/errors.h"
#include "python/module_state.h"
#include "python/types.h"

namespace robotpy {

// Filled by its ready function; static types live as long as the process.
PyTypeObject RobotNativeType = {};

namespace {

struct RobotNativeObject {
  PyObject_HEAD
  bool sim;
  // The robot singleton; not owned. Null until __init__ named a known robot.
  kestsdk::ApiBase* robot;
};

// The object's robot, or null with RuntimeError: an object whose __init__
// did not name a known robot must not reach the SDK.
kestsdk::ApiBase* robotOf(PyObject* self) {
  kestsdk::ApiBase* robot = reinterpret_cast<RobotNativeObject*>(self)->robot;
  if (robot == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "RobotNative has no robot: construct it with 'PointFoot' or 'Wheellegged'");
  }
  return robot;
}

int robotNativeInit(PyObject* self, PyObject* args, PyObject* /*keywords are not read*/) {
  return guardedInit([&]() -> int {
    auto* object = reinterpret_cast<RobotNativeObject*>(self);
    const char* type = nullptr;
    int sim = 0;
    if (!PyArg_ParseTuple(args, "sp", &type, &sim)) return -1;
    object->sim = sim != 0;
    const std::string name(type);
    if (name == "PointFoot") {
      object->robot = object->sim ? static_cast<kestsdk::ApiBase*>(kestsdk::PointFootSim::getInstance())
                                  : static_cast<kestsdk::ApiBase*>(kestsdk::PointFoot::getInstance());
    } else if (name == "Wheellegged") {
      object->robot = object->sim ? static_cast<kestsdk::ApiBase*>(kestsdk::WheelleggedSim::getInstance())
                                  : static_cast<kestsdk::ApiBase*>(kestsdk::Wheellegged::getInstance());
    } else {
      object->robot = nullptr;
      PyErr_Format(PyExc_ValueError, "unknown robot type '%s': expected 'PointFoot' or 'Wheellegged'", type);
      return -1;
    }
    return 0;
  });
}

// Freeing any RobotNative ends the middleware of the whole process.
void robotNativeDealloc(PyObject* self) {
  shutdownMiddleware();
  reinterpret_cast<RobotNativeObject*>(self)->robot = nullptr;
  Py_TYPE(self)->tp_free(self);
}

PyObject* robotInit(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* ip = nullptr;
    if (!PyArg_ParseTuple(args, "s", &ip)) return nullptr;
    kestsdk::ApiBase* robot = robotOf(self);
    if (robot == nullptr) return nullptr;
    const bool sim = reinterpret_cast<RobotNativeObject*>(self)->sim;
    const std::string address(ip);
    bool started = false;
    // Start-up waits on middleware threads, which may be waiting for the
    // interpreter lock inside a callback of another robot or a joystick.
    const bool ran = withoutInterpreterLock([&] {
      started = robot->init(address);
      if (!started) return;
      if (sim) {
        robot->subscribeRobotCmdForSim(robotCmdCallback);
      } else {
        robot->subscribeRobotState(robotStateCallback);
        robot->subscribeImuData(imuDataCallback);
        robot->subscribeSensorJoy(sensorJoyCallback);
        robot->subscribeDiagnosticValue(diagnosticValueCallback);
      }
    });
    if (!ran) return nullptr;
    return pyBool(started);
  });
}

PyObject* robotGetMotorNumber(PyObject* self, PyObject* /*args are ignored*/) {
  return guarded([&]() -> PyObject* {
    kestsdk::ApiBase* robot = robotOf(self);
    if (robot == nullptr) return nullptr;
    return PyLong_FromUnsignedLong(robot->getMotorNumber());
  });
}

// The subscribe... methods only store the callable; the callbacks that read
// it were registered by init.
PyObject* storeSubscription(PyObject* args, const char* format, const char* error, DataKind kind) {
  return guarded([&]() -> PyObject* {
    PyObject* callable = nullptr;
    if (!PyArg_ParseTuple(args, format, &callable)) return nullptr;
    if (!PyCallable_Check(callable)) {
      PyErr_SetString(PyExc_TypeError, error);
      return nullptr;
    }
    storeCallable(kind, callable);
    return pyBool(true);
  });
}

PyObject* robotSubscribeImuData(PyObject*, PyObject* args) {
  return storeSubscription(args, "O:subscribeImuData", "subscribeImuData parameter must be callable", kImuData);
}

PyObject* robotSubscribeRobotState(PyObject*, PyObject* args) {
  return storeSubscription(args, "O:subscribeRobotState", "subscribeRobotState parameter must be callable",
                           kRobotState);
}

PyObject* robotSubscribeSensorJoy(PyObject*, PyObject* args) {
  return storeSubscription(args, "O:subscribeSensorJoy", "subscribeSensorJoy parameter must be callable",
                           kSensorJoy);
}

PyObject* robotSubscribeDiagnosticValue(PyObject*, PyObject* args) {
  return storeSubscription(args, "O:subscribeDiagnosticValue",
                           "subscribeDiagnosticValue parameter must be callable", kDiagnosticValue);
}

PyObject* robotSubscribeRobotCmdForSim(PyObject*, PyObject* args) {
  return storeSubscription(args, "O:subscribeRobotCmdForSim", "subscribeRobotCmdForSim parameter must be callable",
                           kRobotCmd);
}

// The publish methods keep the interpreter lock: the SDK's publish waits
// only on the middleware's entity pool, which never enters Python, and the
// control loop must not queue for the lock again after every command. The
// SDK's own refusals (sizes, no node) are its printed lines, not exceptions.
PyObject* robotPublishRobotCmd(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    kestsdk::ApiBase* robot = robotOf(self);
    if (robot == nullptr) return nullptr;
    kestsdk::RobotCmd cmd;
    if (!readRobotCmd(args, &cmd)) return nullptr;
    robot->publishRobotCmd(cmd);
    return pyBool(true);
  });
}

PyObject* robotPublishRobotStateForSim(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    kestsdk::ApiBase* robot = robotOf(self);
    if (robot == nullptr) return nullptr;
    kestsdk::RobotState state;
    if (!readRobotState(args, &state)) return nullptr;
    robot->publishRobotStateForSim(state);
    return pyBool(true);
  });
}

PyObject* robotPublishImuDataForSim(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    kestsdk::ApiBase* robot = robotOf(self);
    if (robot == nullptr) return nullptr;
    kestsdk::ImuData imu;
    if (!readImuData(args, &imu)) return nullptr;
    robot->publishImuDataForSim(imu);
    return pyBool(true);
  });
}

PyObject* robotSetRobotLightEffect(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    int effect = 0;
    if (!PyArg_ParseTuple(args, "i", &effect)) return nullptr;
    kestsdk::ApiBase* robot = robotOf(self);
    if (robot == nullptr) return nullptr;
    bool answered = false;
    // A service call: up to seconds of waiting on middleware threads.
    if (!withoutInterpreterLock([&] { answered = robot->setRobotLightEffect(effect); })) return nullptr;
    return pyBool(answered);
  });
}

PyMethodDef kRobotNativeMethods[] = {
    {"init", robotInit, METH_VARARGS, "Robot_init"},
    {"getMotorNumber", robotGetMotorNumber, METH_VARARGS, "Robot_getMotorNumber"},
    {"subscribeImuData", robotSubscribeImuData, METH_VARARGS, "subscribeImuData function"},
    {"subscribeRobotState", robotSubscribeRobotState, METH_VARARGS, "subscribeRobotState function"},
    {"publishRobotCmd", robotPublishRobotCmd, METH_VARARGS, "publishRobotCmd function"},
    {"subscribeSensorJoy", robotSubscribeSensorJoy, METH_VARARGS, "subscribeSensorJoy function"},
    {"subscribeDiagnosticValue", robotSubscribeDiagnosticValue, METH_VARARGS, "subscribeDiagnosticValue function"},
    {"setRobotLightEffect", robotSetRobotLightEffect, METH_VARARGS, "setRobotLightEffect function"},
    {"subscribeRobotCmdForSim", robotSubscribeRobotCmdForSim, METH_VARARGS, "subscribeRobotCmdForSim function"},
    {"publishRobotStateForSim", robotPublishRobotStateForSim, METH_VARARGS, "publishRobotStateForSim function"},
    {"publishImuDataForSim", robotPublishImuDataForSim, METH_VARARGS, "publishImuDataForSim function"},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

int readyRobotNativeType() {
  PyTypeObject& type = RobotNativeType;
  reinterpret_cast<PyObject*>(&type)->ob_refcnt = 1;
  type.tp_name = "_robot.RobotNative";
  type.tp_doc = "Robot objects";
  type.tp_basicsize = sizeof(RobotNativeObject);
  type.tp_itemsize = 0;
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_new = PyType_GenericNew;
  type.tp_init = robotNativeInit;
  type.tp_dealloc = robotNativeDealloc;
  type.tp_methods = kRobotNativeMethods;
  return PyType_Ready(&type);
}

}  // namespace robotpy
