/*
 * Default bodies for the two virtuals that are not pure. getHeader gives null, and fromJson
 * changes nothing.
 */
#include "quor/msgs/msg.h"

namespace quor {

std_msgs::Header* Msg::getHeader() { return nullptr; }

void Msg::fromJson(const std::string& /*text*/) {}

}  // namespace quor
