#pragma once
// The log sink of the process: every line that passes the level filter
// becomes a quor_msgs/Log record handed to the process's node while that
// node is up.
#include "quor/runtime/log.h"

namespace quor {
namespace detail {

void logToNode(const LogLine& line);

}  // namespace detail
}  // namespace quor
