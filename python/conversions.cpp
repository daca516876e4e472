#include "python/conversions.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "kestsdk/conversions.h"
#include "python/module_state.h"
#include "quor/msgs/sensor_msgs/joy.h"

namespace robotpy {
namespace {

// Owns one reference for the length of a scope.
class Ref {
 public:
  explicit Ref(PyObject* object) : object_(object) {}
  ~Ref() { Py_XDECREF(object_); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_;
};

// The texts of one reader.
struct ReaderTexts {
  DataKind kind;
  const char* parse;
  const char* type;
};

const ReaderTexts kRobotCmdTexts = {kRobotCmd, "Failed to parse 'RobotCmd' arguments",
                                    "Argument must be of type RobotCmd"};
const ReaderTexts kRobotStateTexts = {kRobotState, "Failed to parse 'RobotState' arguments",
                                      "Argument must be of type RobotState"};
const ReaderTexts kImuDataTexts = {kImuData, "Failed to parse 'ImuData' arguments",
                                   "Argument must be of type ImuData"};
const ReaderTexts kSensorJoyTexts = {kSensorJoy, "Failed to parse 'SensorJoy' arguments",
                                     "Argument must be of type SensorJoy"};

// Parses the one positional argument and checks that it is an instance of
// the package's class (a subclass passes). The object is borrowed.
PyObject* argumentOf(PyObject* args, const ReaderTexts& texts) {
  PyObject* object = nullptr;
  if (!PyArg_ParseTuple(args, "O", &object)) {
    PyErr_SetString(PyExc_TypeError, texts.parse);
    return nullptr;
  }
  PyObject* module = moduleState().data_modules[texts.kind];
  if (module == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "kestsdk.datatypes was not imported");
    return nullptr;
  }
  // Fetched at every read, so a class replaced in its module is the one checked.
  Ref cls(PyObject_GetAttrString(module, kDataClassNames[texts.kind]));
  if (!cls) return nullptr;
  const int is_instance = PyObject_IsInstance(object, cls.get());
  if (is_instance < 0) return nullptr;
  if (is_instance == 0) {
    PyErr_SetString(PyExc_TypeError, texts.type);
    return nullptr;
  }
  return object;
}

bool readStamp(PyObject* object, uint64_t* out) {
  Ref attribute(PyObject_GetAttrString(object, "stamp"));
  if (!attribute) {
    PyErr_SetString(PyExc_AttributeError, "Failed to get 'stamp' attribute");
    return false;
  }
  // An integer only: a float stamp would silently lose nanoseconds.
  Ref index(PyNumber_Index(attribute.get()));
  if (!index) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = value;
  return true;
}

// A new reference to the list attribute `name`, or null with AttributeError
// `text` when it is missing or not a list (tuples and other sequences are
// refused).
PyObject* listAttribute(PyObject* object, const char* name, const char* text) {
  PyObject* attribute = PyObject_GetAttrString(object, name);
  if (attribute == nullptr || !PyList_Check(attribute)) {
    Py_XDECREF(attribute);
    PyErr_SetString(PyExc_AttributeError, text);
    return nullptr;
  }
  return attribute;
}

bool toFloat(PyObject* item, float* out) {
  const double value = PyFloat_AsDouble(item);
  if (value == -1.0 && PyErr_Occurred()) return false;
  *out = static_cast<float>(value);
  return true;
}

// A mode element goes through the float conversion and is truncated toward
// zero to an int, of which the low 8 bits are kept (300 -> 44, -1 -> 255).
// What an int cannot hold is refused, as Python's int() refuses it.
bool toModeByte(PyObject* item, uint8_t* out) {
  const double value = PyFloat_AsDouble(item);
  if (value == -1.0 && PyErr_Occurred()) return false;
  if (std::isnan(value)) {
    PyErr_SetString(PyExc_ValueError, "mode element is NaN: cannot convert it to an integer");
    return false;
  }
  constexpr double kBelowIntMin = static_cast<double>(std::numeric_limits<int>::min()) - 1.0;
  constexpr double kAboveIntMax = static_cast<double>(std::numeric_limits<int>::max()) + 1.0;
  if (!(value > kBelowIntMin && value < kAboveIntMax)) {
    PyErr_SetString(PyExc_OverflowError, "mode element out of the int range");
    return false;
  }
  *out = static_cast<uint8_t>(static_cast<unsigned int>(static_cast<int>(value)) & 0xFFu);
  return true;
}

bool toButton(PyObject* item, int32_t* out) {
  Ref index(PyNumber_Index(item));
  if (!index) return false;
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "button value out of the signed 32-bit range");
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

// Converts the elements of `list` one by one. A conversion may run Python
// code (__float__, __index__) that changes the list, so each element is held
// while it is converted and the length is read again at every step.
template <class T, class Convert>
bool readVector(PyObject* list, std::vector<T>* out, Convert convert) {
  out->clear();
  out->reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    Py_INCREF(item);
    T value{};
    const bool ok = convert(item, &value);
    Py_DECREF(item);
    if (!ok) return false;
    out->push_back(value);
  }
  return true;
}

template <class T, class Convert>
bool readListAttribute(PyObject* object, const char* name, const char* text, std::vector<T>* out,
                       Convert convert) {
  Ref list(listAttribute(object, name, text));
  if (!list) return false;
  return readVector(list.get(), out, convert);
}

// The first `count` elements of the list attribute into a fixed array; a
// shorter list is refused with `text`, further elements are ignored.
bool readFixedFloats(PyObject* object, const char* name, const char* text, float* out, Py_ssize_t count) {
  Ref list(listAttribute(object, name, text));
  if (!list) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (i >= PyList_GET_SIZE(list.get())) {
      PyErr_SetString(PyExc_AttributeError, text);
      return false;
    }
    PyObject* item = PyList_GET_ITEM(list.get(), i);
    Py_INCREF(item);
    const bool ok = toFloat(item, &out[i]);
    Py_DECREF(item);
    if (!ok) return false;
  }
  return true;
}

