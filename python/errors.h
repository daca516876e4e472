#pragma once
// Keeping C++ exceptions out of the interpreter. Every entry point of the
// module runs its body through one of these, so an exception thrown by the
// SDK or the middleware becomes a Python RuntimeError carrying its message.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

#include "quor/runtime/contain.h"

namespace robotpy {

// Runs `body` and returns what it returns; a C++ exception escaping it
// becomes RuntimeError and `failed` is returned. The unwind that ends a
// thread (a cancellation, the interpreter ending a thread at its
// finalisation) passes on: see runContained.
template <class R, class F>
R guardedOr(R failed, F&& body) {
  R result = failed;
  quor::runContained([&] { result = std::forward<F>(body)(); },
                     [](const char* what) { PyErr_SetString(PyExc_RuntimeError, what); });
  return result;
}

// For `body` returning a new reference or null with an error set.
template <class F>
PyObject* guarded(F&& body) {
  return guardedOr<PyObject*>(nullptr, std::forward<F>(body));
}

// As guarded, for initialisers that return 0 or -1.
template <class F>
int guardedInit(F&& body) {
  return guardedOr(-1, std::forward<F>(body));
}

// Runs `body` with the interpreter lock given up, so that middleware threads
// waiting for it inside a callback can finish while `body` waits on them.
// True when `body` returned normally; otherwise RuntimeError is set (after
// the lock is taken back) and the result is false.
template <class F>
bool withoutInterpreterLock(F&& body) {
  std::string error;
  bool failed = false;
  PyThreadState* saved = PyEval_SaveThread();
  quor::runContained([&] { std::forward<F>(body)(); },
                     [&](const char* what) {
                       failed = true;
                       error = what;
                     });
  PyEval_RestoreThread(saved);
  if (failed) PyErr_SetString(PyExc_RuntimeError, error.c_str());
  return !failed;
}

// A new reference to True or False.
inline PyObject* pyBool(bool value) {
  PyObject* result = value ? Py_True : Py_False;
  Py_INCREF(result);
  return result;
}

}  // namespace robotpy
