#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"
#include "quor/msgs/quor_msgs/log.h"
#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/msgs/std_msgs/string.h"
#include "quor/node/agent/frame_parser.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber.h"
#include "quor/process/init.h"
#include "quor/process/log_record.h"
#include "quor/process/shutdown.h"
#include "quor/runtime/log.h"
#include "tests/quor/node/agent_link/loopback_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/process_probe.h"
#include "tests/support/socket_agent.h"

// A node started as an application starts it (QUOR_AGENT_IP set, UDP when
// QUOR_AGENT_UDP=1) against the test agent on real sockets of 127.0.0.1.
// Start-up works once per process and the ports are fixed: each scenario
// runs in its own child, holding the agent and the node both.
namespace {

using namespace std::chrono_literals;
using quor::quor_msgs::TopicInfo;
using testsupport::AgentFrame;
using testsupport::SocketAgent;
using testsupport::TestAgent;
using StringSub = quor::Subscriber<quor::std_msgs::String, void>;

constexpr const char* kReady = "/ready";
constexpr const char* kBadFragment = "UDPTransport::read: Bad frag index";

using testsupport::text;

using testsupport::decode;
using testsupport::wireOf;

std::map<std::string, std::string> agentEnv(SocketAgent::Kind kind) {
  return {{"QUOR_AGENT_IP", "127.0.0.1"},
          {"QUOR_AGENT_UDP", kind == SocketAgent::Kind::kUdp ? "1" : testsupport::kUnset}};
}

// What a subscriber of the child received.
struct Inbox {
  std::mutex mutex;
  std::vector<std::string> got;
  StringSub::Callback2 callback() {
    return [this](const std::shared_ptr<const quor::std_msgs::String>& m) {
      std::lock_guard<std::mutex> lock(mutex);
      got.push_back(m->data);
    };
  }
  bool has(const std::string& word) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& g : got) {
      if (g == word) return true;
    }
    return false;
  }
};

// Shuts the process's node down and checks it returned within a generous
// bound, left no keep-alive thread behind and refuses to connect again.
bool shutsDownForGood() {
  const auto begun = std::chrono::steady_clock::now();
  quor::shutdown();
  const auto failed = [](const char* what) {
    std::fprintf(stderr, "after shutdown: %s\n", what);
    return false;
  };
  if (std::chrono::steady_clock::now() - begun >= 8s) return failed("took 8 s or more");
  // A joined thread can still be listed for a moment while the kernel
  // finishes its exit.
  if (!testsupport::waitFor([] { return testsupport::threadsNamed("quor_keepalive") == 0; })) {
    return failed("a keep-alive thread is left");
  }
  if (quor::nh()->ok()) return failed("the node is still up");
  if (quor::nh()->initNode("e2e", "127.0.0.1")) return failed("the node connected again");
  return true;
}

// The frames the agent holds once nothing has come in for a while:
// datagrams sent before a shutdown may still be on their way.
size_t settledFrames(const TestAgent& agent) {
  size_t seen = agent.frames().size();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = agent.frames().size();
    if (now == seen) break;
    seen = now;
  }
  return seen;
}

struct LinkCase {
  const char* name;
  SocketAgent::Kind kind;
};
const LinkCase kLinks[] = {{"tcp", SocketAgent::Kind::kTcp}, {"udp", SocketAgent::Kind::kUdp}};

