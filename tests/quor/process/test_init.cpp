/*
 * Tests process start-up, shutdown and topic-match warnings. Most cases run in a child process
 * through runInChild, with an environment built by cleanEnv and a FakeNode installed by
 * setTestNodeHandle before quor::init. The parent then checks the child's status, stdout and
 * stderr. initAndReport prints the time type, domain, node name, node type and address start-up
 * chose, so the environment cases can match substrings of one line. The TopicMatch cases run in
 * the test process itself and capture the warnings printed to stdout. The last two tests use the
 * real DDS node with a random domain id instead of a fake.
 */
#include "quor/process/init.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/msgs/quor_msgs/topic_statistics.h"
#include "quor/node/topic_match.h"
#include "quor/process/node_choice.h"
#include "quor/runtime/callback_queue.h"
#include "quor/runtime/caller_id.h"
#include "quor/runtime/log.h"
#include "quor/runtime/thread_pool.h"
#include "quor/runtime/time.h"
#include "tests/support/fake_node.h"
#include "tests/support/child_process.h"
#include "tests/support/process_probe.h"

namespace {

using testsupport::FakeNode;
using testsupport::kUnset;
using testsupport::runInChild;

// Each child gets this long; a child that runs past it shows up as r.timed_out rather than as an
// exit.
constexpr auto kChildTimeout = std::chrono::seconds(30);

// Every start-up variable unset, so only what a case names counts.
std::map<std::string, std::string> cleanEnv(std::map<std::string, std::string> extra = {}) {
  // Every variable starts as kUnset, and the loop below lets a case override any of them. So a
  // case that maps a variable to "" gets an empty but present value. That is how "wall empty"
  // fails while "nothing set" succeeds.
  std::map<std::string, std::string> env = {
      {"QUOR_WALL_TIME", kUnset}, {"QUOR_SIM_TIME", kUnset},      {"QUOR_AGENT_IP", kUnset},
      {"QUOR_AGENT_UDP", kUnset}, {"__QUOR_NODE_NAME__", kUnset}, {"QUOR_LOG_LEVEL", kUnset},
      {"QUOR_LOG_SCREEN", kUnset}, {"QUOR_DOMAIN_ID", kUnset}};
  for (auto& kv : extra) env[kv.first] = kv.second;
  return env;
}

// A child that starts with a fake node and reports what start-up chose.
int initAndReport() {
  // Allocated once and never freed, because the agent loop and other node threads may still touch
  // it while the child exits.
  static FakeNode* node = new FakeNode();
  quor::detail::setTestNodeHandle(node);
  quor::init("child", {}, quor::NODE_DDS, "10.1.2.3", false);
  std::string ip;
  {
    // The agent loop may call initNode again meanwhile.
    std::lock_guard<std::mutex> lock(node->mutex);
    // last_ip is copied under the node's own mutex because the agent loop may overwrite it
    // concurrently.
    ip = node->last_ip;
  }
  // The enums are printed as ints. In the cases, QUOR_WALL_TIME=1 yields "TYPE=2 ",
  // QUOR_SIM_TIME=1 yields "TYPE=1 ", and neither yields "TYPE=0 ". The trailing space in the
  // wanted text stops "TYPE=1" from matching, say, "TYPE=10".
  std::printf("TYPE=%d DOMAIN=[%s] NAME=[%s] NODETYPE=%d IP=[%s]\n", static_cast<int>(quor::Time::getType()),
              quor::getDomainID().c_str(), quor::getNodeName().c_str(),
              static_cast<int>(quor::detail::getNodeType()), ip.c_str());
  std::fflush(stdout);
  return 0;
}

// One environment case: exit_code is the status the child must end with. A status of 1 means
// start-up rejected a setting and wrote want to stderr.
struct EnvCase {
  const char* label;
  std::map<std::string, std::string> env;
  int exit_code;
  std::string want;  // in stdout on success, in stderr on failure
};

TEST(Init, EnvironmentValues) {
  const std::string wall_err = "Invalid QUOR_WALL_TIME: ";
  // The cases pin down parsing. For the wall time, "1abc" and "  1" count as 1 (TYPE=2). "2", "0"
  // and "-1" are valid but only 1 switches the type. Empty, letters and values outside int end
  // with status 1. Sim time beats wall time. The domain id is lower-cased and must be exactly six
  // colon-separated hex pairs, so a trailing newline is rejected. A non-empty agent IP selects
  // node type 1 and skips the domain check. QUOR_AGENT_UDP selects type 2 only for "1".
  const EnvCase kCases[] = {
      {"nothing set", {}, 0, "TYPE=0 DOMAIN=[]"},
      {"wall 1", {{"QUOR_WALL_TIME", "1"}}, 0, "TYPE=2 "},
      {"wall 1 then letters", {{"QUOR_WALL_TIME", "1abc"}}, 0, "TYPE=2 "},
      {"wall blanks then 1", {{"QUOR_WALL_TIME", "  1"}}, 0, "TYPE=2 "},
      {"wall 2", {{"QUOR_WALL_TIME", "2"}}, 0, "TYPE=0 "},
      {"wall 0", {{"QUOR_WALL_TIME", "0"}}, 0, "TYPE=0 "},
      {"wall negative", {{"QUOR_WALL_TIME", "-1"}}, 0, "TYPE=0 "},
      {"wall empty", {{"QUOR_WALL_TIME", ""}}, 1, "Invalid QUOR_WALL_TIME: \"\""},
      {"wall letters", {{"QUOR_WALL_TIME", "abc"}}, 1, "Invalid QUOR_WALL_TIME: \"abc\""},
      {"wall beyond int", {{"QUOR_WALL_TIME", "99999999999"}}, 1, "Invalid QUOR_WALL_TIME: \"99999999999\""},
      {"wall below int", {{"QUOR_WALL_TIME", "-99999999999"}}, 1, "Invalid QUOR_WALL_TIME: \"-99999999999\""},
      {"sim 1", {{"QUOR_SIM_TIME", "1"}}, 0, "TYPE=1 "},
      {"sim letters", {{"QUOR_SIM_TIME", "x1"}}, 1, "Invalid QUOR_SIM_TIME: \"x1\""},
      {"sim empty", {{"QUOR_SIM_TIME", ""}}, 1, "Invalid QUOR_SIM_TIME: \"\""},
      {"both 1: sim wins", {{"QUOR_WALL_TIME", "1"}, {"QUOR_SIM_TIME", "1"}}, 0, "TYPE=1 "},
      {"domain mixed case", {{"QUOR_DOMAIN_ID", "AA:bb:0C:dD:EE:ff"}}, 0, "DOMAIN=[aa:bb:0c:dd:ee:ff]"},
      {"domain empty", {{"QUOR_DOMAIN_ID", ""}}, 0, "DOMAIN=[]"},
      {"domain dashes", {{"QUOR_DOMAIN_ID", "aa-bb-cc-dd-ee-ff"}}, 1,
       "Invalid Invalid QUOR_DOMAIN_ID: \"aa-bb-cc-dd-ee-ff\""},
      {"domain five groups", {{"QUOR_DOMAIN_ID", "aa:bb:cc:dd:ee"}}, 1, "Invalid Invalid QUOR_DOMAIN_ID"},
      {"domain seven groups", {{"QUOR_DOMAIN_ID", "aa:bb:cc:dd:ee:ff:00"}}, 1, "Invalid Invalid QUOR_DOMAIN_ID"},
      {"domain not hex", {{"QUOR_DOMAIN_ID", "gg:bb:cc:dd:ee:ff"}}, 1, "Invalid Invalid QUOR_DOMAIN_ID"},
      {"domain trailing newline", {{"QUOR_DOMAIN_ID", "aa:bb:cc:dd:ee:ff\n"}}, 1, "Invalid Invalid QUOR_DOMAIN_ID"},
      {"agent ip", {{"QUOR_AGENT_IP", "192.168.1.9"}}, 0, "NODETYPE=1 IP=[192.168.1.9]"},
      {"agent ip skips domain check", {{"QUOR_AGENT_IP", "192.168.1.9"}, {"QUOR_DOMAIN_ID", "bad"}}, 0,
       "NODETYPE=1 "},
      {"agent ip empty", {{"QUOR_AGENT_IP", ""}}, 0, "NODETYPE=0 "},
      {"agent udp without ip uses init's address", {{"QUOR_AGENT_UDP", "1"}}, 0, "NODETYPE=2 IP=[10.1.2.3]"},
      {"agent udp with ip", {{"QUOR_AGENT_UDP", "1"}, {"QUOR_AGENT_IP", "1.2.3.4"}}, 0,
       "NODETYPE=2 IP=[1.2.3.4]"},
      {"agent udp 2 leaves dds", {{"QUOR_AGENT_UDP", "2"}}, 0, "NODETYPE=0 "},
      {"agent udp letters leaves dds", {{"QUOR_AGENT_UDP", "yes"}}, 0, "NODETYPE=0 "},
  };
  // Each case gets a fresh child because init's once-only state cannot be reset inside one
  // process.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);

    auto r = runInChild(initAndReport, kChildTimeout, cleanEnv(c.env));

    // ASSERT inside the loop ends the whole test on a crash or timeout, so later cases are not run
    // after such a failure.
    ASSERT_TRUE(r.exited) << "signal " << r.signal << " timed out " << r.timed_out;
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    // As the want field says, success text is searched in stdout and rejection text in stderr.
    if (c.exit_code == 0) {
      EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    }
  }
}

