#pragma once
// The robot's answer to a peripheral request, passed to the caller unchanged.
// `id` repeats the request number it answers: the first four bytes on the
// wire, absent from the definition and JSON texts.
#include <cstdint>
#include <string>

#include "quor/msgs/msg.h"
#include "quor/runtime/export.h"

namespace quor {
namespace peripheral {

class QUOR_EXPORT PeripheralSrvResponse final : public Msg {
 public:
  uint32_t id = 0;
  int8_t result = 0;
  std::string msg;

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
