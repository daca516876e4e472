#pragma once
// Turning a process into a node of the middleware and taking it down again.
//
// init runs once per process (later calls change nothing, not even the
// name); spin blocks until shutdown; shutdown ends the middleware once for
// the rest of the process. nh() gives every part of the system the process's
// node handle and never returns null.
#include <functional>
#include <memory>
#include <string>

#include "quor/node/node_handle_base.h"

namespace quor {

namespace tf {
class CallbackQueue;
}  // namespace tf

namespace quor_msgs {
class TopicInfo;
class TopicStatistics;
}  // namespace quor_msgs

// Reads the environment (QUOR_WALL_TIME, QUOR_SIM_TIME, QUOR_AGENT_IP,
// QUOR_AGENT_UDP, QUOR_DOMAIN_ID, __QUOR_NODE_NAME__), starts the node of the
// chosen kind, the callback-queue thread and, when asked, the signal
// handling. An invalid setting or a DDS node that cannot start ends the
// process with exit status 1 after one line on standard error saying why.
// After a shutdown, also one that came before any init, it does nothing.
void init(std::string node_name, const std::function<void()>& on_signal = {},
          NodeType type = NODE_DDS, const std::string& agent_ip = std::string(),
          bool install_signal_handler = true);

// The process's node handle: the agent node for node types 1 and 2, else the
// DDS node. Never null.
NodeHandleBase* nh();

// Returns once shutdown has run (at once when it already has). The shutdown
// that exit() runs does not release it: the exiting thread ends the process.
void spin();

// Disables the global callback queue and tells the node to exit, once;
// every call wakes spin.
void shutdown();

// Runs `hook` once the first shutdown has told the node to exit, on the
// thread that shut down; at once when that has already happened. Threads of
// higher layers that sleep until they have work register one, so they wake
// to see the node gone instead of polling for it.
void addShutdownHook(std::function<void()> hook);

// True once init has completed.
bool isInited();

// True once shutdown has run.
bool isShutdown();

// The process-wide callback queue that init creates and its thread drains;
// null before init.
std::shared_ptr<tf::CallbackQueue> getGlobalCallbackQueue();

// Warns when a publisher entry and a subscriber entry of the same topic
// disagree on type or MD5 ("/tf" and "/tf_static" are exempt).
void checkTopicMatch(const quor_msgs::TopicInfo& sub, const quor_msgs::TopicInfo& pub);

// Checks a node's statistics received on "/quorstatistics" against the local
// subscribers, then the local publishers against them.
void onTopicStatistics(const std::shared_ptr<const quor_msgs::TopicStatistics>& received);

namespace detail {

// Test seam: nh() returns `handle` while it is set; null restores the real
// node handle.
void setTestNodeHandle(NodeHandleBase* handle);

// The node kind start-up chose (0 before init).
NodeType getNodeType();

}  // namespace detail

}  // namespace quor
