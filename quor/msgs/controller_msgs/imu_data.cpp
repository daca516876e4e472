/*
 * Converts one inertial sample between its fields, its wire bytes and JSON text. serialize and
 * deserialize walk the fields with chained wire calls in the same order. That order fixes the byte
 * layout, so it must match in both methods and in the definition text. The four arrays are written
 * by fixed, with no count, which is why their share of serializedLength is a constant.
 */
#include "quor/msgs/controller_msgs/imu_data.h"

#include "quor/msgs/definition_text.h"
#include "quor/msgs/json_form.h"
#include "quor/msgs/json_read.h"
#include "quor/msgs/wire.h"

namespace quor {
namespace controller_msgs {

int IMUData::serialize(uint8_t* buffer, int size) const {
  wire::Writer w(buffer, size);
  w.msg(header).num(imustamp).num(status).fixed(euler).fixed(quat).fixed(acc).fixed(gyro);
  return w.result();
}

int IMUData::deserialize(const uint8_t* buffer, int size) {
  wire::Reader r(buffer, size);
  // Must name the same fields in the same order as serialize, or every later field is read from
  // the wrong bytes.
  r.msg(header).num(imustamp).num(status).fixed(euler).fixed(quat).fixed(acc).fixed(gyro);
  return r.result();
}

// 8 bytes for imustamp, 4 for status, and 13 doubles (3+4+3+3) at 8 bytes each: 8 + 4 + 104 = 116
// bytes after the header.
int IMUData::serializedLength() const { return wire::toLength(wire::length(header) + 8 + 4 + 13 * 8); }

std::string IMUData::getType() const { return "controller_msgs/IMUData"; }
std::string IMUData::getMD5() const { return "4713fbd787897a0c91a2a31aa6a873c6"; }

// The message's own lines, then one nested block for Header, whose text is built from header's own
// definition.
std::string IMUData::getDefinition() const {
  return "std_msgs/Header header\n"
         "uint64 imustamp\n"
         "uint32 status\n"
         "float64[3] euler\n"
         "float64[4] quat\n"
         "float64[3] acc\n"
         "float64[3] gyro\n" +
         definition_text::nestedBlock("std_msgs/Header", header.getDefinition());
}

std::string IMUData::toJson() const {
  return json_form::ObjectText()
      .member("header", header)
      .member("imustamp", imustamp)
      .member("status", status)
      .member("euler", euler)
      .member("quat", quat)
      .member("acc", acc)
      .member("gyro", gyro)
      .finish();
}

void IMUData::fromJson(const std::string& text) {
  // An absent member resets its field, but a short array in the text leaves the rest of the fixed
  // array unchanged.
  json_read::read(text, [this](json_read::Fields& f) { f.field("header", header).field("imustamp", imustamp).field("status", status).field("euler", euler).field("quat", quat).field("acc", acc).field("gyro", gyro); });
}

std_msgs::Header* IMUData::getHeader() { return &header; }

}  // namespace controller_msgs
}  // namespace quor
