// JoystickNative: starts the middleware as the node "Joystick" and publishes
// joystick samples on "/joystick", where the robots subscribe to them.
#include <memory>
#include <string>

#include "platform/env.h"
#include "python/callbacks.h"
#include "python/conversions.h"
#include "python/errors.h"
#include "python/types.h"
#include "quor/msgs/sensor_msgs/joy.h"
#include "quor/node/publisher.h"
#include "quor/process/init.h"
#include "quor/runtime/log.h"

namespace robotpy {

// Filled by its ready function; static types live as long as the process.
PyTypeObject JoystickNativeType = {};

namespace {

using PublisherHandle = std::shared_ptr<quor::Publisher>;

struct JoystickNativeObject {
  PyObject_HEAD
  // Owned holder of the "/joystick" publisher; null in a fresh object (the
  // generic allocator only zero-fills, so no C++ object lives in the record).
  PublisherHandle* publisher;
};

// The address range of the interfaces to use: the address up to its last
// '.', then ".x" (192.168.1.100 -> 192.168.1.x).
std::string addressRange(const std::string& ip) {
  const std::string::size_type dot = ip.rfind('.');
  return (dot == std::string::npos ? ip : ip.substr(0, dot)) + ".x";
}

int joystickNativeInit(PyObject*, PyObject*, PyObject*) { return 0; }

// Freeing any JoystickNative ends the middleware of the whole process.
void joystickNativeDealloc(PyObject* self) {
  auto* object = reinterpret_cast<JoystickNativeObject*>(self);
  shutdownMiddleware();
  PublisherHandle* publisher = object->publisher;
  object->publisher = nullptr;
  if (publisher != nullptr) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Dropping the publisher hands its writer to the entity pool.
    if (!withoutInterpreterLock([publisher] { delete publisher; })) PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
  }
  Py_TYPE(self)->tp_free(self);
}

PyObject* joystickInit(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    auto* object = reinterpret_cast<JoystickNativeObject*>(self);
    const char* ip = nullptr;
    if (!PyArg_ParseTuple(args, "s", &ip)) return nullptr;
    const std::string range = addressRange(ip);
    PublisherHandle made;
    // Start-up and advertising wait on middleware threads, which may be
    // waiting for the interpreter lock inside a robot's callback.
    const bool ran = withoutInterpreterLock([&] {
      quor::set_quor_log_level(0);
      platform::setEnv("QUOR_IP_LIST", range);
      quor::init("Joystick", {}, quor::NODE_DDS, "127.0.0.1", true);
      made = quor::advertise<quor::sensor_msgs::Joy>("/joystick", false, 50);
    });
    if (!ran) return nullptr;
    PublisherHandle* previous = object->publisher;
    object->publisher = new PublisherHandle(std::move(made));
    if (previous != nullptr && !withoutInterpreterLock([previous] { delete previous; })) return nullptr;
    return pyBool(true);
  });
}

PyObject* joystickPublishSensorJoy(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    auto* object = reinterpret_cast<JoystickNativeObject*>(self);
    quor::sensor_msgs::Joy joy;
    if (!readSensorJoy(args, &joy)) return nullptr;
    if (object->publisher != nullptr && *object->publisher) {
      const quor::sensor_msgs::Joy& message = joy;
      (*object->publisher)->publish(message);
    }
    return pyBool(true);
  });
}

PyMethodDef kJoystickNativeMethods[] = {{"init", joystickInit, METH_VARARGS, "Joystick_init"},
                                        {"publishSensorJoy", joystickPublishSensorJoy, METH_VARARGS,
                                         "publishSensorJoy function"},
                                        {nullptr, nullptr, 0, nullptr}};

}  // namespace

int readyJoystickNativeType() {
  PyTypeObject& type = JoystickNativeType;
  reinterpret_cast<PyObject*>(&type)->ob_refcnt = 1;
  type.tp_name = "_robot.JoystickNative";
  type.tp_doc = "_robot.Joystick";
  type.tp_basicsize = sizeof(JoystickNativeObject);
  type.tp_itemsize = 0;
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_new = PyType_GenericNew;
  type.tp_init = joystickNativeInit;
  type.tp_dealloc = joystickNativeDealloc;
  type.tp_methods = kJoystickNativeMethods;
  return PyType_Ready(&type);
}

}  // namespace robotpy
