/*
 * Converts the measured joint state between its fields, wire bytes and JSON text. Four float
 * arrays follow the header, and na comes last. Each method lists the fields in the same order,
 * which fixes the byte layout. serializedLength sums each array's own wire::length, because the
 * array sizes vary.
 */
#include "quor/msgs/controller_msgs/joint_state.h"

#include "quor/msgs/definition_text.h"
#include "quor/msgs/json_form.h"
#include "quor/msgs/json_read.h"
#include "quor/msgs/wire.h"

namespace quor {
namespace controller_msgs {

int JointState::serialize(uint8_t* buffer, int size) const {
  wire::Writer w(buffer, size);
  // Writes na last. A reader of another field order would misplace every value after the header.
  w.msg(header).vec(q).vec(v).vec(vd).vec(tau).num(na);
  return w.result();
}

int JointState::deserialize(const uint8_t* buffer, int size) {
  wire::Reader r(buffer, size);
  r.msg(header).vec(q).vec(v).vec(vd).vec(tau).num(na);
  return r.result();
}

int JointState::serializedLength() const {
  // The final 4 is na, a uint32.
  return wire::toLength(wire::length(header) + wire::length(q) + wire::length(v) + wire::length(vd) +
                        wire::length(tau) + 4);
}

std::string JointState::getType() const { return "controller_msgs/JointState"; }
std::string JointState::getMD5() const { return "7a460b0c30f3ca4e908b766f147bdf72"; }

std::string JointState::getDefinition() const {
  return "std_msgs/Header header\n"
         "float32[] q\n"
         "float32[] v\n"
         "float32[] vd\n"
         "float32[] tau\n"
         "uint32 na\n" +
         definition_text::nestedBlock("std_msgs/Header", header.getDefinition());
}

std::string JointState::toJson() const {
  return json_form::ObjectText()
      .member("header", header)
      .member("q", q)
      .member("v", v)
      .member("vd", vd)
      .member("tau", tau)
      .member("na", na)
      .finish();
}

void JointState::fromJson(const std::string& text) {
  // na reads through a 64-bit signed value and keeps its low 32 bits, so -1 in the text becomes
  // 4294967295.
  json_read::read(text, [this](json_read::Fields& f) { f.field("header", header).field("q", q).field("v", v).field("vd", vd).field("tau", tau).field("na", na); });
}

std_msgs::Header* JointState::getHeader() { return &header; }

}  // namespace controller_msgs
}  // namespace quor
