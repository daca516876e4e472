// What the process's node takes after shutdown: nothing. Start-up works once
// per process, so each kind of node gets a child of its own.
#include "quor/process/shutdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "quor/msgs/peripheral/peripheral_srv.h"
#include "quor/msgs/std_msgs/string.h"
#include "quor/node/agent/node_handle_agent.h"
#include "quor/node/process_node.h"
#include "quor/node/publisher.h"
#include "quor/node/service_client.h"
#include "quor/node/subscriber.h"
#include "quor/process/init.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_transport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::kUnset;

// A publisher, a subscriber or a service client registered after the node
// exited could never carry anything: each is refused, whatever the node.
TEST(Shutdown, TheNodeRefusesEveryEndpointAfterwards) {
  struct Kind {
    const char* name;
    quor::NodeType want;
    std::map<std::string, std::string> env;
  };
  const Kind kKinds[] = {
      {"dds", quor::NODE_DDS, {{"QUOR_AGENT_IP", kUnset}, {"QUOR_AGENT_UDP", kUnset}}},
      {"tcp agent", quor::NODE_AGENT_TCP, {{"QUOR_AGENT_IP", "127.0.0.1"}, {"QUOR_AGENT_UDP", kUnset}}},
      {"udp agent", quor::NODE_AGENT_UDP, {{"QUOR_AGENT_IP", "127.0.0.1"}, {"QUOR_AGENT_UDP", "1"}}},
  };
  struct Operation {
    const char* name;
    bool (*registers)(quor::NodeHandleBase* node);
  };
  const Operation kOperations[] = {
      {"advertise",
       [](quor::NodeHandleBase* node) {
         quor::Publisher publisher("/late_pub", quor::std_msgs::String());
         return node->advertise(publisher, false, 10);
       }},
      {"subscribe",
       [](quor::NodeHandleBase* node) {
         quor::Subscriber<quor::std_msgs::String, void> sub(
             "/late_sub", [](const std::shared_ptr<const quor::std_msgs::String>&) {});
         return node->subscribe<quor::std_msgs::String>(&sub, false, false, -1);
       }},
      {"service client",
       [](quor::NodeHandleBase* node) {
         quor::ServiceClient<quor::peripheral::PeripheralSrv> client("/late_srv");
         return node->serviceClient(&client);
       }},
  };
  for (const Kind& kind : kKinds) {
    for (const Operation& op : kOperations) {
      SCOPED_TRACE(testing::Message() << kind.name << ", " << op.name);
      auto r = testsupport::runInChild(
          [&kind, &op] {
            // The agent nodes talk to in-memory links: no agent is needed.
            quor::NodeHandleAgent::setTransportMaker(
                [](quor::NodeType) -> std::unique_ptr<quor::TransportBase> {
                  return std::make_unique<testsupport::FakeTransport>(100ms);
                });
            quor::init("late", {}, quor::NODE_DDS, "", false);
            CHILD_CHECK(quor::nh()->node_type() == kind.want, 2);
            CHILD_CHECK(quor::nh()->ok(), 3);
            quor::shutdown();
            CHILD_CHECK(!op.registers(quor::nh()), 4);
            return 0;
          },
          30s, kind.env);
      ASSERT_TRUE(r.exited) << testsupport::describe(r);
      EXPECT_EQ(r.exit_code, 0) << testsupport::describe(r);
    }
  }
}

}  // namespace