// Announcements are confirmed on channel 16, typed data travels both ways,
// log lines reach channel 14 and diagnostics channel 19, and after shutdown
// the agent hears nothing more.
TEST(AgentEndToEnd, NodeExchangesDataLogsAndDiagnosticsThroughTheAgent) {
  for (const LinkCase& c : kLinks) {
    SCOPED_TRACE(c.name);
    auto r = testsupport::runInChild(
        [&c] {
          SocketAgent link(c.kind);
          CHILD_CHECK(link.ok(), 2);
          TestAgent& agent = link.agent();
          agent.setLists("", kReady, "");
          quor::init("e2e", {}, quor::NODE_DDS, "", false);
          CHILD_CHECK(link.waitForPeer(), 3);
          // TCP greets with the session id; UDP's keep-alive asks for the lists.
          CHILD_CHECK(agent.waitForCount(c.kind == SocketAgent::Kind::kTcp ? TopicInfo::ID_SESSION_ID
                                                                           : TopicInfo::ID_QUORTOPIC_REQUEST,
                                         1),
                      4);

          quor::Publisher publisher("chatter", quor::std_msgs::String());
          CHILD_CHECK(quor::nh()->advertise(publisher, false, 10), 5);
          Inbox inbox;
          StringSub sub("/heard", inbox.callback());
          CHILD_CHECK(quor::nh()->subscribe<quor::std_msgs::String>(&sub, true, true, 10), 6);
          CHILD_CHECK(testsupport::waitFor([&] { return publisher.negotiated() && sub.negotiated(); }), 7);

          const auto hello = text("hello");
          CHILD_CHECK(publisher.publish(hello) > 0, 9);
          CHILD_CHECK(agent.waitForCount(publisher.getTopicId(), 1), 10);
          const AgentFrame sent = agent.framesOn(publisher.getTopicId()).front();
          CHILD_CHECK(sent.caller == "e2e", 11);
          CHILD_CHECK(sent.payload == wireOf(hello), 12);

          agent.send(sub.getTopicId(), text("one"));
          agent.send(sub.getTopicId(), text("two"));
          CHILD_CHECK(testsupport::waitFor([&] { return inbox.has("one") && inbox.has("two"); }), 13);

          quor::mtrace(quor::LOG_WARN, __FILE__, __LINE__, __func__, false, "through %s", "the agent");
          quor::diagnostic_msgs::DiagnosticValue value;
          value.name = "battery";
          value.level = 3;
          value.code = 42;
          value.message = "low";
          quor::nh()->diag(value);
          CHILD_CHECK(agent.waitFor([](const std::vector<AgentFrame>& all) {
            for (const AgentFrame& f : all) {
              quor::quor_msgs::Log record;
              if (f.channel == TopicInfo::ID_LOG && decode(f, &record) && record.msg == "through the agent") {
                return true;
              }
            }
            return false;
          }),
                      14);
          CHILD_CHECK(agent.waitForCount(TopicInfo::ID_DIAG, 1), 15);
          quor::diagnostic_msgs::DiagnosticValue got;
          CHILD_CHECK(decode(agent.framesOn(TopicInfo::ID_DIAG).front(), &got), 16);
          CHILD_CHECK(got.name == "battery" && got.level == 3 && got.code == 42 && got.message == "low", 17);

          CHILD_CHECK(shutsDownForGood(), 18);
          const size_t heard = settledFrames(agent);
          const int accepted = link.accepted();
          publisher.publish(text("late"));
          CHILD_CHECK(settledFrames(agent) == heard && link.accepted() == accepted, 20);
          return 0;
        },
        60s, agentEnv(c.kind));
    ASSERT_TRUE(r.exited) << testsupport::describe(r);
    EXPECT_EQ(r.exit_code, 0) << testsupport::describe(r);
  }
}

// The sum of the counts in the UDP link's reports of messages given up, as
// log records the agent received.
size_t reportedGivenUp(const TestAgent& agent) {
  size_t n = 0;
  for (const AgentFrame& f : agent.framesOn(TopicInfo::ID_LOG)) {
    quor::quor_msgs::Log record;
    if (decode(f, &record)) n += agentlink::messagesGivenUpIn(record.msg.c_str());
  }
  return n;
}

// Log records the agent received whose text is `text`.
size_t recordsHeard(const std::vector<AgentFrame>& all, const std::string& text) {
  size_t n = 0;
  for (const AgentFrame& f : all) {
    quor::quor_msgs::Log record;
    if (f.channel == TopicInfo::ID_LOG && decode(f, &record) && record.msg == text) ++n;
  }
  return n;
}

// Logs `marker` and waits for the agent to receive it. The node's records
// leave through one socket, in order: the agent then holds every record the
// node sent before it.
bool heardAfterAllBefore(const TestAgent& agent, const std::string& marker) {
  quor::mtrace(quor::LOG_WARN, __FILE__, __LINE__, __func__, false, "%s", marker.c_str());
  return agent.waitFor([&marker](const std::vector<AgentFrame>& all) { return recordsHeard(all, marker) > 0; });
}

// The process's log sink: hands every line on to the node, as start-up's
// does. It holds the thread `reader` at its next line (or at its next report
// of messages given up) while the test has the latch armed: a link reader
// held there takes nothing from its socket, which the test can then overrun.
// And the next line of the thread `shuts_down` shuts the process's node
// down from inside the sink.
struct ReaderLatch {
  static std::atomic<int> reader;
  static std::atomic<int> shuts_down;
  static std::mutex mutex;
  static std::condition_variable changed;
  static bool armed;
  static bool reports_only;
  static bool holding;

