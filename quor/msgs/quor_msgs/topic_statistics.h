/*
 * Declares the statistics message with the node name and its two endpoint arrays. It also declares
 * the standard conversions to and from wire bytes, JSON and definition text.
 */
#pragma once
// A node's endpoints as every node publishes them on "/quorstatistics".
#include <string>
#include <vector>

#include "quor/msgs/msg.h"
#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/runtime/export.h"

namespace quor {
namespace quor_msgs {

class QUOR_EXPORT TopicStatistics final : public Msg {
 public:
  std::string node;
  // On the wire, and in JSON, the order is node, subscribers, publishers.
  std::vector<TopicInfo> subscribers;
  std::vector<TopicInfo> publishers;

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
