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

void agentLoop(NodeHandleBase* node, const std::string& agent_ip) {
  platform::setThreadName("quor_agent");
  // Every turn first asks whether exit has begun: an agent node's exit waits
  // for this thread, and from then on nothing here touches the node or the
  // link.
  auto* agent = dynamic_cast<NodeHandleAgent*>(node);
  const auto exiting = [agent] { return agent != nullptr && agent->exiting(); };
  while (!exiting() && node->ok()) {
    TransportBase* transport = node->getTransport();
    if (transport == nullptr || !transport->isConnected()) {
      // The node refuses once it is exiting, so this never reopens a link
      // that shutdown closed. A refused connection is retried after a
      // pause that exit cuts short, so an absent agent costs no CPU.
      if (!node->initNode(getNodeName(), agent_ip)) {
        const std::chrono::milliseconds pause(200);
        if (agent != nullptr) {
          agent->waitForExit(pause);
        } else {
          std::this_thread::sleep_for(pause);
        }
        continue;
      }
    }
    node->spin();
  }
}

}  // namespace

void startAgentLoop(const std::string& agent_ip) {
  NodeHandleBase* node = nh();
  auto* agent = dynamic_cast<NodeHandleAgent*>(node);
  if (agent == nullptr) {
    // A stand-in for the node (a test's) has no exit that joins the loop.
    std::thread(agentLoop, node, agent_ip).detach();
    return;
  }
  if (!agent->startLoop([agent, agent_ip] { agentLoop(agent, agent_ip); })) return;
  // A TCP link carries data only once the loop's first turn has announced
  // the node's endpoints. Start-up waits for that turn, so that what a
  // program sends right after start-up is not refused as unconnected.
  agent->waitForLink(kFirstTurnBound);
}

}  // namespace quor