  static void sink(const quor::LogLine& line) {
    const int self = agentlink::threadId();
    if (self == reader.load()) {
      std::unique_lock<std::mutex> lock(mutex);
      if (armed && (!reports_only || agentlink::messagesGivenUpIn(line.text) > 0)) {
        holding = true;
        changed.notify_all();
        changed.wait_for(lock, 30s, [] { return !armed; });
        holding = false;
      }
    }
    int expected = self;
    if (self != 0 && shuts_down.compare_exchange_strong(expected, 0)) quor::shutdown();
    quor::detail::logToNode(line);
  }
  static void arm(bool only_reports = false) {
    std::lock_guard<std::mutex> lock(mutex);
    armed = true;
    reports_only = only_reports;
  }
  static bool waitHolding() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [] { return holding; });
  }
  static void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      armed = false;
    }
    changed.notify_all();
  }
};
std::atomic<int> ReaderLatch::reader{0};
std::atomic<int> ReaderLatch::shuts_down{0};
std::mutex ReaderLatch::mutex;
std::condition_variable ReaderLatch::changed;
bool ReaderLatch::armed = false;
bool ReaderLatch::reports_only = false;
bool ReaderLatch::holding = false;

// The process's log sink: holds the link's loop, at its next line, on a gate
// the test's main thread locks, and counts the warnings that an exit still
// waits for a link thread.
struct LoopGate {
  static std::mutex gate;
  static std::atomic<bool> loop_held;
  static std::atomic<int> loop_warnings;
  static std::atomic<int> keep_alive_warnings;

