/*
 * Converts a node name record to and from its wire form, JSON and definition text. Its only field
 * is one string, written as a 4-byte byte count followed by its bytes.
 */
#include "quor/msgs/quor_msgs/node_info.h"

#include "quor/msgs/json_form.h"
#include "quor/msgs/json_read.h"
#include "quor/msgs/wire.h"

namespace quor {
namespace quor_msgs {

int NodeInfo::serialize(uint8_t* buffer, int size) const {
  wire::Writer w(buffer, size);
  w.str(node_name);
  return w.result();
}

int NodeInfo::deserialize(const uint8_t* buffer, int size) {
  wire::Reader r(buffer, size);
  // If the count is larger than the bytes left, the read fails with -1 and node_name keeps its
  // previous value.
  r.str(node_name);
  return r.result();
}

// A name of "talker" takes 4 + 6 = 10 bytes.
int NodeInfo::serializedLength() const { return wire::toLength(wire::length(node_name)); }

std::string NodeInfo::getType() const { return "quor_msgs/NodeInfo"; }
std::string NodeInfo::getMD5() const { return "46dbb9fd4d6116d8efbaf5fa2a959582"; }
std::string NodeInfo::getDefinition() const { return "string node_name\n"; }

std::string NodeInfo::toJson() const { return json_form::ObjectText().member("node_name", node_name).finish(); }

void NodeInfo::fromJson(const std::string& text) {
  json_read::read(text, [this](json_read::Fields& f) { f.field("node_name", node_name); });
}

}  // namespace quor_msgs
}  // namespace quor
