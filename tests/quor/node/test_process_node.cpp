#include "quor/node/process_node.h"

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/fake_node.h"

namespace {

using testsupport::FakeNode;

FakeNode* g_chosen = nullptr;
quor::NodeHandleBase* chooseFake() { return g_chosen; }

// The choice is process-wide and start-up installs its own as the library
// loads: each arrangement runs in a child of its own.
TEST(ProcessNode, TestHandleWinsOverTheChoiceAndNoChoiceIsANodeThatNeverStarts) {
  auto r = testsupport::runInChild([] {
    quor::setNodeChoice(nullptr);
    quor::NodeHandleBase* fallback = quor::nh();
    if (fallback == nullptr || fallback->ok() || quor::nh() != fallback) return 2;

    g_chosen = new FakeNode();
    quor::setNodeChoice(chooseFake);
    if (quor::nh() != g_chosen) return 3;

    FakeNode test_node;
    quor::detail::setTestNodeHandle(&test_node);
    if (quor::nh() != &test_node) return 4;
    quor::detail::setTestNodeHandle(nullptr);
    if (quor::nh() != g_chosen) return 5;
    return 0;
  });
  ASSERT_TRUE(r.exited && r.exit_code == 0) << testsupport::describe(r);
}

}  // namespace
