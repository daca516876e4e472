#pragma once
// The thread that keeps an agent node connected: while the node is up it
// (re)connects to the agent and serves it, and it ends once the node is down.
#include <string>

namespace quor {

// Starts the loop on a thread named "quor_agent", which an agent node's exit
// joins; `agent_ip` is the address every reconnection uses. When the node is
// connected, returns once the link carries data (or after a bound of 2 s).
void startAgentLoop(const std::string& agent_ip);

}  // namespace quor
