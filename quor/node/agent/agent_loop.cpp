#include "quor/node/agent/agent_loop.h"

#include <thread>

#include "platform/process.h"
#include "quor/node/process_node.h"
#include "quor/runtime/caller_id.h"

namespace quor {

namespace {

void agentLoop(const std::string& agent_ip) {
  platform::setThreadName("quor_agent");
  for (;;) {
    NodeHandleBase* node = nh();
    if (!node->ok()) return;
    // TO BE WIRED with the agent transports: reconnect only while
    //   transport == nullptr || !transport->isConnected()
    // Until TransportBase exists, no transport counts as not connected.
    TransportBase* transport = node->getTransport();
    if (transport == nullptr) node->initNode(getNodeName(), agent_ip);
    node->spin();
  }
}

}  // namespace

void startAgentLoop(const std::string& agent_ip) { std::thread(agentLoop, agent_ip).detach(); }

}  // namespace quor
