/*
 * Converts one node's endpoint report to and from its wire form, JSON and definition text. The
 * node name comes first, then the subscriber and publisher arrays, each a 4-byte count followed by
 * TopicInfo records inline. The definition text appends TopicInfo's definition only once, and that
 * one copy serves both arrays.
 */
#include "quor/msgs/quor_msgs/topic_statistics.h"

#include "quor/msgs/definition_text.h"
#include "quor/msgs/json_form.h"
#include "quor/msgs/json_read.h"
#include "quor/msgs/wire.h"

namespace quor {
namespace quor_msgs {

int TopicStatistics::serialize(uint8_t* buffer, int size) const {
  wire::Writer w(buffer, size);
  w.str(node).vec(subscribers).vec(publishers);
  return w.result();
}

int TopicStatistics::deserialize(const uint8_t* buffer, int size) {
  wire::Reader r(buffer, size);
  // If a count is more than the remaining bytes could hold, reading stops before the array is
  // resized.
  r.str(node).vec(subscribers).vec(publishers);
  return r.result();
}

// Worked example: node "n" with one TopicInfo whose strings are all empty, and no publishers,
// gives 5 + (4 + 39) + 4 = 52 bytes.
int TopicStatistics::serializedLength() const {
  return wire::toLength(wire::length(node) + wire::length(subscribers) + wire::length(publishers));
}

std::string TopicStatistics::getType() const { return "quor_msgs/TopicStatistics"; }
std::string TopicStatistics::getMD5() const { return "305cd1761c721e504c75082ef964a898"; }

std::string TopicStatistics::getDefinition() const {
  return "string node\n"
         "quor_msgs/TopicInfo[] subscribers\n"
         "quor_msgs/TopicInfo[] publishers\n" +
         definition_text::nestedBlock("quor_msgs/TopicInfo", TopicInfo().getDefinition());
}

std::string TopicStatistics::toJson() const {
  return json_form::ObjectText()
      .member("node", node)
      .member("subscribers", subscribers)
      .member("publishers", publishers)
      .finish();
}

void TopicStatistics::fromJson(const std::string& text) {
  json_read::read(text, [this](json_read::Fields& f) { f.field("node", node).field("subscribers", subscribers).field("publishers", publishers); });
}

}  // namespace quor_msgs
}  // namespace quor