  static void sink(const quor::LogLine& line) {
    if (std::strcmp(line.text, "Blocked - quor_agent wait_completed timeout=3s") == 0) ++loop_warnings;
    if (std::strcmp(line.text, "Blocked - quor_keepalive wait_completed timeout=3s") == 0) ++keep_alive_warnings;
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || std::strcmp(name, "quor_agent") != 0) return;
    loop_held = true;
    // Polled rather than a timed lock, which the thread sanitizer does not
    // see taken.
    for (int i = 0; i < 30000; ++i) {
      if (gate.try_lock()) {
        gate.unlock();
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
};
std::mutex LoopGate::gate;
std::atomic<bool> LoopGate::loop_held{false};
std::atomic<int> LoopGate::loop_warnings{0};
std::atomic<int> LoopGate::keep_alive_warnings{0};

// The link's loop is inside the program's log sink, which waits for a lock
// the thread that shuts the node down holds: shutdown says once, after 3 s,
// that it still waits for the loop, names no other thread, and returns once
// the lock is let go.
TEST(AgentEndToEnd, ShutdownWarnsOnceOfALoopHeldInTheLogSink) {
  auto r = testsupport::runInChild(
      [] {
        SocketAgent link(SocketAgent::Kind::kUdp);
        CHILD_CHECK(link.ok(), 2);
        quor::init("e2e", {}, quor::NODE_DDS, "", false);
        CHILD_CHECK(link.waitForPeer(), 3);
        std::unique_lock<std::mutex> held(LoopGate::gate);
        quor::setLogSink(&LoopGate::sink);
        // A repeated fragment: the loop's read warns about it.
        for (uint16_t index : {1, 2, 2}) CHILD_CHECK(link.sendDatagram(agentlink::fragment(index, 3, {1})), 4);
        CHILD_CHECK(testsupport::waitFor([] { return LoopGate::loop_held.load(); }), 5);

        std::atomic<bool> done{false};
        std::thread exiting([&done] {
          quor::shutdown();
          done = true;
        });
        const bool warned = testsupport::waitFor([] { return LoopGate::loop_warnings.load() > 0; }, 20s);
        held.unlock();
        const bool returned = testsupport::waitFor([&done] { return done.load(); }, 20s);
        if (!returned) {
          exiting.detach();
          std::fprintf(stderr, "shutdown did not return once the gate was let go\n");
          return 6;
        }
        exiting.join();
        CHILD_CHECK(warned, 7);
        CHILD_CHECK(LoopGate::loop_warnings.load() == 1, 8);
        CHILD_CHECK(LoopGate::keep_alive_warnings.load() == 0, 9);
        return 0;
      },
      90s, agentEnv(SocketAgent::Kind::kUdp));
  ASSERT_TRUE(r.exited) << testsupport::describe(r);
  EXPECT_EQ(r.exit_code, 0) << testsupport::describe(r);
  size_t loop_lines = 0, other_lines = 0;
  for (const std::string& line : testsupport::linesOf(r.out)) {
    if (line == "Warning: Blocked - quor_agent wait_completed timeout=3s") {
      ++loop_lines;
    } else if (line.find("Warning: Blocked - ") != std::string::npos) {
      ++other_lines;
    }
  }
  EXPECT_EQ(loop_lines, 1u) << r.out;
  EXPECT_EQ(other_lines, 0u) << r.out;
}

// A UDP node gives up messages whose fragments its socket lost and reports
// them at most once a second; what that holds back is reported when the link
// ends. At the node's own shutdown and at a reconnect those reports must
// reach the agent like the node's other records: the counts the agent
// receives add up to the messages given up, no fewer and no more. So must a
// report the link's reader is making while the program closes the link or
// shuts down, and the last one of a shutdown called from inside the log sink,
// on any thread.
//
// Each round gives up exactly one message. The agent sends the first two
// fragments of a message of three and the second again, which the node's
// reader warns about and ignores; the reader is held at that warning while a
// stranger overruns the node's socket until the system counts a drop. Once
// the reader has taken everything queued, the agent sends the last
// fragment, which carries the socket's new drop count: the message is given
// up, with a warning that the fragment begins no message. The agent sends
// nothing else (no confirmations, no lists), so no other message of its is
// in progress or lost.
TEST(AgentEndToEnd, EveryMessageAUdpNodeGaveUpIsReportedToTheAgent) {
  enum class Ending {
    kShutdown,
    kReconnectThenShutdown,
    // The reader is held in the sink at its own report of the first round.
    kCloseWhileTheReaderReports,
    kShutdownWhileTheReaderReports,
    // The last report is held back by the read's throttle.
    kShutdownFromTheSinkOnTheMainThread,
    kShutdownFromTheSinkOnTheReader,
  };
  struct Case {
    const char* name;
    Ending ending;
  };
  const Case kCases[] = {
      {"the node shuts down", Ending::kShutdown},
      {"the node reconnects, then shuts down", Ending::kReconnectThenShutdown},
      {"the program closes the link while the reader reports", Ending::kCloseWhileTheReaderReports},
      {"another thread shuts down while the reader reports", Ending::kShutdownWhileTheReaderReports},
      {"the main thread shuts down from inside the log sink", Ending::kShutdownFromTheSinkOnTheMainThread},
      {"the reader shuts down from inside the log sink", Ending::kShutdownFromTheSinkOnTheReader},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = testsupport::runInChild(
        [&c] {
          // Twice what the node's socket holds (some 385 such datagrams where
          // its buffer is forced to twice 12 MB).
          constexpr int kOverrun = 800;
          constexpr int kMaxFloods = 10;
          // A round takes far less than the throttle's second, so the second
          // round's report is held back; more rounds only in case one was slow.
          constexpr int kMaxRounds = 6;
          const bool reader_reports =
              c.ending == Ending::kCloseWhileTheReaderReports || c.ending == Ending::kShutdownWhileTheReaderReports;
          SocketAgent link(SocketAgent::Kind::kUdp);
          CHILD_CHECK(link.ok(), 2);
          TestAgent& agent = link.agent();
          agent.confirmAnnouncements(false);
          agent.answerListRequests(false);
          agentlink::Stranger stranger;
          CHILD_CHECK(stranger.ok(), 3);
          quor::init("e2e", {}, quor::NODE_DDS, "", false);
          CHILD_CHECK(link.waitForPeer(), 4);
          const uint16_t port = link.udpPeerPort();
          // Start-up may connect before the loop that reads the link runs.
          CHILD_CHECK(testsupport::waitFor([] {
            ReaderLatch::reader = testsupport::threadIdNamed("quor_agent");
            return ReaderLatch::reader.load() != 0;
          }),
                      5);
          quor::setLogSink(&ReaderLatch::sink);

          size_t given_up = 0;
          // One round; with `hold_report` the reader is left held in the sink
          // at its report of the message.
          const auto giveUpOne = [&](int round, bool hold_report) {
            ReaderLatch::arm();
            for (uint16_t index : {1, 2, 2}) {
              if (!link.sendDatagram(agentlink::fragment(index, 3, {1}))) return 6;
            }
            const bool held = ReaderLatch::waitHolding();
            const long drops = agentlink::udpDrops(port);
            for (int flood = 0; held && flood < kMaxFloods && agentlink::udpDrops(port) == drops; ++flood) {
              stranger.flood(agentlink::loopback(port), kOverrun);
            }
            const bool overrun = agentlink::udpDrops(port) > drops;
            ReaderLatch::release();
            if (!held) return 7;
            if (drops < 0 || !overrun) return 8;
            if (!agentlink::waitBlockedInPoll(ReaderLatch::reader.load())) return 9;
            if (hold_report) ReaderLatch::arm(true);
            if (!link.sendDatagram(agentlink::fragment(3, 3, {1}))) return 10;
            ++given_up;
            if (hold_report) return ReaderLatch::waitHolding() ? 0 : 11;
            // The reader warned about the last fragment (and the repeated one
            // of each round): it has given the message up. Once it waits
            // again, every record of that pass is out.
            if (!agent.waitFor([&](const std::vector<AgentFrame>& all) {
                  return recordsHeard(all, kBadFragment) >= 2 * given_up;
                })) {
              return 11;
            }
            if (!agentlink::waitBlockedInPoll(ReaderLatch::reader.load())) return 12;
            if (!heardAfterAllBefore(agent, "round " + std::to_string(round) + " done")) return 13;
            return 0;
          };
          if (reader_reports) {
            const int failed = giveUpOne(0, true);
            if (failed != 0) ReaderLatch::release();
            CHILD_CHECK(failed == 0, failed);
          } else {
            for (int round = 0; round < kMaxRounds && reportedGivenUp(agent) >= given_up; ++round) {
              const int failed = giveUpOne(round, false);
              CHILD_CHECK(failed == 0, failed);
            }
            if (reportedGivenUp(agent) >= given_up) {
              std::fprintf(stderr, "no report was held back: every round took over a second\n");
              return 14;
            }
          }

          const auto reportsAddUp = [&] {
            const bool reached = agent.waitFor([&](const std::vector<AgentFrame>&) {
              return reportedGivenUp(agent) >= given_up;
            });
            settledFrames(agent);
            const size_t reported = reportedGivenUp(agent);
            if (reported != given_up) {
              std::fprintf(stderr, "%s: the agent heard of %zu of %zu messages given up\n",
                           reached ? "too many" : "too few", reported, given_up);
            }
            return reported == given_up;
          };
          switch (c.ending) {
            case Ending::kShutdown:
              break;
            case Ending::kReconnectThenShutdown:
            case Ending::kCloseWhileTheReaderReports:
              // The loop connects again once the reader is let go.
              quor::nh()->getTransport()->close();
              ReaderLatch::release();
              CHILD_CHECK(reportsAddUp(), 15);
              break;
            case Ending::kShutdownWhileTheReaderReports: {
              std::thread exiting([] { quor::shutdown(); });
              // The exit has made its last report and closed the link; it
              // waits for the reader now.
              const bool closed = testsupport::waitFor([] { return !quor::nh()->getTransport()->isConnected(); });
              ReaderLatch::release();
              exiting.join();
              CHILD_CHECK(closed, 16);
              break;
            }
            case Ending::kShutdownFromTheSinkOnTheMainThread:
              ReaderLatch::shuts_down = agentlink::threadId();
              quor::mtrace(quor::LOG_WARN, __FILE__, __LINE__, __func__, false, "%s", "shut down from here");
              CHILD_CHECK(ReaderLatch::shuts_down.load() == 0 && !quor::nh()->ok(), 17);
              break;
            case Ending::kShutdownFromTheSinkOnTheReader:
              ReaderLatch::shuts_down = ReaderLatch::reader.load();
              // The reader warns that this fragment begins no message.
              CHILD_CHECK(link.sendDatagram(agentlink::fragment(2, 3, {1})), 18);
              CHILD_CHECK(testsupport::waitFor([] { return !quor::nh()->ok(); }), 19);
              break;
          }
          CHILD_CHECK(shutsDownForGood(), 20);
          CHILD_CHECK(reportsAddUp(), 21);
          return 0;
        },
        90s, agentEnv(SocketAgent::Kind::kUdp));
    ASSERT_TRUE(r.exited) << testsupport::describe(r);
    EXPECT_EQ(r.exit_code, 0) << testsupport::describe(r);
  }
}

// The agent dies and a new one comes up on the same port: the node connects
// again, sends its session id and every announcement before any data, and
// its endpoints are not negotiated until the new agent confirms them.
TEST(AgentEndToEnd, NodeReannouncesToAnAgentThatCameBack) {
  auto r = testsupport::runInChild(
      [] {
        auto first = std::make_unique<SocketAgent>(SocketAgent::Kind::kTcp);
        CHILD_CHECK(first->ok(), 2);
        quor::init("e2e", {}, quor::NODE_DDS, "", false);
        quor::Publisher publisher("chatter", quor::std_msgs::String());
        CHILD_CHECK(quor::nh()->advertise(publisher, false, 10), 3);
        Inbox inbox;
        StringSub sub("/heard", inbox.callback());
        CHILD_CHECK(quor::nh()->subscribe<quor::std_msgs::String>(&sub, true, true, 10), 4);
        CHILD_CHECK(testsupport::waitFor([&] { return publisher.negotiated() && sub.negotiated(); }), 5);

        // Publishing goes on all along, so data is ready the moment the
        // link is back.
        std::atomic<bool> publishing{true};
        std::thread publisher_loop([&] {
          while (publishing.load()) {
            publisher.publish(text("tick"));
            std::this_thread::sleep_for(2ms);
          }
        });
        first.reset();

        SocketAgent second(SocketAgent::Kind::kTcp);
        bool ok = second.ok();
        TestAgent& agent = second.agent();
        agent.confirmAnnouncements(false);
        ok = ok && agent.waitForCount(TopicInfo::ID_PUBLISHER, 1) && agent.waitForCount(TopicInfo::ID_SUBSCRIBER, 1) &&
             agent.waitForCount(publisher.getTopicId(), 1);
        const bool unconfirmed = !publisher.negotiated() && !sub.negotiated();
        publishing = false;
        publisher_loop.join();
        CHILD_CHECK(ok, 7);
        CHILD_CHECK(unconfirmed, 8);

        const std::vector<AgentFrame> frames = agent.frames();
        CHILD_CHECK(frames.front().channel == TopicInfo::ID_SESSION_ID, 9);
        size_t first_data = frames.size(), last_announcement = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
          const uint32_t ch = frames[i].channel;
          if (ch == TopicInfo::ID_PUBLISHER || ch == TopicInfo::ID_SUBSCRIBER) last_announcement = i;
          if ((ch == publisher.getTopicId() || ch == TopicInfo::ID_LOG) && i < first_data) first_data = i;
        }
        CHILD_CHECK(last_announcement < first_data, 10);

        agent.send(sub.getTopicId(), text("again"));
        CHILD_CHECK(testsupport::waitFor([&] { return inbox.has("again"); }), 13);
        CHILD_CHECK(shutsDownForGood(), 14);
        return 0;
      },
      60s, agentEnv(SocketAgent::Kind::kTcp));
  ASSERT_TRUE(r.exited) << testsupport::describe(r);
  EXPECT_EQ(r.exit_code, 0) << testsupport::describe(r);
}

// An agent that resets each connection as soon as a data frame arrives on
// it, while messages of megabytes go out back to back: the link drops and
// comes back while a message is being encoded and written, and still every
// new connection begins with the session frame.
TEST(AgentEndToEnd, EveryConnectionBeginsWithTheSessionWhateverIsBeingSent) {
  auto r = testsupport::runInChild(
      [] {
        agentlink::TcpListener agent;
        CHILD_CHECK(agent.ok(), 2);
        quor::init("e2e", {}, quor::NODE_DDS, "", false);
        quor::Publisher publisher("chatter", quor::std_msgs::String());
        CHILD_CHECK(quor::nh()->advertise(publisher, false, 10), 3);
        std::atomic<bool> publishing{true};
        std::thread publisher_loop([&] {
          const auto big = text(std::string(4 << 20, 'x'));
          while (publishing.load()) publisher.publish(big);
        });
        // Log records take the same road to the link, and announcements of
        // endpoints that come and go may not go before the session either.
        std::thread logger_loop([&] {
          while (publishing.load()) {
            quor::mtrace(quor::LOG_WARN, __FILE__, __LINE__, __func__, false, "%s", "still publishing");
            quor::Publisher passing("passing", quor::std_msgs::String());
            quor::nh()->advertise(passing, false, 1);
            std::this_thread::sleep_for(1ms);
          }
        });

        const auto isControl = [](uint32_t channel) {
          for (uint32_t c : {TopicInfo::ID_PUBLISHER, TopicInfo::ID_SUBSCRIBER, TopicInfo::ID_SERVICE_CLIENT, 5u,
                             TopicInfo::ID_QUORTOPIC_REQUEST, TopicInfo::ID_QUORSERVICE_REQUEST,
                             TopicInfo::ID_SESSION_ID}) {
            if (channel == c) return true;
          }
          return false;
        };
        constexpr size_t kConnections = 150;
        std::vector<uint32_t> firsts;
        const auto deadline = std::chrono::steady_clock::now() + 40s;
        while (firsts.size() < kConnections && std::chrono::steady_clock::now() < deadline) {
          if (!agent.accept(1s)) continue;
          bool have_first = false, data_seen = false;
          quor::agent::FrameParser parser([&](uint32_t channel, const uint8_t*, size_t) {
            if (!have_first) firsts.push_back(channel);
            have_first = true;
            if (!isControl(channel)) data_seen = true;
          });
          std::vector<uint8_t> chunk;
          while (!data_seen && std::chrono::steady_clock::now() < deadline) {
            chunk.clear();
            if (!agent.receiveSome(&chunk, 1 << 20, 2s)) break;
            parser.feed(chunk.data(), chunk.size());
          }
          agent.resetClient();
        }
        publishing = false;
        publisher_loop.join();
        logger_loop.join();

        size_t late = 0;
        for (uint32_t channel : firsts) {
          if (channel == TopicInfo::ID_SESSION_ID) continue;
          ++late;
          std::fprintf(stderr, "a connection began with a frame on channel %u\n", channel);
        }
        std::fprintf(stderr, "%zu connections, %zu began with another frame than the session\n", firsts.size(), late);
        CHILD_CHECK(firsts.size() >= 20, 4);
        CHILD_CHECK(late == 0, 5);
        CHILD_CHECK(shutsDownForGood(), 6);
        return 0;
      },
      90s, agentEnv(SocketAgent::Kind::kTcp));
  ASSERT_TRUE(r.exited) << testsupport::describe(r);
  EXPECT_EQ(r.exit_code, 0) << testsupport::describe(r);
}

// A forked copy of a process inherits the socket of its agent link but not
// the lock that keeps frames whole on it: publishing there fails, with one
// error line in the copy however often it tries, and the agent hears nothing
// from the copy, while the process that opened the link goes on publishing.
TEST(AgentEndToEnd, AForkedCopyCannotPublishOnTheLinkItInherited) {
  auto r = testsupport::runInChild(
      [] {
        SocketAgent link(SocketAgent::Kind::kTcp);
        CHILD_CHECK(link.ok(), 2);
        TestAgent& agent = link.agent();
        quor::init("e2e", {}, quor::NODE_DDS, "", false);
        quor::Publisher publisher("chatter", quor::std_msgs::String());
        CHILD_CHECK(quor::nh()->advertise(publisher, false, 10), 3);
        CHILD_CHECK(testsupport::waitFor([&] { return publisher.negotiated(); }), 4);
        CHILD_CHECK(publisher.publish(text("before")) > 0, 5);

        std::fflush(nullptr);
        const pid_t copy = ::fork();
        if (copy == 0) {
          const std::vector<uint8_t> wire = wireOf(text("bytes from the copy"));
          int code = 0;
          for (int i = 0; i < 3; ++i) {
            if (publisher.publish(text("from the copy")) != -1) code = 1;
            if (publisher.publish(wire.data(), static_cast<int>(wire.size()), "") != -1) code = 2;
          }
          std::fflush(nullptr);
          ::_exit(code);
        }
        CHILD_CHECK(copy > 0, 6);
        int status = -1;
        CHILD_CHECK(testsupport::reapWithin(copy, &status, 20s), 7);
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
          std::fprintf(stderr, "publish in the copy did not fail (%d)\n", WEXITSTATUS(status));
        }
        CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, 8);

        CHILD_CHECK(publisher.publish(text("after")) > 0, 9);
        CHILD_CHECK(agent.waitForCount(publisher.getTopicId(), 2), 10);
        std::vector<std::vector<uint8_t>> heard;
        for (const AgentFrame& f : agent.framesOn(publisher.getTopicId())) heard.push_back(f.payload);
        CHILD_CHECK(heard == (std::vector<std::vector<uint8_t>>{wireOf(text("before")), wireOf(text("after"))}), 11);
        for (const AgentFrame& f : agent.framesOn(TopicInfo::ID_LOG)) {
          quor::quor_msgs::Log record;
          CHILD_CHECK(!decode(f, &record) || record.msg.find("forked copy") == std::string::npos, 12);
        }
        CHILD_CHECK(shutsDownForGood(), 13);
        return 0;
      },
      60s, agentEnv(SocketAgent::Kind::kTcp));
  ASSERT_TRUE(r.exited) << testsupport::describe(r);
  EXPECT_EQ(r.exit_code, 0) << testsupport::describe(r);
  size_t lines = 0;
  for (const std::string& line : testsupport::linesOf(r.out)) {
    if (line.find("cannot be used by its forked copy") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1u) << r.out;
}

