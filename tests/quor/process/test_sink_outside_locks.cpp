// The log sink is user code: the library hands it no line while it holds a
// lock of its own. A sink that, when it gets a line, does what takes the
// lock the library held when it logged that line (ends the node that is
// starting, starts the process again, sends on the link whose send logged,
// calls the service whose call logged) finishes. Each case runs in a child,
// which a sink stuck on such a lock would keep running for good.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quor/msgs/peripheral/peripheral_srv.h"
#include "quor/node/agent/node_handle_agent.h"
#include "quor/node/service_client.h"
#include "quor/process/init.h"
#include "quor/process/shutdown.h"
#include "quor/runtime/log.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_node.h"
#include "tests/support/fake_transport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::kUnset;

// What the sink of a case does when it first gets a line holding
// `g_acted_on`; set by the child before it installs the sink.
const char* g_acted_on = nullptr;
std::function<void()> g_action;
std::atomic<bool> g_acted{false};

void actingSink(const quor::LogLine& line) {
  if (g_acted_on == nullptr || std::string(line.text).find(g_acted_on) == std::string::npos) return;
  if (g_acted.exchange(true)) return;
  g_action();
}

void actOn(const char* text, std::function<void()> action) {
  g_acted_on = text;
  g_action = std::move(action);
  quor::setLogSink(actingSink);
}

// The DDS node's start-up logs a refused setting under its lifecycle lock;
// the node's exit takes that lock.
int ddsStartUpEndsTheNode() {
  actOn("QUOR_SEND_BUFFER: must be greater than zero!", [] { quor::shutdown(); });
  quor::init("sink_start", {}, quor::NODE_DDS, "", false);
  CHILD_CHECK(g_acted.load(), 2);
  CHILD_CHECK(quor::isShutdown(), 3);
  return 0;
}

// Start-up logs under init's lock; init takes it.
int startUpStartsAgain() {
  static auto* node = new testsupport::FakeNode();
  quor::detail::setTestNodeHandle(node);
  actOn("BUILDTIME", [] { quor::init("sink_again", {}, quor::NODE_DDS, "", false); });
  quor::init("sink_init", {}, quor::NODE_DDS, "", false);
  CHILD_CHECK(g_acted.load(), 2);
  CHILD_CHECK(node->init_calls.load() == 1, 3);
  return 0;
}

// A start-up that fails logs why and ends the process; init takes its lock.
// The sink gets the line before the end, and ends the child itself.
int failedStartUpStartsAgain() {
  static auto* node = new testsupport::FakeNode();
  quor::detail::setTestNodeHandle(node);
  actOn("Invalid QUOR_WALL_TIME", [] {
    quor::init("sink_again", {}, quor::NODE_DDS, "", false);
    std::_Exit(node->init_calls.load() == 0 ? 0 : 3);
  });
  quor::init("sink_failed", {}, quor::NODE_DDS, "", false);
  return 2;
}

// The agent link's send logs a frame too large under its send lock; a send
// takes it.
int agentSendSendsAgain() {
  quor::NodeHandleAgent::setTransportMaker([](quor::NodeType) -> std::unique_ptr<quor::TransportBase> {
    return std::make_unique<testsupport::FakeTransport>(100ms);
  });
  static std::vector<unsigned char> too_big(8388672);
  actOn("Output overflow", [] {
    quor::nh()->publish(12346, too_big.data(), static_cast<int>(too_big.size()), "");
  });
  quor::init("sink_send", {}, quor::NODE_DDS, "", false);
  CHILD_CHECK(quor::nh()->publish(12345, too_big.data(), static_cast<int>(too_big.size()), "") == -1, 2);
  CHILD_CHECK(g_acted.load(), 3);
  return 0;
}

