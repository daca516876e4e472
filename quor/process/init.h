#pragma once
// Turning a process into a node of the middleware.
//
// init runs once per process (later calls change nothing, not even the
// name). A program that starts the middleware also spins and shuts it down,
// and reaches its node through nh(): this header brings those along.
#include <functional>
#include <string>

#include "quor/node/node_handle_base.h"
#include "quor/node/process_node.h"
#include "quor/process/shutdown.h"
#include "quor/runtime/export.h"

namespace quor {

// Reads the environment (QUOR_WALL_TIME, QUOR_SIM_TIME, QUOR_AGENT_IP,
// QUOR_AGENT_UDP, QUOR_DOMAIN_ID, __QUOR_NODE_NAME__), starts the node of the
// chosen kind, the callback-queue thread and, when asked, the signal
// handling. An invalid setting or a DDS node that cannot start ends the
// process with exit status 1 after one line on standard error saying why.
// After a shutdown, also one that came before any init, it does nothing.
QUOR_EXPORT void init(std::string node_name, const std::function<void()>& on_signal = {},
          NodeType type = NODE_DDS, const std::string& agent_ip = std::string(),
          bool install_signal_handler = true);

// True once init has completed.
QUOR_EXPORT bool isInited();

}  // namespace quor
