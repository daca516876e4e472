#pragma once
// The agent links an agent node can be given, made without naming their
// classes (or the socket library behind them) to the node.
#include <memory>

#include "quor/node/agent/transport.h"

namespace quor {

// A TCP link to the agent's port 11315 (node type 1).
std::unique_ptr<TransportBase> makeTcpTransport();
// A UDP link to the agent's port 11316 (node type 2).
std::unique_ptr<TransportBase> makeUdpTransport();

}  // namespace quor
