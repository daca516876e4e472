#pragma once
// Sets a message's fields from JSON text, the reverse of json_form.h: one
// procedure for every class, which lists its members in field order:
//
//   json_read::read(text, [this](json_read::Fields& f) { f.field("seq", seq).field("stamp", stamp); });
//
// Lenient by design: members may come in any order, unknown members are
// ignored, and an absent, null or mistyped member resets its field (0, false,
// "", empty array). A text that does not parse changes nothing. Every error
// becomes the line "Caught quor::json::Exception: <what>" on standard output;
// nothing is thrown to the caller.
//
// Numbers saturate to the range of the intermediate integer before any
// conversion, then narrow as the wire types do: int32 from a 32-bit signed
// value; uint32 from the low 32 bits of a 64-bit signed value (-1 reads as
// 4294967295); 8-bit fields from the low 8 bits of a 32-bit signed value (300
// reads as 44); uint64 from an unsigned value, a negative one wrapping (-1
// reads as 18446744073709551615); float32 clamped to the largest float. A
// bool reads a JSON true or false as itself and a number as non-zero.
//
// A nested message (the header, each element of a message array) is printed
// back to text and read by its own fromJson, so it reports its own errors and
// keeps its values when its member is not an object. Fixed arrays keep their
// length and the values the text does not reach.
#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "quor/json/elements.h"
#include "quor/msgs/msg.h"
#include "quor/runtime/time.h"

namespace quor {
namespace json_read {

float toFloat(double v);
int32_t toInt32(double v);
int64_t toInt64(double v);
uint64_t toUint64(double v);
bool toBool(const json::UnknownElement& element);
void readNested(const json::UnknownElement& element, Msg& message);

template <class T>
void readValue(json::UnknownElement& element, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    out = toBool(element);
  } else if constexpr (std::is_same_v<T, double>) {
    out = element.ConvertTo<json::Number>().Value();
  } else if constexpr (std::is_same_v<T, float>) {
    out = toFloat(element.ConvertTo<json::Number>().Value());
  } else if constexpr (std::is_same_v<T, int32_t>) {
    out = toInt32(element.ConvertTo<json::Number>().Value());
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    out = static_cast<uint32_t>(toInt64(element.ConvertTo<json::Number>().Value()));
  } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>) {
    out = static_cast<T>(static_cast<uint8_t>(toInt32(element.ConvertTo<json::Number>().Value())));
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    out = toUint64(element.ConvertTo<json::Number>().Value());
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = element.ConvertTo<json::String>().Value();
  } else if constexpr (std::is_same_v<T, Time>) {
    json::Object& object = element.ConvertTo<json::Object>();
    readValue(object["sec"], out.sec);
    readValue(object["nsec"], out.nsec);
  } else if constexpr (std::is_base_of_v<Msg, T>) {
    readNested(element, out);
  } else {
    json::Array& array = element.ConvertTo<json::Array>();
    if constexpr (std::is_same_v<T, std::vector<typename T::value_type>>) out.resize(array.Size());
    auto it = array.Begin();
    for (size_t i = 0; i < out.size() && it != array.End(); ++i, ++it) readValue(*it, out[i]);
  }
}

class Fields {
 public:
  explicit Fields(json::Object& object) : object_(object) {}

  template <class T>
  Fields& field(const char* name, T& value) {
    readValue(object_[name], value);
    return *this;
  }

 private:
  json::Object& object_;
};

// Parses `text` into `object`; throws the reader's exceptions.
void parse(const std::string& text, json::Object& object);
// Writes the console line for an error caught while reading.
void report(const std::exception& e);

template <class Fill>
void read(const std::string& text, Fill&& fill) {
  try {
    json::Object object;
    parse(text, object);
    Fields fields(object);
    fill(fields);
  } catch (const std::exception& e) {
    report(e);
  }
}

}  // namespace json_read
}  // namespace quor
