#pragma once
// Asks a discovery server for everything it knows; only the request number.
#include <cstdint>
#include <string>

#include "quor/msgs/msg.h"
#include "quor/runtime/export.h"

namespace quor {
namespace quor_msgs {

class QUOR_EXPORT GetDiscoveryInfoRequest final : public Msg {
 public:
  uint32_t id = 0;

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