// With logging switched off before start-up, the fatal setting message must still reach stderr.
// Nothing else may appear there: the comparison is for equality, including the newline.
TEST(Init, FatalSettingIsReportedOnStderrWhenLoggingIsOff) {
  auto r = runInChild(
      [] {
        // Level 0 is the value that silences even the highest level in the log-record tests.
        quor::set_quor_log_level(0);  // what the SDK does before start-up
        return initAndReport();
      },
      kChildTimeout, cleanEnv({{"QUOR_SIM_TIME", "nope"}}));

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Invalid QUOR_SIM_TIME: \"nope\"\n");
}

// fail_init makes the fake's start fail. For a DDS node this must end the child with status 1 and
// "initNode failed!" on stderr, so the return 0 below is never expected to run.
TEST(Init, FailedDdsNodeStartEndsWithStatusOne) {
  auto r = runInChild(
      [] {
        auto* node = new FakeNode();
        node->fail_init = true;
        quor::detail::setTestNodeHandle(node);
        quor::init("child", {}, quor::NODE_DDS, "", false);
        return 0;
      },
      kChildTimeout, cleanEnv());

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("initNode failed!"), std::string::npos);
}

// The same start failure on an agent TCP node is not fatal. The child returns 0 only if isInited()
// still reports true afterwards.
TEST(Init, FailedAgentNodeStartIsNotFatal) {
  auto r = runInChild(
      [] {
        auto* node = new FakeNode();
        node->fail_init = true;
        quor::detail::setTestNodeHandle(node);
        quor::init("child", {}, quor::NODE_AGENT_TCP, "127.0.0.1", false);
        return quor::isInited() ? 0 : 5;
      },
      kChildTimeout, cleanEnv());

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// With both time variables set to 1, the logged settings show sim time 1 and wall time 0, matching
// the "both 1: sim wins" case. BUILDTIME must be 14 digits and VERSION three dot-separated
// numbers.
TEST(Init, LogsBuildAndTimeSettings) {
  auto r = runInChild(initAndReport, kChildTimeout,
                      cleanEnv({{"QUOR_WALL_TIME", "1"}, {"QUOR_SIM_TIME", "1"}, {"QUOR_DOMAIN_ID", "01:02:03:04:05:06"}}));

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("BUILDTIME: \"[0-9]{14}\""))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("VERSION: \"[0-9]+\\.[0-9]+\\.[0-9]+\""))) << r.out;
  EXPECT_NE(r.out.find("QUOR_DOMAIN_ID: \"01:02:03:04:05:06\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("QUOR_SIM_TIME: 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("QUOR_WALL_TIME: 0"), std::string::npos) << r.out;
}

