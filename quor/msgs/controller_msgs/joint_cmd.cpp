/*
 * Converts a joint command between its fields, wire bytes and JSON text. Six variable-length
 * arrays follow the header, and the counter na comes last. Each method names the fields in the
 * same order, which fixes the wire layout. serializedLength asks wire::length for each array,
 * since their sizes vary from message to message.
 */
#include "quor/msgs/controller_msgs/joint_cmd.h"

#include "quor/msgs/definition_text.h"
#include "quor/msgs/json_form.h"
#include "quor/msgs/json_read.h"
#include "quor/msgs/wire.h"

namespace quor {
namespace controller_msgs {

int JointCmd::serialize(uint8_t* buffer, int size) const {
  wire::Writer w(buffer, size);
  // The array lengths are not checked against each other or against na; each is written as it
  // stands.
  w.msg(header).vec(q).vec(v).vec(tau).vec(kp).vec(kd).vec(mode).num(na);
  return w.result();
}

int JointCmd::deserialize(const uint8_t* buffer, int size) {
  wire::Reader r(buffer, size);
  r.msg(header).vec(q).vec(v).vec(tau).vec(kp).vec(kd).vec(mode).num(na);
  return r.result();
}

// Every array contributes its own wire::length, and the trailing 4 is na. toLength saturates at
// INT_MAX when the sum would not fit an int.
int JointCmd::serializedLength() const {
  return wire::toLength(wire::length(header) + wire::length(q) + wire::length(v) + wire::length(tau) +
                        wire::length(kp) + wire::length(kd) + wire::length(mode) + 4);
}

std::string JointCmd::getType() const { return "controller_msgs/JointCmd"; }
std::string JointCmd::getMD5() const { return "c53a069ea645dc95477ac6bef101f4b3"; }

std::string JointCmd::getDefinition() const {
  return "std_msgs/Header header\n"
         "float32[] q\n"
         "float32[] v\n"
         "float32[] tau\n"
         "float32[] kp\n"
         "float32[] kd\n"
         "uint8[] mode\n"
         "uint32 na\n" +
         definition_text::nestedBlock("std_msgs/Header", header.getDefinition());
}

std::string JointCmd::toJson() const {
  // mode holds uint8 values, so it goes out as decimal integers, not as characters.
  return json_form::ObjectText()
      .member("header", header)
      .member("q", q)
      .member("v", v)
      .member("tau", tau)
      .member("kp", kp)
      .member("kd", kd)
      .member("mode", mode)
      .member("na", na)
      .finish();
}

void JointCmd::fromJson(const std::string& text) {
  // Each mode element reads the low 8 bits of a 32-bit value, so 300 reads as 44.
  json_read::read(text, [this](json_read::Fields& f) { f.field("header", header).field("q", q).field("v", v).field("tau", tau).field("kp", kp).field("kd", kd).field("mode", mode).field("na", na); });
}

std_msgs::Header* JointCmd::getHeader() { return &header; }

}  // namespace controller_msgs
}  // namespace quor
