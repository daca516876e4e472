#include "quor/process/log_record.h"

#include <cstdint>
#include <memory>

#include "platform/process.h"
#include "quor/msgs/quor_msgs/log.h"
#include "quor/node/process_node.h"
#include "quor/runtime/caller_id.h"
#include "quor/runtime/log.h"
#include "quor/runtime/time.h"

namespace quor {
namespace detail {

void logToNode(const LogLine& line) {
  // The node is the parent's, and a forked copy has none of its threads: a
  // record handed to them would never go out, and the locks on the way
  // (the node's log lock, its pool's queue) may have been held at the fork
  // by a thread the copy does not have.
  if (platform::mayBeForkedCopy()) return;
  NodeHandleBase* node = nh();
  // A line the node was not up for when it was logged (held for the sink
  // until a lock of start-up was let go) is no record of the node's.
  if (node == nullptr || !node->ok() || lineLoggedWhileNodeDown()) return;
  auto record = std::make_shared<quor_msgs::Log>();
  record->header.seq = 0;
  record->header.stamp = Time::now();
  record->level = static_cast<int8_t>(static_cast<uint8_t>(line.level & 0xff));
  record->name = getNodeName();
  record->msg = line.text;
  record->file = line.file;
  record->function = line.function;
  record->line = static_cast<uint32_t>(line.line);
  record->pid = static_cast<uint64_t>(platform::processId());
  record->tid = static_cast<uint64_t>(platform::threadId());
  node->log(record);
}

}  // namespace detail
}  // namespace quor
