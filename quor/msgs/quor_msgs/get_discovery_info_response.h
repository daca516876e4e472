#pragma once
// What a discovery server knows: nodes, subscriber, publisher and service
// endpoints. `id` repeats the request number it answers.
#include <cstdint>
#include <string>
#include <vector>

#include "quor/msgs/quor_msgs/node_info.h"
#include "quor/msgs/quor_msgs/topic_info.h"

#include "quor/msgs/msg.h"
#include "quor/runtime/export.h"

namespace quor {
namespace quor_msgs {

class QUOR_EXPORT GetDiscoveryInfoResponse final : public Msg {
 public:
  uint32_t id = 0;
  std::vector<NodeInfo> nodes;
  std::vector<TopicInfo> subscribers;
  std::vector<TopicInfo> publishers;
  std::vector<TopicInfo> services;

  int serialize(uint8_t* buffer, int size) const override;
  int deserialize(const uint8_t* buffer, int size) override;
  int serializedLength() const override;
  std::string getType() const override;
  std::string getMD5() const override;
  std::string getDefinition() const override;
  std::string toJson() const override;
  void fromJson(const std::string& text) override;
};

}  // namespace quor_msgs
}  // namespace quor
