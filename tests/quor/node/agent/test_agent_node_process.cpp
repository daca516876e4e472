#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/node/agent/node_handle_agent.h"
#include "quor/process/init.h"
#include "quor/process/shutdown.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_transport.h"
#include "tests/support/process_probe.h"

// The process's own agent node, brought up by start-up as an application
// does (QUOR_AGENT_IP set): its agent loop connects, serves the link and, once
// the process shuts down, returns promptly and never connects again. Start-up
// works once per process, so each case runs in a child.
namespace {

using namespace std::chrono_literals;
using testsupport::FakeTransport;

using testsupport::waitFor;

// An in-memory link whose reader, woken by a close, is slow to leave read,
// as a reader that a loaded machine schedules late; it counts the readers
// inside read.
class LateWakingLink : public FakeTransport {
 public:
  using FakeTransport::FakeTransport;
  int read(uint8_t* buf, int len) override {
    ++inside_;
    const int n = FakeTransport::read(buf, len);
    if (n < 0) std::this_thread::sleep_for(300ms);
    --inside_;
    return n;
  }
  int inside() const { return inside_.load(); }

 private:
  std::atomic<int> inside_{0};
};

// Installs in-memory links for the process's agent nodes and returns the
// TCP node's; the nodes own them and are never freed.
LateWakingLink* installLinks(bool accept) {
  static LateWakingLink* tcp = nullptr;
  quor::NodeHandleAgent::setTransportMaker([accept](quor::NodeType type) -> std::unique_ptr<quor::TransportBase> {
    auto link = std::make_unique<LateWakingLink>(100ms);
    link->acceptConnects(accept);
    if (type == quor::NODE_AGENT_TCP) tcp = link.get();
    return link;
  });
  quor::NodeHandleAgent::getInstance(quor::NODE_AGENT_TCP);
  return tcp;
}

struct Case {
  const char* name;
  // Whether the agent takes the connection.
  bool accept;
};

// Static objects may be destroyed right after shutdown returns: by then the
// loop has left the link and ended.
TEST(AgentNodeProcess, ShutdownEndsTheAgentLoopWithoutReconnecting) {
  const Case kCases[] = {{"connected", true}, {"connecting", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = testsupport::runInChild(
        [&c] {
          LateWakingLink* link = installLinks(c.accept);
          CHILD_CHECK(link != nullptr, 2);
          quor::init("looped", {}, quor::NODE_DDS, "", false);
          CHILD_CHECK(quor::nh() == quor::NodeHandleAgent::getInstance(quor::NODE_AGENT_TCP), 3);
          if (c.accept) {
            // The session frame and the list requests are out: the loop serves.
            CHILD_CHECK(link->waitForWritten(3 * 48, 10s), 4);
            CHILD_CHECK(waitFor([&] { return link->inside() == 1; }), 11);
          } else {
            CHILD_CHECK(waitFor([&] { return link->connects().size() >= 2; }), 5);
          }

          const auto begun = std::chrono::steady_clock::now();
          quor::shutdown();
          CHILD_CHECK(std::chrono::steady_clock::now() - begun < 8s, 6);
          CHILD_CHECK(!quor::nh()->ok(), 7);
          CHILD_CHECK(!link->isConnected(), 8);
          CHILD_CHECK(link->inside() == 0, 12);
          // A joined thread can still be listed for a moment while the
          // kernel ends it.
          CHILD_CHECK(waitFor([] { return testsupport::threadsNamed("quor_agent") == 0; }), 13);
          // The loop reconnects only through initNode, which refuses now
          // without touching the link.
          const size_t connects = link->connects().size();
          CHILD_CHECK(!quor::nh()->initNode("looped", "127.0.0.1"), 9);
          CHILD_CHECK(link->connects().size() == connects, 10);
          return 0;
        },
        30s, {{"QUOR_AGENT_IP", "127.0.0.1"}});
    ASSERT_TRUE(r.exited) << testsupport::describe(r);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

}  // namespace
