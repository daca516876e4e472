#include "python/callbacks.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "python/conversions.h"
#include "python/errors.h"
#include "python/module_state.h"
#include "quor/process/init.h"
#include "quor/runtime/contain.h"

namespace robotpy {
namespace {

// How long the exit hook waits for callbacks that are already inside the
// interpreter. A callable that runs longer than this is the program's own
// hang; the exit goes on without it rather than hanging too.
constexpr std::chrono::seconds kInFlightBound(5);

void printCallbackError(const char* what) {
  std::fprintf(stderr, "ERROR: _robot callback failed: %s\n", what);
  std::fflush(stderr);
}

// Counts a callback as in flight for the exit hook.
class InFlight {
 public:
  explicit InFlight(ModuleState& state) : state_(state) { state_.in_flight.fetch_add(1); }
  ~InFlight() { state_.in_flight.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  ModuleState& state_;
};

// Lock order: the callback lock, then (counted in flight) the interpreter
// lock. The closing flag is tested after the count is raised, so the exit
// hook either sees this delivery in flight or the delivery sees the flag.
template <class T, class Write>
void deliver(DataKind kind, const std::shared_ptr<const T>& sample, Write write) {
  ModuleState& state = moduleState();
  // A C++ exception met on the way is printed; the unwind that ends this
  // thread passes on.
  const auto call = [&] {
    if (!sample || state.closing.load()) return;
    std::lock_guard<std::mutex> lock(state.lockFor(kind));
    if (state.callables[kind].load() == nullptr) return;
    InFlight in_flight(state);
    if (state.closing.load() || !Py_IsInitialized()) return;

    const PyGILState_STATE gil = PyGILState_Ensure();
    // Read again under the interpreter lock, and held until the call has
    // returned: a subscribe... during the call may replace it.
    PyObject* callable = state.callables[kind].load();
    if (callable != nullptr) {
      Py_INCREF(callable);
      PyObject* instance = state.instances[kind];
      if (instance != nullptr && write(instance, *sample)) {
        PyObject* args = PyTuple_Pack(1, instance);
        if (args != nullptr) {
          PyObject* result = PyObject_CallObject(callable, args);
          Py_XDECREF(result);
          Py_DECREF(args);
        }
      }
      // An exception of the callable is dropped; the next delivery goes ahead.
      PyErr_Clear();
      Py_DECREF(callable);
    }
    PyGILState_Release(gil);
  };
  quor::runContained(call, printCallbackError);
}

PyObject* exitHook(PyObject*, PyObject*) {
  ModuleState& state = moduleState();
  state.closing.store(true);
  Py_BEGIN_ALLOW_THREADS
  quor::runContained(
      [] {
        if (quor::isInited()) quor::shutdown();
      },
      [](const char* what) { std::fprintf(stderr, "ERROR: _robot shutdown at exit failed: %s\n", what); });
  const auto deadline = std::chrono::steady_clock::now() + kInFlightBound;
  while (state.in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef kExitHookDef = {"_robot_exit", exitHook, METH_NOARGS, nullptr};

}  // namespace

void robotStateCallback(const std::shared_ptr<const kestsdk::RobotState>& sample) {
  deliver(kRobotState, sample, writeRobotState);
}

void imuDataCallback(const std::shared_ptr<const kestsdk::ImuData>& sample) {
  deliver(kImuData, sample, writeImuData);
}

void robotCmdCallback(const std::shared_ptr<const kestsdk::RobotCmd>& sample) {
  deliver(kRobotCmd, sample, writeRobotCmd);
}

void sensorJoyCallback(const std::shared_ptr<const kestsdk::SensorJoy>& sample) {
  deliver(kSensorJoy, sample, writeSensorJoy);
}

void diagnosticValueCallback(const std::shared_ptr<const kestsdk::DiagnosticValue>& sample) {
  deliver(kDiagnosticValue, sample, writeDiagnosticValue);
}

bool registerExitHook() {
  ModuleState& state = moduleState();
  if (state.exit_hook_registered) return true;
  PyObject* hook = PyCFunction_New(&kExitHookDef, nullptr);
  if (hook == nullptr) return false;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) {
    Py_DECREF(hook);
    return false;
  }
  PyObject* result = PyObject_CallMethod(atexit, "register", "O", hook);
  Py_DECREF(atexit);
  Py_DECREF(hook);
  if (result == nullptr) return false;
  Py_DECREF(result);
  state.exit_hook_registered = true;
  return true;
}

void shutdownMiddleware() {
  // A deallocator may run while an exception is being raised; keep it.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (!withoutInterpreterLock([] { quor::shutdown(); })) PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
}

}  // namespace robotpy
