#pragma once
// One diagnostic report: a named status with a level, a code and a text.
#include <cstdint>
#include <string>

#include "quor/msgs/msg.h"
#include "quor/msgs/std_msgs/header.h"
#include "quor/runtime/export.h"

namespace quor {
namespace diagnostic_msgs {

class QUOR_EXPORT DiagnosticValue final : public Msg {
 public:
  // Usual values of `level`; any int32 goes on the wire unchanged.
  static constexpr int32_t OK = 0;
  static constexpr int32_t WARN = 1;
  static constexpr int32_t ERROR = 2;

  std_msgs::Header header;
  int32_t level = 0;
  std::string name;
  int32_t code = 0;
  std::string message;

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

}  // namespace diagnostic_msgs
}  // namespace quor
