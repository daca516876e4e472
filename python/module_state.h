#pragma once
// Process-wide state of the _robot module, shared by every object it makes:
// the data-type modules it imported, one shared instance per data class,
// the five callable slots and the locks of the callbacks that read them.
//
// Lock order, everywhere in the module: a callback lock first, then the
// interpreter lock. Nothing that holds the interpreter lock waits for a
// callback lock, or for a middleware thread that may be waiting for the
// interpreter lock; calls that may wait on such threads (start-up,
// shutdown, the light-effect service call) give the interpreter lock up
// while they wait.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <mutex>

namespace robotpy {

// Index of a data class in the module's tables.
enum DataKind { kRobotCmd = 0, kImuData = 1, kRobotState = 2, kSensorJoy = 3, kDiagnosticValue = 4 };
constexpr int kDataKinds = 5;

// The class names, in the order above.
extern const char* const kDataClassNames[kDataKinds];

struct ModuleState {
  // The imported kestsdk.datatypes.<Name> modules (DiagnosticValue's is not
  // kept: no reader needs its class). New references, never released.
  PyObject* data_modules[kDataKinds] = {};
  // One instance of each class, made at import and reused by every delivery.
  PyObject* instances[kDataKinds] = {};
  // The callables stored by the subscribe... methods. Written only with the
  // interpreter lock held; read without it only to test for empty, so that a
  // delivery without a callable never takes the interpreter lock.
  std::atomic<PyObject*> callables[kDataKinds] = {};

  // One lock for RobotState and ImuData together (both come from the same
  // worker), one each for the others.
  std::mutex state_imu_lock;
  std::mutex cmd_lock;
  std::mutex joy_lock;
  std::mutex diag_lock;

  // Set by the exit hook: from then on no callback enters the interpreter.
  std::atomic<bool> closing{false};
  // Callbacks of each kind that passed the closing test and may still enter
  // the interpreter; the exit hook waits for them to leave, and names the
  // kinds it waits for long.
  std::atomic<int> in_flight[kDataKinds] = {};
  // True once the exit hook is registered with the atexit module.
  bool exit_hook_registered = false;

  std::mutex& lockFor(DataKind kind);
};

// Made on first use and never destroyed: middleware threads may still call
// into the module while the process's static objects are being destroyed.
ModuleState& moduleState();

// Stores `callable` in the slot of `kind`, releasing the callable it
// replaces. Needs the interpreter lock.
void storeCallable(DataKind kind, PyObject* callable);

}  // namespace robotpy
