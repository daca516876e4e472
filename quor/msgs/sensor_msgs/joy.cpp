/*
 * Converts a joystick reading to and from its wire form, JSON and definition text. The header goes
 * inline first, then the float axes and int32 buttons, each array a 4-byte count followed by
 * 4-byte elements. getHeader exposes the header so callers can stamp it in place.
 */
#include "quor/msgs/sensor_msgs/joy.h"

#include "quor/msgs/definition_text.h"
#include "quor/msgs/json_form.h"
#include "quor/msgs/json_read.h"
#include "quor/msgs/wire.h"

namespace quor {
namespace sensor_msgs {

int Joy::serialize(uint8_t* buffer, int size) const {
  wire::Writer w(buffer, size);
  w.msg(header).vec(axes).vec(buttons);
  return w.result();
}

int Joy::deserialize(const uint8_t* buffer, int size) {
  wire::Reader r(buffer, size);
  r.msg(header).vec(axes).vec(buttons);
  return r.result();
}

// Two axes and three buttons with an empty frame_id give 16 + (4 + 8) + (4 + 12) = 44 bytes.
int Joy::serializedLength() const {
  return wire::toLength(wire::length(header) + wire::length(axes) + wire::length(buttons));
}

std::string Joy::getType() const { return "sensor_msgs/Joy"; }
std::string Joy::getMD5() const { return "5a9ea5f83505693b71e785041e67a8bb"; }

std::string Joy::getDefinition() const {
  return "std_msgs/Header header\n"
         "float32[] axes\n"
         "int32[] buttons\n" +
         definition_text::nestedBlock("std_msgs/Header", header.getDefinition());
}

std::string Joy::toJson() const {
  return json_form::ObjectText().member("header", header).member("axes", axes).member("buttons", buttons).finish();
}

void Joy::fromJson(const std::string& text) {
  json_read::read(text, [this](json_read::Fields& f) { f.field("header", header).field("axes", axes).field("buttons", buttons); });
}

std_msgs::Header* Joy::getHeader() { return &header; }

}  // namespace sensor_msgs
}  // namespace quor
