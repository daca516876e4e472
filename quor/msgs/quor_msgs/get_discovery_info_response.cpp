/*
 * Encodes and decodes a discovery server's answer: the request number, then four arrays, each a
 * 4-byte count followed by its elements in their own wire form. The wire Writer and Reader carry
 * the position and failure state between calls, so serialize, deserialize and serializedLength
 * must keep one identical field order. The definition text appends the NodeInfo and TopicInfo
 * definitions after the four array lines so a reader can resolve the nested types.
 */
#include "quor/msgs/quor_msgs/get_discovery_info_response.h"

#include "quor/msgs/definition_text.h"
#include "quor/msgs/json_form.h"
#include "quor/msgs/json_read.h"
#include "quor/msgs/wire.h"

namespace quor {
namespace quor_msgs {

int GetDiscoveryInfoResponse::serialize(uint8_t* buffer, int size) const {
  wire::Writer w(buffer, size);
  w.num(id).vec(nodes).vec(subscribers).vec(publishers).vec(services);
  return w.result();
}

int GetDiscoveryInfoResponse::deserialize(const uint8_t* buffer, int size) {
  wire::Reader r(buffer, size);
  r.num(id).vec(nodes).vec(subscribers).vec(publishers).vec(services);
  return r.result();
}

// Each array costs 4 bytes plus its elements. One NodeInfo named "a" (4 + 1 = 5) makes nodes 9
// bytes, so with three empty TopicInfo lists the total is 4 + 9 + 4 + 4 + 4 = 25.
int GetDiscoveryInfoResponse::serializedLength() const {
  return wire::toLength(4 + wire::length(nodes) + wire::length(subscribers) + wire::length(publishers) +
                        wire::length(services));
}

std::string GetDiscoveryInfoResponse::getType() const { return "quor_msgs/GetDiscoveryInfo"; }
std::string GetDiscoveryInfoResponse::getMD5() const { return "f99a4277b416fe4b7604474c82a5e8f8"; }

std::string GetDiscoveryInfoResponse::getDefinition() const {
  return "quor_msgs/NodeInfo[] nodes\n"
         "quor_msgs/TopicInfo[] subscribers\n"
         "quor_msgs/TopicInfo[] publishers\n"
         "quor_msgs/TopicInfo[] services\n" +
         definition_text::nestedBlock("quor_msgs/NodeInfo", NodeInfo().getDefinition()) +
         definition_text::nestedBlock("quor_msgs/TopicInfo", TopicInfo().getDefinition());
}

std::string GetDiscoveryInfoResponse::toJson() const {
  return json_form::ObjectText()
      .member("nodes", nodes)
      .member("subscribers", subscribers)
      .member("publishers", publishers)
      .member("services", services)
      .finish();
}

void GetDiscoveryInfoResponse::fromJson(const std::string& text) {
  json_read::read(text, [this](json_read::Fields& f) { f.field("nodes", nodes).field("subscribers", subscribers).field("publishers", publishers).field("services", services); });
}

}  // namespace quor_msgs
}  // namespace quor
