#pragma once
// One time value: the simulated clock a node on simulated time follows.
#include <string>

#include "quor/msgs/msg.h"
#include "quor/runtime/time.h"
#include "quor/runtime/export.h"

namespace quor {
namespace rosgraph_msgs {

class QUOR_EXPORT Clock final : public Msg {
 public:
  Time clock;

  int serialize(uint8_t* buffer, int size) const override;
  int deserialize(const uint8_t* buffer, int size) override;
  int serializedLength() const override;
  std::string getType() const override;
  std::string getMD5() const override;
  std::string getDefinition() const override;
  std::string toJson() const override;
  void fromJson(const std::string& text) override;
};

}  // namespace rosgraph_msgs
}  // namespace quor
