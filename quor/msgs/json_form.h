#pragma once
// Builds the one-line JSON text of a message, member by member in field
// order: no white space, numbers each formatted afresh (integers in decimal,
// bool as 0 or 1, floats by %g at 6 digits after widening to double),
// strings through the shared escaper, nested messages by their own toJson,
// times as {"sec":N,"nsec":N}, arrays as [a,b,...].
#include <array>
#include <string>
#include <type_traits>
#include <vector>

#include "quor/json/escape.h"
#include "quor/json/number_text.h"
#include "quor/msgs/msg.h"
#include "quor/runtime/time.h"

namespace quor {
namespace json_form {

template <class T>
void appendValue(std::string& out, const T& value);

template <class T>
void appendElements(std::string& out, const T* values, size_t n) {
  out += '[';
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    appendValue(out, values[i]);
  }
  out += ']';
}

template <class T>
void appendValue(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? '1' : '0';
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    json::appendInteger(out, static_cast<int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    json::appendInteger(out, static_cast<uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    json::appendGeneral(out, static_cast<double>(value), 6);
  } else if constexpr (std::is_same_v<T, std::string>) {
    json::appendEscapedString(out, value);
  } else if constexpr (std::is_same_v<T, Time>) {
    out += "{\"sec\":";
    json::appendInteger(out, static_cast<uint64_t>(value.sec));
    out += ",\"nsec\":";
    json::appendInteger(out, static_cast<uint64_t>(value.nsec));
    out += '}';
  } else if constexpr (std::is_base_of_v<Msg, T>) {
    out += value.toJson();
  } else {
    appendElements(out, value.data(), value.size());
  }
}

class ObjectText {
 public:
  ObjectText() { text_ += '{'; }

  template <class T>
  ObjectText& member(const char* name, const T& value) {
    if (text_.size() > 1) text_ += ',';
    text_ += '"';
    text_ += name;
    text_ += "\":";
    appendValue(text_, value);
    return *this;
  }

  std::string finish() {
    text_ += '}';
    return std::move(text_);
  }

 private:
  std::string text_;
};

}  // namespace json_form
}  // namespace quor
