/*
 * Converts one diagnostic report between its fields, wire bytes and JSON text. After the header,
 * two int32 values alternate with two strings. Each method names them in the same order, which
 * fixes the byte layout. The level constants appear only in the definition text.
 */
#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"

#include "quor/msgs/definition_text.h"
#include "quor/msgs/json_form.h"
#include "quor/msgs/json_read.h"
#include "quor/msgs/wire.h"

namespace quor {
namespace diagnostic_msgs {

int DiagnosticValue::serialize(uint8_t* buffer, int size) const {
  wire::Writer w(buffer, size);
  // level and code take 4 bytes each, and each string takes whatever wire::length gives it.
  w.msg(header).num(level).str(name).num(code).str(message);
  return w.result();
}

int DiagnosticValue::deserialize(const uint8_t* buffer, int size) {
  wire::Reader r(buffer, size);
  r.msg(header).num(level).str(name).num(code).str(message);
  return r.result();
}

int DiagnosticValue::serializedLength() const {
  // The two 4s are level and code. Only the strings vary in size.
  return wire::toLength(wire::length(header) + 4 + wire::length(name) + 4 + wire::length(message));
}

std::string DiagnosticValue::getType() const { return "diagnostic_msgs/DiagnosticValue"; }
std::string DiagnosticValue::getMD5() const { return "879d5c821998ca0ab6e3520e8c63e5fc"; }

std::string DiagnosticValue::getDefinition() const {
  // The OK, WARN and ERROR lines are constants. They describe values of level and take no bytes on
  // the wire.
  return "std_msgs/Header header\n"
         "int32 OK=0\n"
         "int32 WARN=1\n"
         "int32 ERROR=2\n"
         "int32 level\n"
         "string name\n"
         "int32 code\n"
         "string message\n" +
         definition_text::nestedBlock("std_msgs/Header", header.getDefinition());
}

std::string DiagnosticValue::toJson() const {
  return json_form::ObjectText()
      .member("header", header)
      .member("level", level)
      .member("name", name)
      .member("code", code)
      .member("message", message)
      .finish();
}

void DiagnosticValue::fromJson(const std::string& text) {
  // level and code saturate at the int32 limits, so 3e9 reads as 2147483647. A non-string name
  // reads as empty.
  json_read::read(text, [this](json_read::Fields& f) { f.field("header", header).field("level", level).field("name", name).field("code", code).field("message", message); });
}

std_msgs::Header* DiagnosticValue::getHeader() { return &header; }

}  // namespace diagnostic_msgs
}  // namespace quor
