#pragma once
// Asks the robot to act on one peripheral device: the device, the action and
// the action's argument bytes. `id` is the client's request number: the
// first four bytes on the wire, absent from the definition and JSON texts.
#include <cstdint>
#include <string>
#include <vector>

#include "quor/msgs/msg.h"
#include "quor/runtime/export.h"

namespace quor {
namespace peripheral {

class QUOR_EXPORT PeripheralSrvRequest final : public Msg {
 public:
  // Devices (`dev_type`).
  static constexpr int8_t LIGHT_EVT = 1;
  static constexpr int8_t LIGHT_BAT = 2;
  static constexpr int8_t SOUND = 3;
  static constexpr int8_t POWER_MGR = 5;
  static constexpr int8_t JOYSTICK = 6;
  static constexpr int8_t DEV_MAX = 7;
  // Actions (`dev_cmd`).
  static constexpr int8_t CTRL_OFF = 0;
  static constexpr int8_t CTRL_ON = 1;
  static constexpr int8_t CTRL_CYCLE = 2;
  static constexpr int8_t CTRL_MAX = 3;
  // Colours.
  static constexpr int8_t COLOR_RED = 1;
  static constexpr int8_t COLOR_BLUE = 3;
  static constexpr int8_t COLOR_WHITE = 4;
  static constexpr int8_t COLOR_MAX = 5;
  // Joystick settings.
  static constexpr int8_t JS_SETTING = 1;
  static constexpr int8_t JS_CTRL_MODE = 2;
  static constexpr int8_t JS_MAX = 2;

  uint32_t id = 0;
  int8_t dev_type = 0;
  int8_t dev_cmd = 0;
  std::vector<uint8_t> data;

  int serialize(uint8_t* buffer, int size) const override;
  int deserialize(const uint8_t* buffer, int size) override;
  int serializedLength() const override;
  std::string getType() const override;
  std::string getMD5() const override;
  std::string getDefinition() const override;
  std::string toJson() const override;
  void fromJson(const std::string& text) override;
};

}  // namespace peripheral
}  // namespace quor
