// RateNative: the middleware's loop rate for Python loops.
#include <cmath>
#include <new>
#include <type_traits>

#include "python/errors.h"
#include "python/types.h"
#include "quor/runtime/rate.h"

namespace robotpy {

// Filled by its ready function; static types live as long as the process.
PyTypeObject RateNativeType = {};

namespace {

// The object is zero-filled by the generic allocator and freed without a
// destructor call, so the rate must hold nothing that needs one.
static_assert(std::is_trivially_destructible<quor::Rate>::value, "Rate must be trivially destructible");

struct RateNativeObject {
  PyObject_HEAD
  quor::Rate rate;
};

int rateNativeInit(PyObject* self, PyObject* args, PyObject* /*keywords are not read*/) {
  return guardedInit([&]() -> int {
    double hz = 0.0;
    if (!PyArg_ParseTuple(args, "d", &hz)) return -1;
    // A period of 1/hz means nothing for these; refusing them keeps a loop
    // from silently never sleeping or sleeping for decades.
    if (!(std::isfinite(hz) && hz > 0.0)) {
      PyErr_SetString(PyExc_ValueError, "rate must be a positive, finite number of hertz");
      return -1;
    }
    new (&reinterpret_cast<RateNativeObject*>(self)->rate) quor::Rate(hz);
    return 0;
  });
}

void rateNativeDealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

PyObject* rateSleep(PyObject* self, PyObject* /*args are ignored*/) {
  return guarded([&]() -> PyObject* {
    quor::Rate& shared = reinterpret_cast<RateNativeObject*>(self)->rate;
    // The only wait of the module that other Python threads and the
    // callbacks may use: the interpreter lock is given up for it. The rate
    // is read and written back under the lock, so a second thread that
    // uses the same object meanwhile disturbs its schedule but never races
    // on its fields.
    quor::Rate rate = shared;
    bool on_time = false;
    if (!withoutInterpreterLock([&] { on_time = rate.sleep(); })) return nullptr;
    shared = rate;
    return pyBool(on_time);
  });
}

PyObject* rateReset(PyObject* self, PyObject* /*args are ignored*/) {
  return guarded([&]() -> PyObject* {
    reinterpret_cast<RateNativeObject*>(self)->rate.reset();
    return pyBool(true);
  });
}

PyMethodDef kRateNativeMethods[] = {{"sleep", rateSleep, METH_VARARGS, "Rate_sleep"},
                                    {"reset", rateReset, METH_VARARGS, "Rate_reset"},
                                    {nullptr, nullptr, 0, nullptr}};

}  // namespace

int readyRateNativeType() {
  PyTypeObject& type = RateNativeType;
  reinterpret_cast<PyObject*>(&type)->ob_refcnt = 1;
  type.tp_name = "_robot.Rate";
  type.tp_doc = "_robot.Rate";
  type.tp_basicsize = sizeof(RateNativeObject);
  type.tp_itemsize = 0;
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_new = PyType_GenericNew;
  type.tp_init = rateNativeInit;
  type.tp_dealloc = rateNativeDealloc;
  type.tp_methods = kRateNativeMethods;
  return PyType_Ready(&type);
}

}  // namespace robotpy
