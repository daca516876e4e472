#pragma once
// One text. The agent link carries node names, keep-alives and lists in it.
#include <string>

#include "quor/msgs/msg.h"
#include "quor/runtime/export.h"

namespace quor {
namespace std_msgs {

class QUOR_EXPORT String final : public Msg {
 public:
  std::string data;

  int serialize(uint8_t* buffer, int size) const override;
  int deserialize(const uint8_t* buffer, int size) override;
  int serializedLength() const override;
  std::string getType() const override;
  std::string getMD5() const override;
  std::string getDefinition() const override;
  std::string toJson() const override;
  void fromJson(const std::string& text) override;
};

}  // namespace std_msgs
}  // namespace quor
