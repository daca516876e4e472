#include "quor/process/log_record.h"

#include <memory>

#include "platform/process.h"
#include "quor/node/log_record_of.h"
#include "quor/node/process_node.h"
#include "quor/runtime/log.h"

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
  node->log(logRecordOf(line));
}

}  // namespace detail
}  // namespace quor
