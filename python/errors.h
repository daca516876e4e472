#pragma once
// Keeping C++ exceptions out of the interpreter. Every entry point of the
// module runs its body through one of these, so an exception thrown by the
// SDK or the middleware becomes a Python RuntimeError carrying its message.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <string>
#include <utility>

namespace robotpy {

// Sets RuntimeError from the exception being handled. Call only inside a
// catch block, with the interpreter lock held.
inline void setErrorFromCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

// Runs `body` (which returns a new reference or null with an error set) and
// turns an escaping C++ exception into RuntimeError and a null result.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (...) {
    setErrorFromCurrentException();
    return nullptr;
  }
}

// As guarded, for initialisers that return 0 or -1.
template <class F>
int guardedInit(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    setErrorFromCurrentException();
    return -1;
  }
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
  try {
    std::forward<F>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
  } catch (...) {
    failed = true;
    error = "unknown C++ exception";
  }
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
