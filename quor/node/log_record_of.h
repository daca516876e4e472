#pragma once
// The quor_msgs/Log record a node sends of one log line: the same fields
// whichever road takes it to the node's peers (the process's sink, a link's
// own report), so a reader tells the two apart by nothing.
#include <memory>

#include "quor/msgs/quor_msgs/log.h"
#include "quor/runtime/log.h"

namespace quor {
namespace detail {

// The record of `line`, stamped now, named after this node, process and
// thread.
std::shared_ptr<quor_msgs::Log> logRecordOf(const LogLine& line);

}  // namespace detail
}  // namespace quor