// A service call logs its timeout under the call's locks; a call of the
// same client takes them.
int serviceCallCallsAgain() {
  using Client = quor::ServiceClient<quor::peripheral::PeripheralSrv>;
  static auto* node = new testsupport::FakeNode(quor::NODE_AGENT_UDP);
  node->agent_result = 10;  // every request goes out; none is answered
  node->markInited("sink_call");
  quor::detail::setTestNodeHandle(node);
  static auto* client = new Client("/srv/sink_call");
  CHILD_CHECK(client->serviceClient(node), 2);
  actOn("call timeout", [] {
    quor::peripheral::PeripheralSrvRequest request;
    quor::peripheral::PeripheralSrvResponse response;
    client->call(request, response, 0.05);
  });
  quor::peripheral::PeripheralSrvRequest request;
  quor::peripheral::PeripheralSrvResponse response;
  CHILD_CHECK(!client->call(request, response, 0.05), 3);
  CHILD_CHECK(g_acted.load(), 4);
  return 0;
}

struct Case {
  const char* name;
  std::function<int()> body;
  std::map<std::string, std::string> env;
};

TEST(SinkOutsideLocks, ASinkThatTakesTheLockTheLibraryHeldWhenItLoggedFinishes) {
  const Case kCases[] = {
      {"DDS node start-up, lifecycle lock", ddsStartUpEndsTheNode, {{"QUOR_SEND_BUFFER", "0"}}},
      {"start-up, init's lock", startUpStartsAgain, {}},
      {"start-up that fails, init's lock", failedStartUpStartsAgain, {{"QUOR_WALL_TIME", "abc"}}},
      {"agent link send, send lock", agentSendSendsAgain, {{"QUOR_AGENT_IP", "127.0.0.1"}}},
      {"service call, call lock", serviceCallCallsAgain, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = {{"QUOR_LOG_LEVEL", kUnset}, {"QUOR_LOG_SCREEN", kUnset},
                                              {"QUOR_SIM_TIME", kUnset},  {"QUOR_WALL_TIME", kUnset},
                                              {"QUOR_AGENT_IP", kUnset},  {"QUOR_AGENT_UDP", kUnset}};
    for (const auto& kv : c.env) env[kv.first] = kv.second;

    const auto r = testsupport::runInChild(c.body, 60s, env);

    EXPECT_FALSE(r.timed_out) << "the sink waited for a lock of the library";
    EXPECT_TRUE(r.exited && r.exit_code == 0) << testsupport::describe(r);
  }
}

// After a failed start-up, exit() runs the program's exit handlers; the
// lines they log reach the sink like any other, after start-up's own.
void writingSink(const quor::LogLine& line) {
  const std::string out = std::string("sink: ") + line.text + "\n";
  if (::write(STDOUT_FILENO, out.data(), out.size()) < 0) return;
}

void logAtExit() { quor::mtrace(4, "src/app", 1, "atexit", false, "from an exit handler"); }

TEST(SinkOutsideLocks, AfterAFailedStartUpTheLinesOfExitHandlersReachTheSink) {
  std::map<std::string, std::string> env = {{"QUOR_LOG_LEVEL", kUnset}, {"QUOR_LOG_SCREEN", kUnset},
                                            {"QUOR_SIM_TIME", kUnset},  {"QUOR_WALL_TIME", "abc"},
                                            {"QUOR_AGENT_IP", kUnset},  {"QUOR_AGENT_UDP", kUnset}};

  const auto r = testsupport::runInChild(
      [] {
        static auto* node = new testsupport::FakeNode();
        quor::detail::setTestNodeHandle(node);
        quor::setLogSink(writingSink);
        std::atexit(logAtExit);
        quor::init("sink_failed_exit", {}, quor::NODE_DDS, "", false);
        return 2;
      },
      60s, env);

  ASSERT_FALSE(r.timed_out) << testsupport::describe(r);
  EXPECT_TRUE(r.exited && r.exit_code == 1) << testsupport::describe(r);
  const size_t failure = r.out.find("sink: Invalid QUOR_WALL_TIME: \"abc\"\n");
  const size_t at_exit = r.out.find("sink: from an exit handler\n");
  EXPECT_NE(failure, std::string::npos) << r.out;
  EXPECT_NE(at_exit, std::string::npos) << "the exit handler's line did not reach the sink\n" << r.out;
  EXPECT_LT(failure, at_exit) << r.out;
}

}  // namespace
