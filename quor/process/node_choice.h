#pragma once
// Which node serves the process: the one layer that knows every node type
// makes the choice and installs it, with the hooks the layers below need to
// reach the node (the log sink, the "node is up" probe), as the library
// loads, so they are in place before any code of a user runs.
#include "quor/node/node_handle_base.h"

namespace quor {
namespace detail {

// Fixes the node kind for the rest of the process; start-up calls it once.
void setNodeType(NodeType type);

// The node kind start-up chose (0 before init).
NodeType getNodeType();

}  // namespace detail
}  // namespace quor
