#pragma once
// One endpoint (publisher, subscriber or service end) on one topic: how the
// statistics lists describe endpoints and how the agent link announces and
// negotiates them. The constants are the agent link's channel numbers.
#include <cstdint>
#include <string>

#include "quor/msgs/msg.h"
#include "quor/runtime/export.h"

namespace quor {
namespace quor_msgs {

class QUOR_EXPORT TopicInfo final : public Msg {
 public:
  static constexpr uint32_t ID_PUBLISHER = 0;
  static constexpr uint32_t ID_SUBSCRIBER = 1;
  static constexpr uint32_t ID_SERVICE_SERVER = 2;
  static constexpr uint32_t ID_SERVICE_CLIENT = 4;
  static constexpr uint32_t ID_QUORTOPIC_REQUEST = 6;
  static constexpr uint32_t ID_REMOVE_PUBLISHER = 7;
  static constexpr uint32_t ID_REMOVE_SUBSCRIBER = 8;
  static constexpr uint32_t ID_REMOVE_SERVICE_SERVER = 9;
  static constexpr uint32_t ID_REMOVE_SERVICE_CLIENT = 11;
  static constexpr uint32_t ID_QUORSERVICE_REQUEST = 13;
  static constexpr uint32_t ID_LOG = 14;
  static constexpr uint32_t ID_TIME = 15;
  static constexpr uint32_t ID_NEGOTIATED = 16;
  static constexpr uint32_t ID_SESSION_ID = 17;
  static constexpr uint32_t ID_ASHMEM_INFO = 18;
  static constexpr uint32_t ID_DIAG = 19;

  uint32_t topic_id = 0;
  std::string topic_name;
  std::string message_type;
  std::string md5sum;
  int32_t buffer_size = 0;
  bool negotiated = false;
  std::string node;
  std::string definition;
  bool latch = false;
  bool reliable = false;
  int32_t queue_size = 0;
  // 0 for an enabled endpoint, -1 for a disabled one.
  int32_t enabled = 0;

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
