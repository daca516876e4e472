#pragma once
// The one node handle of the process, as the node layer and everything above
// it reach it. Which kind of node that is (DDS or agent) is start-up's
// decision: start-up installs its choice here, so this layer never names a
// concrete node.
#include "quor/node/node_handle_base.h"
#include "quor/runtime/export.h"

namespace quor {

// The process's node handle. Never null: until start-up has installed its
// choice, a node that never starts (ok() false).
QUOR_EXPORT NodeHandleBase* nh();

// How start-up picks the process's node; called on every nh() and must be
// cheap and never return null.
using NodeChoice = NodeHandleBase* (*)();
QUOR_EXPORT void setNodeChoice(NodeChoice choice);

namespace detail {

// Test seam: nh() returns `handle` while it is set; null restores the real
// node handle.
QUOR_EXPORT void setTestNodeHandle(NodeHandleBase* handle);

}  // namespace detail

}  // namespace quor
