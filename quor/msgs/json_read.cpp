/*
 * Holds the out-of-line helpers behind the lenient JSON reading. These are numeric conversions
 * that saturate instead of overflowing, a bool reading that also accepts numbers, and the round
 * trip that hands a nested element to its message's own fromJson. It also holds the parse and
 * report steps that read wraps around each field list.
 */
#include "quor/msgs/json_read.h"

#include <cfloat>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>

#include "quor/json/reader.h"
#include "quor/json/writer.h"

namespace quor {
namespace json_read {
namespace {

// Truncates toward zero into I, saturating at I's limits; NaN gives 0.
template <class I>
I truncSaturated(double v) {
  if (std::isnan(v)) return 0;
  // Both limits are powers of two, exact as doubles.
  const double lowest = static_cast<double>(std::numeric_limits<I>::min());
  // For int32 this is 2147483648, one past the maximum. Any v at or above it saturates to
  // 2147483647.
  const double above_max = -lowest;
  if (v <= lowest) return std::numeric_limits<I>::min();
  if (v >= above_max) return std::numeric_limits<I>::max();
  // Inside the range the cast truncates toward zero, so -2.7 gives -2.
  return static_cast<I>(v);
}

}  // namespace

float toFloat(double v) {
  // Clamping keeps an out-of-range double, infinity included, from the float conversion, which C++
  // leaves undefined. NaN passes through as NaN.
  if (v > FLT_MAX) return FLT_MAX;
  if (v < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(v);
}

int32_t toInt32(double v) { return truncSaturated<int32_t>(v); }

int64_t toInt64(double v) { return truncSaturated<int64_t>(v); }

uint64_t toUint64(double v) {
  // 2 to the 64th, exact as a double.
  constexpr double kAboveMax = 18446744073709551616.0;
  if (v >= kAboveMax) return std::numeric_limits<uint64_t>::max();
  if (v >= 0) return static_cast<uint64_t>(v);
  // A negative value saturates as int64 and then wraps, so -1 becomes 18446744073709551615.
  return static_cast<uint64_t>(toInt64(v));
}

bool toBool(const json::UnknownElement& element) {
  json::UnknownElement::ConstCastVisitor_T<json::Boolean> boolean;
  element.Accept(boolean);
  if (boolean.element != nullptr) return boolean.element->Value();
  json::UnknownElement::ConstCastVisitor_T<json::Number> number;
  element.Accept(number);
  // Anything that is neither Boolean nor Number, null included, reads as false.
  return number.element != nullptr && number.element->Value() != 0;
}

void readNested(const json::UnknownElement& element, Msg& message) {
  std::ostringstream text;
  // fromJson takes only text, so the element is printed back. A non-object element then fails the
  // nested parse, which reports the error and leaves the message unchanged.
  json::Writer writer(text, true);
  writer.Write(element);
  text.flush();
  message.fromJson(text.str());
}

void parse(const std::string& text, json::Object& object) {
  std::istringstream in(text);
  json::Reader::Read(object, in);
}

void report(const std::exception& e) { std::cout << "Caught quor::json::Exception: " << e.what() << std::endl; }

}  // namespace json_read
}  // namespace quor