// Shutdown returns promptly whatever the other end does: no agent at all
// (the node keeps connecting), an agent that takes nothing past the kernel's
// backlog, and one that listens but never says a word.
TEST(AgentEndToEnd, ShutdownReturnsPromptlyAndNeverReconnects) {
  enum class Peer { kNone, kTcpNeverAccepting, kTcpSilent, kUdpSilent };
  struct Case {
    const char* name;
    Peer peer;
    SocketAgent::Kind kind;
  };
  const Case kCases[] = {
      {"no tcp agent", Peer::kNone, SocketAgent::Kind::kTcp},
      {"tcp agent never accepting", Peer::kTcpNeverAccepting, SocketAgent::Kind::kTcp},
      {"silent tcp agent", Peer::kTcpSilent, SocketAgent::Kind::kTcp},
      {"no udp agent", Peer::kNone, SocketAgent::Kind::kUdp},
      {"silent udp agent", Peer::kUdpSilent, SocketAgent::Kind::kUdp},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = testsupport::runInChild(
        [&c] {
          std::unique_ptr<agentlink::TcpListener> tcp;
          std::unique_ptr<agentlink::UdpPeer> udp;
          if (c.peer == Peer::kTcpNeverAccepting || c.peer == Peer::kTcpSilent) {
            tcp = std::make_unique<agentlink::TcpListener>(c.peer == Peer::kTcpNeverAccepting ? 0 : 4);
            CHILD_CHECK(tcp->ok(), 2);
          }
          if (c.peer == Peer::kUdpSilent) {
            udp = std::make_unique<agentlink::UdpPeer>();
            CHILD_CHECK(udp->ok(), 3);
          }
          quor::init("e2e", {}, quor::NODE_DDS, "", false);
          quor::Publisher publisher("chatter", quor::std_msgs::String());
          quor::nh()->advertise(publisher, false, 10);
          if (c.peer == Peer::kTcpSilent) CHILD_CHECK(tcp->accept(), 4);
          if (c.peer == Peer::kUdpSilent) CHILD_CHECK(!udp->receive().empty(), 5);
          CHILD_CHECK(shutsDownForGood(), 6);
          return 0;
        },
        30s, agentEnv(c.kind));
    ASSERT_TRUE(r.exited) << testsupport::describe(r);
    EXPECT_EQ(r.exit_code, 0) << testsupport::describe(r);
  }
}

