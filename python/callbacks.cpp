#include "python/callbacks.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "python/conversions.h"
#include "python/errors.h"
#include "python/module_state.h"
#include "quor/process/init.h"
#include "quor/process/shutdown.h"
#include "quor/runtime/call_record.h"
#include "quor/runtime/contain.h"
#include "quor/runtime/thread_pool.h"

namespace robotpy {
namespace {

// How long the exit hook waits for callbacks that are already inside the
// interpreter. A callable that runs longer than this is the program's own
// hang; the exit goes on without it rather than hanging too, having said
// once, after the long-wait time of the middleware's other waits, which
// callback holds it up.
constexpr std::chrono::seconds kInFlightBound(5);
static_assert(quor::detail::kLongWaitSeconds < kInFlightBound.count(), "the exit warns before it gives up");

// A callback as the warning names it: by the call that stored its callable,
// as the SDK names the robot's own callback slots. In DataKind order.
const char* const kCallbackNames[kDataKinds] = {
    "subscribeRobotCmdForSim callback", "subscribeImuData callback", "subscribeRobotState callback",
    "subscribeSensorJoy callback", "subscribeDiagnosticValue callback"};

// The callbacks of each kind this thread is inside: the exit hook, when a
// callable runs the exit functions itself, does not wait for its own call.
thread_local int own_in_flight[kDataKinds] = {};

void printCallbackError(const char* what) {
  std::fprintf(stderr, "ERROR: _robot callback failed: %s\n", what);
  std::fflush(stderr);
}

// Counts a callback as in flight for the exit hook.
class InFlight {
 public:
  InFlight(ModuleState& state, DataKind kind) : state_(state), kind_(kind) {
    ++own_in_flight[kind_];
    state_.in_flight[kind_].fetch_add(1);
  }
  ~InFlight() {
    state_.in_flight[kind_].fetch_sub(1);
    --own_in_flight[kind_];
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  ModuleState& state_;
  DataKind kind_;
};

// Callbacks of `kind` in flight on threads other than the calling one.
bool othersInFlight(const ModuleState& state, int kind) {
  return state.in_flight[kind].load() > own_in_flight[kind];
}

// Waits, up to the bound, until no other thread is inside a callback. A
// callback still running after the long-wait time is named once: a callable
// blocked on something the exiting thread holds never ends by itself, and
// one that sleeps past the bound is about to be cut off.
void waitForCallbacksInFlight(const ModuleState& state) {
  const auto start = std::chrono::steady_clock::now();
  const auto report_at = start + std::chrono::seconds(quor::detail::kLongWaitSeconds);
  const auto deadline = start + kInFlightBound;
  bool reported = false;
  for (;;) {
    bool any = false;
    for (int kind = 0; kind < kDataKinds; ++kind) any = any || othersInFlight(state, kind);
    if (!any) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    if (!reported && now >= report_at) {
      reported = true;
      for (int kind = 0; kind < kDataKinds; ++kind) {
        if (othersInFlight(state, kind)) {
          quor::ThreadPool::reportBlocked(kCallbackNames[kind], quor::detail::kLongWaitSeconds);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// True once no delivery may enter the interpreter: the exit hook has begun,
// or the middleware's shutdown has, however it began (a freed RobotNative or
// JoystickNative, a signal). After a free no robot receives, also where the
// shutdown cannot wait for the delivery thread it runs on: a free called
// from inside a callable leaves that thread to go on with the samples its
// subscription queued meanwhile, and each of them is stopped here.
bool closed(const ModuleState& state) {
  return state.closing.load() || quor::detail::shutdownStarted();
}

// Lock order: the callback lock, then (counted in flight) the interpreter
// lock. The closing test comes after the count is raised, so the exit hook
// either sees this delivery in flight or the delivery sees the flag.
template <class T, class Write>
void deliver(DataKind kind, const std::shared_ptr<const T>& sample, Write write) {
  ModuleState& state = moduleState();
  // A C++ exception met on the way is printed; the unwind that ends this
  // thread passes on.
  const auto call = [&] {
    if (!sample || closed(state)) return;
    std::lock_guard<std::mutex> lock(state.lockFor(kind));
    if (state.callables[kind].load() == nullptr) return;
    InFlight in_flight(state, kind);
    if (closed(state) || !Py_IsInitialized()) return;

    const PyGILState_STATE gil = PyGILState_Ensure();
    // Tested again under the interpreter lock: a free takes that lock back
    // only after the shutdown has begun, so a delivery that gets the lock
    // after the free returned, on whatever thread, calls nothing. The
    // callable is read again here, and held until the call has returned: a
    // subscribe... during the call may replace it.
    PyObject* callable = closed(state) ? nullptr : state.callables[kind].load();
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
  waitForCallbacksInFlight(state);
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
