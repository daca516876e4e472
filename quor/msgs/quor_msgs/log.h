#pragma once
// One log record as the node publishes it on "/quorout" or sends it on the
// agent link: the line's level, node, text and source position.
#include <cstdint>
#include <string>
#include <vector>

#include "quor/msgs/msg.h"
#include "quor/msgs/std_msgs/header.h"
#include "quor/runtime/export.h"

namespace quor {
namespace quor_msgs {

class QUOR_EXPORT Log final : public Msg {
 public:
  // Values of `level`: the levels of the logging function.
  static constexpr int8_t DEBUG = 1;
  static constexpr int8_t INFO = 2;
  static constexpr int8_t WARN = 4;
  static constexpr int8_t ERROR = 8;
  static constexpr int8_t FATAL = 16;

  std_msgs::Header header;
  int8_t level = 0;
  std::string name;
  std::string msg;
  std::string file;
  std::string function;
  uint32_t line = 0;
  std::vector<std::string> topics;
  uint64_t pid = 0;
  uint64_t tid = 0;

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

}  // namespace quor_msgs
}  // namespace quor
