#include "quor/node/process_node.h"

#include <atomic>

namespace quor {

namespace {

// Constant-initialised, so a choice installed while the library loads is
// never overwritten by a later initialiser.
std::atomic<NodeChoice> g_choice{nullptr};
std::atomic<NodeHandleBase*> g_test_handle{nullptr};

NodeHandleBase* neverStarted() {
  // Never destroyed: detached threads may still reach it during exit.
  static NodeHandleBase* const handle = new NodeHandleBase();
  return handle;
}

}  // namespace

NodeHandleBase* nh() {
  NodeHandleBase* test = g_test_handle.load();
  if (test != nullptr) return test;
  const NodeChoice choice = g_choice.load();
  return choice != nullptr ? choice() : neverStarted();
}

void setNodeChoice(NodeChoice choice) { g_choice.store(choice); }

namespace detail {

void setTestNodeHandle(NodeHandleBase* handle) { g_test_handle.store(handle); }

}  // namespace detail

}  // namespace quor
