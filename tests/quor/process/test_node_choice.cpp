// The choice of node and the hooks start-up installs below it, which are in
// place from the moment the library loads, before any init.
#include "quor/process/node_choice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "quor/node/process_node.h"
#include "quor/runtime/log.h"
#include "quor/runtime/time.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_node.h"

namespace {

using testsupport::FakeNode;

TEST(NodeChoice, BeforeInitTheProcessNodeIsTheDdsNodeAndItIsDown) {
  EXPECT_EQ(quor::detail::getNodeType(), quor::NODE_DDS);
  ASSERT_NE(quor::nh(), nullptr);
  EXPECT_EQ(quor::nh(), quor::ddsNodeHandle());
  EXPECT_FALSE(quor::nh()->ok());
}

// A simulated sleep asks the process's node whether it is up, and a node
// that is down ends it at once; a line logged reaches the node's log.
TEST(NodeChoice, SimulatedSleepAndLoggingReachTheProcessNode) {
  auto r = testsupport::runInChild(
      [] {
        FakeNode node;
        node.markInited("hooks");
        std::atomic<int> asked{0};
        node.on_ok = [&asked] { ++asked; };
        node.down = true;
        quor::detail::setTestNodeHandle(&node);

        quor::Time::setType(quor::SIM_TIME);
        quor::Time::setTime(quor::Time(50, 0));
        const bool slept = quor::Duration(3600.0).sleep();
        if (!slept || asked.load() == 0) return 2;

        node.down = false;
        quor::mtrace(4, "src/app", 3, "main", false, "to the node");
        const auto records = node.records();
        quor::detail::setTestNodeHandle(nullptr);
        if (records.size() != 1 || records[0]->msg != "to the node") return 3;
        return 0;
      },
      std::chrono::seconds(20), {{"QUOR_LOG_LEVEL", "1"}});
  ASSERT_TRUE(r.exited && r.exit_code == 0) << testsupport::describe(r);
}

}  // namespace