// A TCP node that shuts down closes its own link, with its reader blocked on
// it and publishers sending: no link failed, and no link error is printed.
TEST(AgentEndToEnd, ATcpNodesOwnShutdownPrintsNoLinkError) {
  auto r = testsupport::runInChild(
      [] {
        SocketAgent link(SocketAgent::Kind::kTcp);
        CHILD_CHECK(link.ok(), 2);
        link.agent().setLists("", kReady, "");
        quor::init("quiet", {}, quor::NODE_DDS, "", false);
        CHILD_CHECK(link.waitForPeer(), 3);
        // The loop has read the agent's answer and waits for more.
        CHILD_CHECK(testsupport::waitFor([] { return quor::nh()->getSubscribedTopicList() == kReady; }), 4);
        quor::Publisher publisher("chatter", quor::std_msgs::String());
        CHILD_CHECK(quor::nh()->advertise(publisher, false, 10), 5);
        std::atomic<bool> done{false};
        std::thread sender([&] {
          for (int i = 0; i < 100000 && !done.load(); ++i) publisher.publish(text("x"));
        });
        CHILD_CHECK(link.agent().waitForCount(publisher.getTopicId(), 1), 6);
        quor::shutdown();
        done = true;
        sender.join();
        return 0;
      },
      30s, agentEnv(SocketAgent::Kind::kTcp));
  ASSERT_TRUE(r.exited) << testsupport::describe(r);
  EXPECT_EQ(r.exit_code, 0) << testsupport::describe(r);
  EXPECT_EQ(r.err.find("TCPTransport::"), std::string::npos) << r.err;
}