const char* const kModeText = "Failed to get 'mode' attribute or invalid format";
const char* const kQText = "Failed to get 'q' attribute or invalid format";
const char* const kDqText = "Failed to get 'dq' attribute or invalid format";
const char* const kTauText = "Failed to get 'tau' attribute or invalid format";
const char* const kKpText = "Failed to get 'Kp' attribute or invalid format";
const char* const kKdText = "Failed to get 'Kd' attribute or invalid format";
const char* const kAccText = "Failed to get 'acc' attribute or invalid format";
const char* const kGyroText = "Failed to get 'gyro' attribute or invalid format";
const char* const kQuatText = "Failed to get 'quat' attribute or invalid format";
const char* const kAxesText = "Failed to get 'axes' attribute or invalid format";
const char* const kButtonsText = "Failed to get 'buttons' attribute or invalid format";

// Sets one attribute to `value`, a new reference that is released here
// (null: the object could not be made, the error is already set).
bool setAttribute(PyObject* target, const char* name, PyObject* value) {
  if (value == nullptr) return false;
  const int result = PyObject_SetAttrString(target, name, value);
  Py_DECREF(value);
  return result == 0;
}

PyObject* floatList(const float* values, size_t count) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* floatList(const std::vector<float>& values) { return floatList(values.data(), values.size()); }

template <class T>
PyObject* intList(const std::vector<T>& values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromLong(static_cast<long>(values[i]));
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Text from the wire is not checked for UTF-8 by anyone before here; bytes
// that are not valid UTF-8 become replacement characters instead of losing
// the whole attribute.
PyObject* text(const std::string& value) {
  return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
}

PyObject* stampObject(uint64_t stamp) { return PyLong_FromUnsignedLongLong(stamp); }

}  // namespace

