/*
 * Declares the joystick message: its header, axis values and button states, the message interface,
 * and getHeader, which returns the address of the embedded header.
 */
#pragma once
// One joystick reading: axes and buttons.
#include <cstdint>
#include <string>
#include <vector>

#include "quor/msgs/msg.h"
#include "quor/msgs/std_msgs/header.h"
#include "quor/runtime/export.h"

namespace quor {
namespace sensor_msgs {

class QUOR_EXPORT Joy final : public Msg {
 public:
  std_msgs::Header header;
  // Each axis is a 32-bit float, so it takes four bytes on the wire.
  std::vector<float> axes;
  std::vector<int32_t> buttons;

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

}  // namespace sensor_msgs
}  // namespace quor
