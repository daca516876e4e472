#pragma once
// One sample of the inertial unit. The four arrays are fixed: always 3, 4, 3
// and 3 doubles, written without a count.
#include <array>
#include <cstdint>
#include <string>

#include "quor/msgs/msg.h"
#include "quor/msgs/std_msgs/header.h"
#include "quor/runtime/export.h"

namespace quor {
namespace controller_msgs {

class QUOR_EXPORT IMUData final : public Msg {
 public:
  std_msgs::Header header;
  // The unit's own time stamp and status word, passed through unchanged.
  uint64_t imustamp = 0;
  uint32_t status = 0;
  std::array<double, 3> euler{};
  std::array<double, 4> quat{};
  std::array<double, 3> acc{};
  std::array<double, 3> gyro{};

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