bool readRobotCmd(PyObject* args, kestsdk::RobotCmd* out) {
  PyObject* object = argumentOf(args, kRobotCmdTexts);
  if (object == nullptr) return false;
  *out = kestsdk::RobotCmd();
  return readStamp(object, &out->stamp) && readListAttribute(object, "mode", kModeText, &out->mode, toModeByte) &&
         readListAttribute(object, "q", kQText, &out->q, toFloat) &&
         readListAttribute(object, "dq", kDqText, &out->dq, toFloat) &&
         readListAttribute(object, "tau", kTauText, &out->tau, toFloat) &&
         readListAttribute(object, "Kp", kKpText, &out->Kp, toFloat) &&
         readListAttribute(object, "Kd", kKdText, &out->Kd, toFloat);
}

bool readRobotState(PyObject* args, kestsdk::RobotState* out) {
  PyObject* object = argumentOf(args, kRobotStateTexts);
  if (object == nullptr) return false;
  *out = kestsdk::RobotState();
  return readStamp(object, &out->stamp) && readListAttribute(object, "q", kQText, &out->q, toFloat) &&
         readListAttribute(object, "dq", kDqText, &out->dq, toFloat) &&
         readListAttribute(object, "tau", kTauText, &out->tau, toFloat);
}

bool readImuData(PyObject* args, kestsdk::ImuData* out) {
  PyObject* object = argumentOf(args, kImuDataTexts);
  if (object == nullptr) return false;
  *out = kestsdk::ImuData();
  return readStamp(object, &out->stamp) && readFixedFloats(object, "acc", kAccText, out->acc, 3) &&
         readFixedFloats(object, "gyro", kGyroText, out->gyro, 3) &&
         readFixedFloats(object, "quat", kQuatText, out->quat, 4);
}

bool readSensorJoy(PyObject* args, quor::sensor_msgs::Joy* out) {
  PyObject* object = argumentOf(args, kSensorJoyTexts);
  if (object == nullptr) return false;
  uint64_t stamp = 0;
  if (!readStamp(object, &stamp)) return false;
  out->header.stamp = kestsdk::timeFromStamp(stamp);
  return readListAttribute(object, "axes", kAxesText, &out->axes, toFloat) &&
         readListAttribute(object, "buttons", kButtonsText, &out->buttons, toButton);
}

bool writeRobotState(PyObject* target, const kestsdk::RobotState& value) {
  return setAttribute(target, "stamp", stampObject(value.stamp)) &&
         setAttribute(target, "tau", floatList(value.tau)) && setAttribute(target, "q", floatList(value.q)) &&
         setAttribute(target, "dq", floatList(value.dq));
}

bool writeImuData(PyObject* target, const kestsdk::ImuData& value) {
  return setAttribute(target, "stamp", stampObject(value.stamp)) &&
         setAttribute(target, "acc", floatList(value.acc, 3)) &&
         setAttribute(target, "gyro", floatList(value.gyro, 3)) &&
         setAttribute(target, "quat", floatList(value.quat, 4));
}

bool writeRobotCmd(PyObject* target, const kestsdk::RobotCmd& value) {
  return setAttribute(target, "stamp", stampObject(value.stamp)) &&
         setAttribute(target, "tau", floatList(value.tau)) && setAttribute(target, "q", floatList(value.q)) &&
         setAttribute(target, "dq", floatList(value.dq)) && setAttribute(target, "Kp", floatList(value.Kp)) &&
         setAttribute(target, "Kd", floatList(value.Kd)) && setAttribute(target, "mode", intList(value.mode));
}

bool writeSensorJoy(PyObject* target, const kestsdk::SensorJoy& value) {
  return setAttribute(target, "stamp", stampObject(value.stamp)) &&
         setAttribute(target, "axes", floatList(value.axes)) &&
         setAttribute(target, "buttons", intList(value.buttons));
}

bool writeDiagnosticValue(PyObject* target, const kestsdk::DiagnosticValue& value) {
  return setAttribute(target, "stamp", stampObject(value.stamp)) &&
         setAttribute(target, "level", PyLong_FromLong(value.level)) &&
         setAttribute(target, "name", text(value.name)) &&
         setAttribute(target, "code", PyLong_FromLong(value.code)) &&
         setAttribute(target, "message", text(value.message));
}

}  // namespace robotpy
