// Stand-in for the agent node until it exists: for either agent type a plain
// node handle that never starts (ok() is false), so the agent loop of
// start-up ends at once. Removed when the real agent node lands.
#include "quor/node/node_handle_base.h"

namespace quor {

NodeHandleBase* agentNodeHandle(NodeType) {
  // Never destroyed: detached threads may still reach it during exit.
  static NodeHandleBase* const handle = new NodeHandleBase();
  return handle;
}

}  // namespace quor