// A program that subscribes and unsubscribes, then returns from main at
// once, after shutting down or leaving that to the exit: the link's reader,
// woken by the close, must be done before the process destroys its static
// objects (the socket library's error categories among them). The race is
// short: every process runs on one CPU, so the woken reader runs late, and
// many processes run it; the sanitizer build turns a late reader into a
// report.
TEST(AgentEndToEnd, ReturnFromMainLeavesNoLinkCodeRunning) {
  struct Case {
    const char* name;
    bool shutdown_first;
  };
  const Case kCases[] = {{"shutdown, then return", true}, {"return alone", false}};
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer does not see this fault, and a process costs it a
  // second: a few processes look for races on the way out.
  constexpr int kProcesses = 2;
#else
  constexpr int kProcesses = 16;
#endif
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int failed = 0;
    std::string first_failure;
    for (int run = 0; run < kProcesses; ++run) {
      auto r = testsupport::runInChild(
          [&c] {
            auto link = std::make_unique<SocketAgent>(SocketAgent::Kind::kTcp);
            CHILD_CHECK(link->ok(), 2);
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            CHILD_CHECK(sched_setaffinity(0, sizeof one, &one) == 0, 3);
            quor::init("churn", {}, quor::NODE_DDS, "", false);
            CHILD_CHECK(link->waitForPeer(), 4);
            for (int round = 0; round < 20; ++round) {
              Inbox inbox;
              StringSub sub("/churn", inbox.callback());
              CHILD_CHECK(quor::nh()->subscribe<quor::std_msgs::String>(&sub, false, false, -1), 6);
              link->agent().send(sub.getTopicId(), text("x"));
            }
            if (c.shutdown_first) quor::shutdown();
            // As a return from main does: exit handlers, then static objects.
            std::exit(0);
          },
          30s, agentEnv(SocketAgent::Kind::kTcp));
      const bool clean = r.exited && r.exit_code == 0 && r.err.find("runtime error") == std::string::npos;
      if (!clean && failed++ == 0) first_failure = testsupport::describe(r);
    }
    EXPECT_EQ(failed, 0) << "of " << kProcesses << "; the first:\n" << first_failure;
  }
}

}  // namespace
