#pragma once
// Sequence number, time stamp and frame name: the first member of every
// message that carries a header. Whoever builds a message fills it; the
// middleware never does.
#include <cstdint>
#include <string>

#include "quor/msgs/msg.h"
#include "quor/runtime/time.h"
#include "quor/runtime/export.h"

namespace quor {
namespace std_msgs {

class QUOR_EXPORT Header final : public Msg {
 public:
  uint32_t seq = 0;
  Time stamp;
  std::string frame_id;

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
