#pragma once
// The callbacks through which SDK samples reach the Python callables, and
// the exit hook that closes that road before the interpreter finalises.
//
// A callback runs on an SDK or middleware thread. It takes its callback lock,
// drops the sample at once when no callable is stored (without touching the
// interpreter), then takes the interpreter lock, writes the sample into the
// shared instance of its class and calls the callable with it. Nothing a
// callback meets escapes it: an exception of the callable is dropped, a C++
// exception is printed on standard error.
//
// Once the middleware's shutdown has begun (a RobotNative or JoystickNative
// freed, a signal, the exit hook) no callback enters the interpreter any
// more, on any thread: after a free no robot receives, also on the thread
// that ran the free from inside a callable.
//
// At exit the hook lets no further callback in and waits up to 5 s for those
// already on their way, except on the thread that runs it: a callable may
// run the exit functions itself. A callback still running after 3 s of that
// wait is named once, as the middleware's other waits name what holds them
// up ("Blocked - subscribeRobotState callback wait_completed timeout=3s").
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "kestsdk/data_types.h"

namespace robotpy {

void robotStateCallback(const std::shared_ptr<const kestsdk::RobotState>& sample);
void imuDataCallback(const std::shared_ptr<const kestsdk::ImuData>& sample);
void robotCmdCallback(const std::shared_ptr<const kestsdk::RobotCmd>& sample);
void sensorJoyCallback(const std::shared_ptr<const kestsdk::SensorJoy>& sample);
void diagnosticValueCallback(const std::shared_ptr<const kestsdk::DiagnosticValue>& sample);

// Registers the exit hook with Python's atexit module (once per process).
// False with a Python exception set when that fails.
bool registerExitHook();

// Shuts the middleware down with the interpreter lock given up, so that
// callbacks waiting for it can finish. Needs the interpreter lock.
void shutdownMiddleware();

}  // namespace robotpy