TEST(Init, NodeNameRules) {
  struct Case {
    const char* label;
    // In cleanEnv, kUnset removes the variable, while "" sets it empty. The third case relies on
    // that difference.
    const char* env_name;  // kUnset for none
    const char* want;
  };
  const Case kCases[] = {
      {"argument", kUnset, "NAME=[child]"},
      {"environment replaces", "fromenv", "NAME=[fromenv]"},
      {"empty environment keeps argument", "", "NAME=[child]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);

    auto r = runInChild(initAndReport, kChildTimeout, cleanEnv({{"__QUOR_NODE_NAME__", c.env_name}}));

    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
  }
}

// The second call's name, node type and address are all ignored. Return codes 2 to 4 tell which of
// the three checks failed.
TEST(Init, SecondInitKeepsFirstNameAndNode) {
  auto r = runInChild(
      [] {
        auto* node = new FakeNode();
        quor::detail::setTestNodeHandle(node);
        quor::init("first", {}, quor::NODE_DDS, "", false);
        quor::init("second", {}, quor::NODE_AGENT_UDP, "1.1.1.1", false);
        if (quor::getNodeName() != "first") return 2;
        if (quor::detail::getNodeType() != quor::NODE_DDS) return 3;
        if (node->init_calls.load() != 1) return 4;
        return 0;
      },
      kChildTimeout, cleanEnv());

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Four threads race on init with different names. Exactly one start of the node (init_calls == 1)
// is accepted.
TEST(Init, ConcurrentInitsStartTheNodeOnce) {
  auto r = runInChild(
      [] {
        auto* node = new FakeNode();
        quor::detail::setTestNodeHandle(node);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
          threads.emplace_back([i] { quor::init("n" + std::to_string(i), {}, quor::NODE_DDS, "", false); });
        }
        for (auto& t : threads) t.join();
        return node->init_calls.load() == 1 && quor::isInited() ? 0 : 2;
      },
      kChildTimeout, cleanEnv());

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// The fake is built as an agent TCP node. More than 10 spin calls show the agent loop is running
// before shutdown is asked for.
TEST(Init, AgentLoopRunsWhileTheNodeIsUp) {
  auto r = runInChild(
      [] {
        auto* node = new FakeNode(quor::NODE_AGENT_TCP);
        quor::detail::setTestNodeHandle(node);
        quor::init("agentchild", {}, quor::NODE_AGENT_TCP, "127.0.0.1", false);
        if (!testsupport::waitFor([&] { return node->spin_calls.load() > 10; })) return 2;
        quor::shutdown();
        // exit makes ok() false: the loop ends and stops calling spin.
        int before = node->spin_calls.load();
        // Each poll compares the count with the previous poll's count and then sleeps 20 ms. So it
        // is true only once a whole interval passes without a spin call.
        bool settled = testsupport::waitFor([&] {
          int now = node->spin_calls.load();
          bool same = now == before;
          before = now;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return same;
        });
        return settled ? 0 : 3;
      },
      kChildTimeout, cleanEnv());

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// At least one statistics call is expected within waitFor's default bound, right after start-up,
// rather than after some publication period.
TEST(Init, CallbackQueueThreadPublishesStatisticsAtOnce) {
  auto r = runInChild(
      [] {
        auto* node = new FakeNode();
        quor::detail::setTestNodeHandle(node);
        quor::init("stats", {}, quor::NODE_DDS, "", false);
        return testsupport::waitFor([&] { return node->statistics_calls.load() >= 1; }) ? 0 : 2;
      },
      kChildTimeout, cleanEnv());

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
}

// No fake handle is installed here. The node comes from QUOR_AGENT_IP overriding the NODE_DDS
// argument: 2 means no handle or the DDS one, 3 means some other handle.
TEST(Init, AgentSettingSelectsTheAgentNode) {
  auto r = runInChild(
      [] {
        quor::init("agentpick", {}, quor::NODE_DDS, "", false);
        quor::NodeHandleBase* node = quor::nh();
        if (node == nullptr || node == quor::ddsNodeHandle()) return 2;
        return node == quor::agentNodeHandle(quor::NODE_AGENT_TCP) ? 0 : 3;
      },
      kChildTimeout, cleanEnv({{"QUOR_AGENT_IP", "127.0.0.1"}}));

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Topic names have the form name|type|md5, and rfind(..., 0) == 0 is a prefix test. So any md5
// after the statistics type is accepted.
TEST(Init, SubscribesTheStatisticsTopic) {
  auto r = runInChild(
      [] {
        auto* node = new FakeNode();
        quor::detail::setTestNodeHandle(node);
        quor::init("stats", {}, quor::NODE_DDS, "", false);
        const auto record = node->getTopicStatisticsCopy();
        for (const auto& sub : record->subscribers) {
          if (sub.topic_name.rfind("/quorstatistics|quor_msgs/TopicStatistics|", 0) == 0) return 0;
        }
        return 2;
      },
      kChildTimeout, cleanEnv());

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
}

// After init the global queue must exist and be enabled. A callback added to it must run on its
// own. Shutdown must then disable the queue (4 otherwise).
TEST(Init, CallbackQueueThreadRunsQueuedCallbacks) {
  auto r = runInChild(
      [] {
        quor::detail::setTestNodeHandle(new FakeNode());
        quor::init("queue", {}, quor::NODE_DDS, "", false);
        auto queue = quor::getGlobalCallbackQueue();
        if (!queue || !queue->isEnabled()) return 2;
        // Minimal callback whose only effect is the atomic flag the child polls.
        struct Flag : quor::tf::CallbackInterface {
          std::atomic<bool> ran{false};
          int call() override {
            ran = true;
            return 0;
          }
        };
        auto cb = std::make_shared<Flag>();
        queue->addCallback(cb, 1);
        if (!testsupport::waitFor([&] { return cb->ran.load(); })) return 3;
        quor::shutdown();
        return queue->isEnabled() ? 4 : 0;
      },
      kChildTimeout, cleanEnv());

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
}

// Runs in the test process, where no test calls init, so the queue must still be absent.
TEST(Init, NoQueueBeforeInit) { EXPECT_EQ(quor::getGlobalCallbackQueue(), nullptr); }

// Main blocks in spin while another thread calls shutdown after 50 ms. If spin never returned, the
// child would be killed at the timeout, which the ASSERT message reports.
TEST(Shutdown, SpinReturnsAfterShutdownFromAnotherThread) {
  auto r = runInChild(
      [] {
        auto* node = new FakeNode();
        quor::detail::setTestNodeHandle(node);
        quor::init("spinner", {}, quor::NODE_DDS, "", false);
        std::thread stopper([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          quor::shutdown();
        });
        quor::spin();
        stopper.join();
        return quor::isShutdown() ? 0 : 2;
      },
      kChildTimeout, cleanEnv());

  ASSERT_TRUE(r.exited) << "timed out " << r.timed_out;
  EXPECT_EQ(r.exit_code, 0);
}

// The child's status is exit_calls, so the expected status 1 means the node's exit ran exactly
// once over both calls. Reaching the return also shows that spin did not block after shutdown.
TEST(Shutdown, TwiceCallsExitOnceAndSpinReturnsAtOnce) {
  auto r = runInChild(
      [] {
        auto* node = new FakeNode();
        quor::detail::setTestNodeHandle(node);
        quor::init("twice", {}, quor::NODE_DDS, "", false);
        quor::shutdown();
        quor::shutdown();
        quor::spin();
        return node->exit_calls.load();
      },
      kChildTimeout, cleanEnv());

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
}

// block_exit holds the fake's exit until releaseExit. A second shutdown that returned within 50 ms
// while the first one's exit is still held gives status 3.
TEST(Shutdown, ConcurrentCallersReturnOnlyAfterTheNodeExited) {
  auto r = runInChild(
      [] {
        auto* node = new FakeNode();
        node->block_exit = true;
        quor::detail::setTestNodeHandle(node);
        quor::init("concurrent", {}, quor::NODE_DDS, "", false);
        std::thread first([] { quor::shutdown(); });
        if (!testsupport::waitFor([&] { return node->exitStarted(); })) return 2;
        std::atomic<bool> second_returned{false};
        std::thread second([&] {
          quor::shutdown();
          second_returned = true;
        });
        // spin is not held up by the running exit.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (second_returned.load()) return 3;
        node->releaseExit();
        first.join();
        second.join();
        // Both callers together must have run the node's exit only once.
        return node->exit_calls.load() == 1 ? 0 : 4;
      },
      kChildTimeout, cleanEnv());

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
}

// Without init, shutdown still calls the node's exit once and marks the process shut down. spin
// then returns at once.
TEST(Shutdown, WithoutInitOnlyTellsTheNodeToExit) {
  auto r = runInChild(
      [] {
        auto* node = new FakeNode();
        quor::detail::setTestNodeHandle(node);
        quor::shutdown();
        quor::spin();
        return node->exit_calls.load() == 1 && quor::isShutdown() ? 0 : 2;
      },
      kChildTimeout, cleanEnv());

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
}

// print_exit makes the fake print "FAKE NODE EXIT" when its exit runs. The marker in stdout shows
// that std::exit alone, with no shutdown call, brought the node down.
TEST(Shutdown, ProcessExitShutsTheNodeDown) {
  auto r = runInChild(
      [] {
        auto* node = new FakeNode();
        node->print_exit = true;
        quor::detail::setTestNodeHandle(node);
        quor::init("atexit", {}, quor::NODE_DDS, "", false);
        std::exit(0);
        // Never reached after std::exit. If it were, the status would be 9 rather than the
        // expected 0.
        return 9;
      },
      kChildTimeout, cleanEnv());

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("FAKE NODE EXIT"), std::string::npos) << r.out;
}

// init after shutdown neither starts the node again nor renames it.
TEST(Shutdown, InitAfterShutdownChangesNothing) {
  auto r = runInChild(
      [] {
        auto* node = new FakeNode();
        quor::detail::setTestNodeHandle(node);
        quor::init("once", {}, quor::NODE_DDS, "", false);
        quor::shutdown();
        quor::init("again", {}, quor::NODE_DDS, "", false);
        return node->init_calls.load() == 1 && quor::getNodeName() == "once" ? 0 : 2;
      },
      kChildTimeout, cleanEnv());

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
}

// A shutdown before any init makes the later init a no-op: no node start, not inited, and no
// global queue.
TEST(Shutdown, ShutdownBeforeInitLeavesTheProcessWithoutANode) {
  auto r = runInChild(
      [] {
        auto* node = new FakeNode();
        quor::detail::setTestNodeHandle(node);
        quor::shutdown();
        quor::init("late", {}, quor::NODE_DDS, "", false);
        if (node->init_calls.load() != 0) return 2;
        if (quor::isInited() || quor::getGlobalCallbackQueue() != nullptr) return 3;
        return 0;
      },
      kChildTimeout, cleanEnv());

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
}

// A thread other than main calls exit() while main waits in spin. The
// shutdown that exit runs must not let main go on to end the process a
// second time at once: the process ends with the status exit was given.
TEST(Shutdown, ExitOnAnotherThreadWhileMainSpinsKeepsItsStatus) {
  // signal_handler is passed as init's last argument. The "signal callback" case relies on it:
  // SIGTERM must reach init's callback, which calls exit(3).
  struct Case {
    const char* label;
    bool signal_handler;
    std::function<void()> start;  // makes some other thread call exit(3)
  };
  const Case kCases[] = {
      {"plain thread", false, [] { std::thread([] { std::exit(3); }).detach(); }},
      {"signal callback", true, [] { ::kill(::getpid(), SIGTERM); }},
      {"pool task", false,
       [] {
         // Kept for the rest of the process: its worker is the one exiting.
         static auto* const pool = new quor::ThreadPool(1, "exitpool");
         pool->schedule([] { std::exit(3); }, 0);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);

    auto r = runInChild(
        [&c] {
          // Runs after the middleware's own exit handler: the exiting thread
          // is still busy when a released spin would let main end the process.
          std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
          quor::detail::setTestNodeHandle(new FakeNode());
          // The callback passed to init also exits with 3, so every case expects the same status
          // whichever thread ends the process.
          quor::init("exiter", [] { std::exit(3); }, quor::NODE_DDS, "", c.signal_handler);
          c.start();
          // If spin returned and main reached return 0, the status would be 0 instead of 3 and the
          // case would fail.
          quor::spin();
          return 0;
        },
        kChildTimeout, cleanEnv());

    ASSERT_TRUE(r.exited) << "signal " << r.signal << " timed out " << r.timed_out << "\n" << r.out << r.err;
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  }
}

// While the node's exit is held open, the callback-queue thread must disappear within 5 s. After
// exit is released, the statistics count must not grow. Codes 2 to 5 tell which step failed.
TEST(Shutdown, CallbackQueueThreadEndsWhileTheNodeExits) {
  auto r = runInChild(
      [] {
        auto* node = new FakeNode();
        node->block_exit = true;
        quor::detail::setTestNodeHandle(node);
        quor::init("teardown", {}, quor::NODE_DDS, "", false);
        // Exactly one thread named quor_cbqueue must exist after start-up; the later check waits
        // for it to be gone.
        if (!testsupport::waitFor([] { return testsupport::threadsNamed("quor_cbqueue") == 1; })) return 2;
        std::thread stopper([] { quor::shutdown(); });
        if (!testsupport::waitFor([&] { return node->exitStarted(); })) return 3;
        // Nothing is left to serve once the queue is disabled: the thread
        // neither turns in a tight loop nor publishes statistics of a node
        // that is going down.
        const bool ended = testsupport::waitFor([] { return testsupport::threadsNamed("quor_cbqueue") == 0; },
                                                std::chrono::seconds(5));
        // Snapshot taken after the thread ended. Any later increase would come from a publication
        // made while or after the node exits.
        const int statistics = node->statistics_calls.load();
        node->releaseExit();
        stopper.join();
        if (!ended) return 4;
        return node->statistics_calls.load() == statistics ? 0 : 5;
      },
      kChildTimeout, cleanEnv());

  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
}

// A copy of the process made by fork() after start-up owns none of the
// node's threads: ending it must leave the node to the parent.
TEST(Shutdown, ForkedCopyThatExitsLeavesTheNodeToItsParent) {
  auto r = runInChild(
      [] {
        auto* node = new FakeNode();
        node->print_exit = true;
        quor::detail::setTestNodeHandle(node);
        quor::init("forker", {}, quor::NODE_DDS, "", true);
        // Flushing every stream before fork keeps buffered output from being written twice, once
        // by each process.
        std::fflush(nullptr);
        const pid_t copy = ::fork();
        // The copy ends through std::exit, so its exit handlers run.
        if (copy == 0) std::exit(7);
        int status = 0;
        // reapWithin must collect the copy within 10 s. Status 2 covers both a failed fork and a
        // copy that hangs.
        if (copy < 0 || !testsupport::reapWithin(copy, &status, std::chrono::seconds(10))) return 2;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 7) return 3;
        // exit_calls counts only this process's calls, because the copy's memory is separate. A
        // node exit in the copy would instead show as FAKE NODE EXIT in the shared stdout, which
        // the parent checks last.
        return node->exit_calls.load() == 0 && !quor::isShutdown() ? 0 : 4;
      },
      kChildTimeout, cleanEnv());

  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.find("FAKE NODE EXIT"), std::string::npos) << r.out;
}

// Builds a TopicInfo whose topic_name carries the name|type|md5 key the matching cases use.
quor::quor_msgs::TopicInfo info(const std::string& key, const std::string& type, const std::string& md5) {
  quor::quor_msgs::TopicInfo i;
  i.topic_name = key;
  i.message_type = type;
  i.md5sum = md5;
  return i;
}

TEST(TopicMatch, WarnsOnTypeOrMd5MismatchOfTheSameTopic) {
  struct Case {
    const char* label;
    quor::quor_msgs::TopicInfo sub, pub;
    std::string want;  // empty: no warning
  };
  // Only names before the first bar are compared, and a key without a bar counts whole as the
  // name. /tf and /tf_static are exempt from the check, but /tfx is not, so the exemption is by
  // exact name.
  const Case kCases[] = {
      {"same", info("/a|t/A|1", "t/A", "1"), info("/a|t/A|1", "t/A", "1"), ""},
      {"other topic", info("/a|t/A|1", "t/A", "1"), info("/b|t/B|2", "t/B", "2"), ""},
      {"type differs", info("/a|t/A|1", "t/A", "1"), info("/a|t/B|2", "t/B", "2"),
       "Cannot subscribe \"/a\" with type <t/B> - Expected type is <t/A>"},
      {"md5 differs", info("/a|t/A|1", "t/A", "1"), info("/a|t/A|2", "t/A", "2"),
       "Cannot subscribe \"/a\" with md5sum <2> - Expected md5sum is <1>"},
      {"name without bar", info("/a", "t/A", "1"), info("/a|t/B|1", "t/B", "1"),
       "Cannot subscribe \"/a\" with type <t/B> - Expected type is <t/A>"},
      {"tf exempt", info("/tf|t/A|1", "t/A", "1"), info("/tf|t/B|2", "t/B", "2"), ""},
      {"tf_static exempt", info("/tf_static|t/A|1", "t/A", "1"), info("/tf_static|t/B|2", "t/B", "2"), ""},
      {"tf prefix not exempt", info("/tfx|t/A|1", "t/A", "1"), info("/tfx|t/B|1", "t/B", "1"),
       "Cannot subscribe \"/tfx\" with type"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    testing::internal::CaptureStdout();

    quor::checkTopicMatch(c.sub, c.pub);

    const std::string out = testing::internal::GetCapturedStdout();
    if (c.want.empty()) {
      EXPECT_EQ(out.find("Cannot subscribe"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(c.want), std::string::npos) << out;
      // The second search starts one past the first warning, so a repeated warning fails the case.
      EXPECT_EQ(out.find("Cannot subscribe", out.find("Cannot subscribe") + 1), std::string::npos)
          << "only one warning: " << out;
    }
  }
}

// In-process case: markInited stands in for init. Received statistics from remote@1 publish /x as
// t/Z against the local subscriber's t/A. The local publisher of /y as t/B conflicts with the
// local subscriber's t/C. EXPECT_LT requires the remote warning to be printed first.
TEST(TopicMatch, StatisticsCheckRemoteThenLocalPublishers) {
  FakeNode node;
  node.markInited("local");
  quor::detail::setTestNodeHandle(&node);
  auto sub = info("/x|t/A|1", "t/A", "1");
  auto local_pub = info("/y|t/B|1", "t/B", "1");
  auto local_sub_y = info("/y|t/C|1", "t/C", "1");
  node.addSubscriberTopicStatisticsInfo(sub);
  node.addSubscriberTopicStatisticsInfo(local_sub_y);
  node.addPublisherTopicStatisticsInfo(local_pub);
  auto received = std::make_shared<quor::quor_msgs::TopicStatistics>();
  received->node = "remote@1";
  received->publishers.push_back(info("/x|t/Z|1", "t/Z", "1"));
  testing::internal::CaptureStdout();

  quor::onTopicStatistics(received);

  const std::string out = testing::internal::GetCapturedStdout();
  // Reset before the asserts, so a failed ASSERT cannot leave the global handle pointing at this
  // stack object for later tests.
  quor::detail::setTestNodeHandle(nullptr);
  const auto remote = out.find("Cannot subscribe \"/x\" with type <t/Z> - Expected type is <t/A>");
  const auto local = out.find("Cannot subscribe \"/y\" with type <t/B> - Expected type is <t/C>");
  ASSERT_NE(remote, std::string::npos) << out;
  ASSERT_NE(local, std::string::npos) << out;
  EXPECT_LT(remote, local);
}

// The node has a local publisher but no subscriber for /y, so a mismatched received publisher
// produces no warning. A null message must also pass without output.
TEST(TopicMatch, NoLocalSubscribersNoCheck) {
  FakeNode node;
  node.markInited("local");
  quor::detail::setTestNodeHandle(&node);
  auto pub = info("/y|t/B|1", "t/B", "1");
  node.addPublisherTopicStatisticsInfo(pub);
  auto received = std::make_shared<quor::quor_msgs::TopicStatistics>();
  received->publishers.push_back(info("/y|t/Z|1", "t/Z", "1"));
  testing::internal::CaptureStdout();

  quor::onTopicStatistics(received);
  quor::onTopicStatistics(nullptr);

  const std::string out = testing::internal::GetCapturedStdout();
  quor::detail::setTestNodeHandle(nullptr);
  EXPECT_EQ(out.find("Cannot subscribe"), std::string::npos) << out;
}

}  // namespace

namespace {

// With the process's own DDS node: start-up, the node's built-in statistics
// publication from the callback-queue thread, and shutdown at process exit.
TEST(Init, StartsAndStopsTheDdsNode) {
  // The real DDS node is used, since no fake is installed. A fresh random domain id per run keeps
  // concurrent runs out of each other's domain.
  auto r = runInChild(
      [] {
        quor::init("ddschild", {}, quor::NODE_DDS, "", true);
        if (!quor::isInited() || !quor::nh()->ok()) return 2;
        if (quor::nh()->node_name() != "ddschild") return 3;
        // The first statistics publication announces "/quorstatistics".
        const bool announced = testsupport::waitFor([] {
          const auto record = quor::nh()->getTopicStatisticsCopy();
          for (const auto& p : record->publishers) {
            if (p.topic_name.rfind("/quorstatistics|", 0) == 0) return true;
          }
          return false;
        });
        if (!announced) return 4;
        // Ends through std::exit so that the node is taken down by process exit. Status 5 if the
        // node was already not ok at that point.
        std::exit(quor::nh()->ok() ? 0 : 5);
      },
      std::chrono::seconds(60), cleanEnv({{"QUOR_DOMAIN_ID", testsupport::randomDomainId()}}));

  ASSERT_TRUE(r.exited) << "signal " << r.signal << " timed out " << r.timed_out << "\n" << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// A static object of the program: its destructor writes out what a forked
// copy put in it.
std::ofstream g_copy_log;

// A copy forked after start-up that calls exit(): the program's exit
// handlers and static objects do their work, also those that came before
// start-up, the library's teardown (which would wait for threads the copy
// does not have) does not hold the copy up, exit's status stands, and the
// parent's node stays up.
TEST(Init, ForkedCopyThatExitsRunsTheProgramsExitWork) {
  // Both statuses are run to show that the copy's own exit status reaches the parent unchanged.
  for (int status : {0, 7}) {
    SCOPED_TRACE(status);
    // The parent pid and the status make the path unique. It is removed before the run and after
    // reading.
    const std::string path = testing::TempDir() + "copy_exit_" + std::to_string(::getpid()) + "_" +
                             std::to_string(status);
    std::remove(path.c_str());

    auto r = runInChild(
        [&path, status] {
          quor::init("forker", {}, quor::NODE_DDS, "", true);
          // Registered after init, so it is one of the handlers that must still run in the copy.
          // The expected file shows its line after COPY LINE and before the stream is closed at
          // static destruction.
          std::atexit([] { g_copy_log << "EXIT HANDLER\n"; });
          std::fflush(nullptr);
          const pid_t copy = ::fork();
          if (copy == 0) {
            g_copy_log.open(path);
            g_copy_log << "COPY LINE\n";
            std::exit(status);
          }
          int wait_status = 0;
          CHILD_CHECK(copy > 0, 2);
          CHILD_CHECK(testsupport::reapWithin(copy, &wait_status, std::chrono::seconds(10)), 3);
          CHILD_CHECK(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == status, 4);
          // The parent's node must still be up and not shut down after the copy ended.
          CHILD_CHECK(quor::nh()->ok() && !quor::isShutdown(), 5);
          return 0;
        },
        std::chrono::seconds(60), cleanEnv({{"QUOR_DOMAIN_ID", testsupport::randomDomainId()}}));

    // If the copy never got as far as writing, the text is empty and the comparison fails.
    std::ifstream written(path);
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    EXPECT_TRUE(r.exited && r.exit_code == 0) << testsupport::describe(r);
    EXPECT_EQ(text, "COPY LINE\nEXIT HANDLER\n");
  }
}

}  // namespace
