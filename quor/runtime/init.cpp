#include "quor/runtime/init.h"

#include <atomic>

namespace quor {

namespace {

std::atomic<NodeHandleBase*> g_test_handle{nullptr};
std::atomic<int> g_node_type{NODE_DDS};
std::atomic<bool> g_inited{false};
std::atomic<bool> g_shutdown{false};

// Until the agent node exists, node types 1 and 2 get a plain node handle
// whose ok() is false, so the agent loop ends at once.
NodeHandleBase* agentNodeHandle() {
  static NodeHandleBase* const handle = new NodeHandleBase();
  return handle;
}

}  // namespace

NodeHandleBase* nh() {
  NodeHandleBase* test = g_test_handle.load();
  if (test != nullptr) return test;
  const int type = g_node_type.load();
  if (type == NODE_AGENT_TCP || type == NODE_AGENT_UDP) return agentNodeHandle();
  return ddsNodeHandle();
}

void init(std::string, const std::function<void()>&, NodeType, const std::string&, bool) {}

void spin() {}

void shutdown() {}

bool isInited() { return g_inited.load(); }

bool isShutdown() { return g_shutdown.load(); }

void checkTopicMatch(const quor_msgs::TopicInfo&, const quor_msgs::TopicInfo&) {}

void onTopicStatistics(const std::shared_ptr<const quor_msgs::TopicStatistics>&) {}

namespace detail {

void setTestNodeHandle(NodeHandleBase* handle) { g_test_handle.store(handle); }

}  // namespace detail

}  // namespace quor
