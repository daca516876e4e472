/*
 * Holds the node kind that start-up chooses. While this file's statics initialize, it installs
 * hooks that map nh() to the handle of that kind, report whether that handle is up and send log
 * lines to it.
 */
#include "quor/process/node_choice.h"

#include <atomic>

#include "quor/node/process_node.h"
#include "quor/process/log_record.h"
#include "quor/runtime/time.h"

namespace quor {
namespace detail {

namespace {

std::atomic<int> g_node_type{NODE_DDS};

NodeHandleBase* chosenNode() {
  const int type = g_node_type.load();
  // Any other stored kind, including the initial NODE_DDS value, selects the DDS handle.
  if (type == NODE_AGENT_TCP || type == NODE_AGENT_UDP) return agentNodeHandle(static_cast<NodeType>(type));
  return ddsNodeHandle();
}

bool nodeIsUp() {
  NodeHandleBase* node = nh();
  return node != nullptr && node->ok();
}

bool installHooks() {
  setNodeChoice(chosenNode);
  setNodeUpProbe(nodeIsUp);
  setLogSink(logToNode);
  return true;
}

[[maybe_unused]] const bool g_hooks_installed = installHooks();

}  // namespace

void setNodeType(NodeType type) { g_node_type.store(type); }

NodeType getNodeType() { return static_cast<NodeType>(g_node_type.load()); }

}  // namespace detail
}  // namespace quor
