#pragma once
// Names one node; its wire form is that of a std_msgs/String.
#include <string>

#include "quor/msgs/msg.h"
#include "quor/runtime/export.h"

namespace quor {
namespace quor_msgs {

class QUOR_EXPORT NodeInfo final : public Msg {
 public:
  std::string node_name;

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
