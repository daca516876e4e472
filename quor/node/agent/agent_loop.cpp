#include "quor/node/agent/agent_loop.h"

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "quor/node/agent/node_handle_agent.h"
#include "quor/node/agent/transport.h"
#include "quor/node/process_node.h"
#include "quor/runtime/caller_id.h"

namespace quor {

namespace {

// Long enough for a loaded machine to schedule the new thread; reached only
// when the loop's first turn does not come.
constexpr std::chrono::milliseconds kFirstTurnBound{2000};

void agentLoop(const std::string& agent_ip) {
  platform::setThreadName("quor_agent");
  for (;;) {
    NodeHandleBase* node = nh();
    if (!node->ok()) return;
    TransportBase* transport = node->getTransport();
    if (transport == nullptr || !transport->isConnected()) {
      // The node refuses once it is exiting, so this never reopens a link
      // that shutdown closed. A refused connection is retried after a
      // pause, so an absent agent costs no CPU.
      if (!node->initNode(getNodeName(), agent_ip)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
    }
    node->spin();
  }
}

}  // namespace

void startAgentLoop(const std::string& agent_ip) {
  std::thread(agentLoop, agent_ip).detach();
  // A TCP link carries data only once the loop's first turn has announced
  // the node's endpoints. Start-up waits for that turn, so that what a
  // program sends right after start-up is not refused as unconnected.
  auto* node = dynamic_cast<NodeHandleAgent*>(nh());
  if (node != nullptr) node->waitForLink(kFirstTurnBound);
}

}  // namespace quor
