#pragma once
// The measured state of all joints, one element per joint in each array.
// Nothing ties the array lengths to each other or to `na`.
#include <cstdint>
#include <string>
#include <vector>

#include "quor/msgs/msg.h"
#include "quor/msgs/std_msgs/header.h"
#include "quor/runtime/export.h"

namespace quor {
namespace controller_msgs {

class QUOR_EXPORT JointState final : public Msg {
 public:
  std_msgs::Header header;
  std::vector<float> q;
  std::vector<float> v;
  std::vector<float> vd;
  std::vector<float> tau;
  uint32_t na = 0;

  int serialize(uint8_t* buffer, int size) const override;
  int deserialize(const uint8_t* buffer, int size) override;
  int serializedLength() const override;
  std::string getType() const override;
  std::string getMD5() const override;
  std::string getDefinition() const override;
  std::string toJson() const override;
  void fromJson(const std::string& text) override;
  std_msgs::Header* getHeader() override;
};

}  // namespace controller_msgs
}  // namespace quor
