#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"
#include "quor/msgs/peripheral/peripheral_srv.h"
#include "quor/msgs/quor_msgs/log.h"
#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/msgs/std_msgs/string.h"
#include "quor/node/agent/node_handle_agent.h"
#include "quor/node/process_node.h"
#include "quor/node/publisher.h"
#include "quor/node/service_client.h"
#include "quor/node/subscriber.h"
#include "quor/runtime/caller_id.h"
#include "quor/runtime/log.h"
#include "tests/quor/node/agent/screen_log.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_transport.h"
#include "tests/support/test_agent.h"

// An agent node against the test agent over the in-memory link: what the
// node puts on the link, what it makes of the agent's frames, and how it
// behaves when the link goes away. Each case builds a node of its own and
// installs it as the process's node, so endpoints register with it.
namespace {

using namespace std::chrono_literals;
using quor::NodeHandleAgent;
using quor::quor_msgs::TopicInfo;
using testsupport::AgentFrame;
using testsupport::FakeTransport;
using testsupport::TestAgent;
using StringSub = quor::Subscriber<quor::std_msgs::String, void>;

constexpr const char* kNodeName = "abc";
constexpr const char* kReady = "/ready";

using testsupport::waitFor;

using testsupport::decode;
using testsupport::wireOf;

using testsupport::text;

// Threads of this process; a thread is counted from its start, before it
// has named itself.
size_t threadCount() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

class AgentNode : public ::testing::Test {
 protected:
  // Builds a node of `type` and serves its link; a node made before ends first.
  void start(quor::NodeType type) {
    stopNode();
    stop_ = false;
    quor::setNodeName(kNodeName);
    auto owned = std::make_shared<std::unique_ptr<FakeTransport>>(new FakeTransport(100ms));
    link_ = owned->get();
    node_ = std::make_unique<NodeHandleAgent>(
        type, [owned](quor::NodeType) -> std::unique_ptr<quor::TransportBase> { return std::move(*owned); });
    quor::detail::setTestNodeHandle(node_.get());
    agent_ = std::make_unique<TestAgent>(link_);
    agent_->setLists("", kReady, "");
    ASSERT_TRUE(node_->initNode(kNodeName, "127.0.0.1"));
    // The agent loop of start-up, bounded by the test.
    loop_ = std::thread([this] {
      while (!stop_.load()) {
        if (!link_->isConnected() && !node_->initNode(kNodeName, "127.0.0.1")) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        node_->spin();
      }
    });
    // The agent's answer to the list requests is read once the node serves
    // the link: from then on the link carries data.
    ASSERT_TRUE(waitFor([this] { return node_->getSubscribedTopicList() == kReady; }));
  }

  void TearDown() override {
    stopNode();
    quor::detail::setTestNodeHandle(nullptr);
    node_.reset();
  }

  void stopNode() {
    stop_ = true;
    if (node_) node_->exit();
    if (loop_.joinable()) loop_.join();
    agent_.reset();
  }

  std::unique_ptr<quor::Publisher> advertise(const std::string& topic) {
    auto publisher = std::make_unique<quor::Publisher>(topic, quor::std_msgs::String());
    EXPECT_TRUE(node_->advertise(*publisher, false, 10));
    return publisher;
  }

  std::unique_ptr<StringSub> subscribe(const std::string& topic, StringSub::Callback2 callback,
                                       int queue_size = -1) {
    auto sub = std::make_unique<StringSub>(topic, std::move(callback));
    EXPECT_TRUE(node_->subscribe<quor::std_msgs::String>(sub.get(), true, true, queue_size));
    return sub;
  }

  FakeTransport* link_ = nullptr;
  std::unique_ptr<NodeHandleAgent> node_;
  std::unique_ptr<TestAgent> agent_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// The example frame of the link: node abc, empty String on channel 6. The
// 25 bytes after the name are zero, so nothing of earlier frames leaks.
TEST_F(AgentNode, ListRequestFrameIsByteExact) {
  start(quor::NODE_AGENT_TCP);
  ASSERT_TRUE(agent_->waitForCount(TopicInfo::ID_QUORTOPIC_REQUEST, 1));

  std::vector<uint8_t> want = {0xFF, 0xB9, 0x24, 0, 0, 0, 0xDB, 0x06, 0, 0, 0, 0x03, 0, 0, 0, 'a', 'b', 'c'};
  want.resize(want.size() + 25, 0);
  want.insert(want.end(), {0, 0, 0, 0, 0xF9});
  const std::vector<uint8_t> written = link_->written();
  const auto at = std::search(written.begin(), written.end(), want.begin(), want.end());
  EXPECT_NE(at, written.end());
}

// A frame with a short caller id after one with a long caller id: the
// block's bytes past the short name are zero, not the long name's rest.
TEST_F(AgentNode, CallerIdBlockKeepsNothingOfTheFrameBefore) {
  start(quor::NODE_AGENT_TCP);
  const unsigned char payload[] = {1, 2, 3};
  const std::string long_caller(28, 'z');
  ASSERT_EQ(node_->publish(777, payload, 3, long_caller), 12 + 32 + 3);
  ASSERT_EQ(node_->publish(777, payload, 3, "ab"), 12 + 32 + 3);

  const std::vector<uint8_t> written = link_->written();
  ASSERT_GE(written.size(), 47u);
  const std::vector<uint8_t> last(written.end() - 47, written.end());
  std::vector<uint8_t> want_block = {2, 0, 0, 0, 'a', 'b'};
  want_block.resize(32, 0);
  EXPECT_EQ(std::vector<uint8_t>(last.begin() + 11, last.begin() + 43), want_block);
  EXPECT_EQ(std::vector<uint8_t>(last.begin() + 43, last.begin() + 46), std::vector<uint8_t>(payload, payload + 3));
}

// What publish returns for payloads at and around the frame limit, for
// bad arguments and on a link that is down; nothing bad is written.
TEST_F(AgentNode, PublishResultsFollowTheFrameLimitAndTheLink) {
  start(quor::NODE_AGENT_TCP);
  std::vector<unsigned char> big(8388629);
  struct Case {
    const char* name;
    const unsigned char* data;
    int len;
    int want;
  };
  const Case kCases[] = {
      {"largest frame", big.data(), 8388628, 8388672},
      {"one byte over", big.data(), 8388629, -1},
      {"negative length", big.data(), -1, -1},
      {"INT_MIN length", big.data(), INT32_MIN, -1},
      {"no bytes for a length", nullptr, 5, -1},
      {"empty payload", nullptr, 0, 44},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = link_->written().size();
    EXPECT_EQ(node_->publish(4242, c.data, c.len, ""), c.want);
    EXPECT_EQ(link_->written().size() - before, c.want > 0 ? static_cast<size_t>(c.want) : 0u);
  }
  EXPECT_EQ(node_->publish(4242, nullptr, 0, ""), 44);
  EXPECT_EQ(node_->publish(4242, static_cast<const quor::Msg*>(nullptr)), -1);

  stop_ = true;
  link_->close();
  loop_.join();
  EXPECT_EQ(node_->publish(4242, big.data(), 3, ""), -2);
  EXPECT_EQ(node_->publish(4242, big.data(), 8388629, ""), -1);
}

// Session first, then the list requests, then every endpoint's TopicInfo;
// the agent's confirmations set the negotiated flags.
TEST_F(AgentNode, TcpNodeSendsSessionAnnouncesEndpointsAndTakesConfirmations) {
  start(quor::NODE_AGENT_TCP);
  auto publisher = advertise("chatter");
  auto sub = subscribe("/heard", [](const std::shared_ptr<const quor::std_msgs::String>&) {}, 7);

  ASSERT_TRUE(agent_->waitForCount(TopicInfo::ID_PUBLISHER, 1));
  ASSERT_TRUE(agent_->waitForCount(TopicInfo::ID_SUBSCRIBER, 1));
  const std::vector<AgentFrame> frames = agent_->frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().channel, TopicInfo::ID_SESSION_ID);
  quor::std_msgs::String session;
  ASSERT_TRUE(decode(frames.front(), &session));
  EXPECT_EQ(session.data, kNodeName);

  TopicInfo pub_info, sub_info;
  ASSERT_TRUE(decode(agent_->framesOn(TopicInfo::ID_PUBLISHER).front(), &pub_info));
  ASSERT_TRUE(decode(agent_->framesOn(TopicInfo::ID_SUBSCRIBER).front(), &sub_info));
  EXPECT_EQ(pub_info.topic_id, publisher->getTopicId());
  EXPECT_EQ(pub_info.topic_name, "/chatter");
  EXPECT_EQ(pub_info.message_type, quor::std_msgs::String().getType());
  EXPECT_EQ(pub_info.md5sum, quor::std_msgs::String().getMD5());
  EXPECT_EQ(pub_info.buffer_size, 8388672);
  EXPECT_EQ(pub_info.node, kNodeName);
  EXPECT_FALSE(pub_info.negotiated);
  EXPECT_EQ(pub_info.enabled, 0);
  EXPECT_EQ(pub_info.queue_size, 0);
  EXPECT_EQ(sub_info.topic_id, sub->getTopicId());
  EXPECT_EQ(sub_info.topic_name, "/heard");
  EXPECT_TRUE(sub_info.latch);
  EXPECT_TRUE(sub_info.reliable);
  EXPECT_EQ(sub_info.queue_size, 7);

  EXPECT_TRUE(waitFor([&] { return publisher->negotiated() && sub->negotiated(); }));
  EXPECT_EQ(publisher->getNumSubscribers(), 1);
}

TEST_F(AgentNode, ChannelZeroMakesTheTcpNodeAnnounceAgain) {
  start(quor::NODE_AGENT_TCP);
  auto publisher = advertise("chatter");
  ASSERT_TRUE(agent_->waitForCount(TopicInfo::ID_PUBLISHER, 1));
  const size_t before = agent_->framesOn(TopicInfo::ID_PUBLISHER).size();

  agent_->send(TopicInfo::ID_PUBLISHER, text(""));

  EXPECT_TRUE(agent_->waitForCount(TopicInfo::ID_PUBLISHER, before + 1));
}

// Payloads go out on the publisher's channel and come in on the
// subscriber's, over both kinds of link.
TEST_F(AgentNode, DataTravelsBothWaysOverTcp) {
  start(quor::NODE_AGENT_TCP);
  std::mutex mutex;
  std::vector<std::string> got;
  auto publisher = advertise("chatter");
  auto sub = subscribe("/heard", [&](const std::shared_ptr<const quor::std_msgs::String>& m) {
    std::lock_guard<std::mutex> lock(mutex);
    got.push_back(m->data);
  });
  ASSERT_TRUE(waitFor([&] { return publisher->negotiated(); }));

  const auto message = text("hello");
  EXPECT_GT(publisher->publish(message), 0);
  agent_->send(sub->getTopicId(), text("one"));
  agent_->send(sub->getTopicId(), text("two"));

  ASSERT_TRUE(agent_->waitForCount(publisher->getTopicId(), 1));
  const AgentFrame sent = agent_->framesOn(publisher->getTopicId()).front();
  EXPECT_EQ(sent.caller, kNodeName);
  EXPECT_EQ(sent.payload, wireOf(message));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size() == 2;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

// The TCP stream carries noise, frames run together and frames cut into
// single bytes; every whole frame is found, in order.
TEST_F(AgentNode, FramesAreFoundInNoisySplitAndCoalescedStreams) {
  start(quor::NODE_AGENT_TCP);
  std::mutex mutex;
  std::vector<std::string> got;
  auto sub = subscribe("/heard", [&](const std::shared_ptr<const quor::std_msgs::String>& m) {
    std::lock_guard<std::mutex> lock(mutex);
    got.push_back(m->data);
  });
  // The agent's own confirmation comes first: no frame of the agent gets
  // between the single bytes fed below.
  ASSERT_TRUE(waitFor([&] { return sub->negotiated(); }));
  const uint32_t id = sub->getTopicId();
  std::vector<uint8_t> damaged = TestAgent::frame(id, text("bad header"));
  damaged[6] ^= 1;
  const std::vector<uint8_t> one = TestAgent::frame(id, text("one"));

  // Noise, a lone FF and a lone B9 first.
  std::vector<uint8_t> stream;
  stream.reserve(512);
  for (uint8_t noise : {0x00, 0x12, 0xFF, 0x00, 0xB9}) stream.push_back(noise);
  stream.insert(stream.end(), damaged.begin(), damaged.end());
  // FF FF B9 then the rest of a frame: not a frame start.
  stream.push_back(0xFF);
  stream.push_back(0xFF);
  stream.insert(stream.end(), one.begin() + 1, one.end());
  for (const char* word : {"two", "three"}) {
    const std::vector<uint8_t> f = TestAgent::frame(id, text(word));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  agent_->sendBytes(stream);
  for (uint8_t b : TestAgent::frame(id, text("four"))) agent_->sendBytes({b});

  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size() >= 3;
  })) << ::testing::PrintToString(got);
  agent_->send(TopicInfo::ID_QUORSERVICE_REQUEST, text("/end"));
  ASSERT_TRUE(waitFor([&] { return node_->getServiceList() == "/end"; }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(got, (std::vector<std::string>{"two", "three", "four"}));
}

// Each UDP message is one frame: too short ones are skipped, bytes after
// the frame are ignored.
TEST_F(AgentNode, UdpMessagesAreTakenWholeOrNotAtAll) {
  start(quor::NODE_AGENT_UDP);
  std::atomic<int> got{0};
  std::string last;
  std::mutex mutex;
  auto sub = subscribe("/heard", [&](const std::shared_ptr<const quor::std_msgs::String>& m) {
    std::lock_guard<std::mutex> lock(mutex);
    last = m->data;
    got++;
  });
  const uint32_t id = sub->getTopicId();
  std::vector<uint8_t> cut = TestAgent::frame(id, text("cut"));
  cut.resize(cut.size() - 1);
  std::vector<uint8_t> header_only = TestAgent::frame(id, text(""));
  header_only.resize(43);
  std::vector<uint8_t> trailing = TestAgent::frame(id, text("kept"));
  for (uint8_t extra = 1; extra <= 3; ++extra) trailing.push_back(extra);

  agent_->sendBytes(cut);
  agent_->sendBytes(header_only);
  agent_->sendBytes(trailing);

  ASSERT_TRUE(waitFor([&] { return got.load() >= 1; }));
  agent_->setLists("/end", kReady, "");
  agent_->send(TopicInfo::ID_QUORTOPIC_REQUEST, text("PUB:/end"));
  ASSERT_TRUE(waitFor([&] { return node_->getPublishedTopicList() == "/end"; }));
  EXPECT_EQ(got.load(), 1);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(last, "kept");
}

// UDP: no confirmations needed, the keep-alive announces and asks for the
// lists, and a disabled subscriber gets no frames.
TEST_F(AgentNode, UdpNodeKeepsAliveAndDeliversOnlyToEnabledSubscribers) {
  start(quor::NODE_AGENT_UDP);
  agent_->setLists("/a", "/b", "/svc");
  std::atomic<int> got{0};
  auto publisher = advertise("chatter");
  auto sub = subscribe("/heard", [&](const std::shared_ptr<const quor::std_msgs::String>&) { got++; });
  EXPECT_TRUE(publisher->negotiated());

  ASSERT_TRUE(agent_->waitForCount(TopicInfo::ID_SUBSCRIBER, 1));
  EXPECT_TRUE(agent_->waitForCount(TopicInfo::ID_QUORSERVICE_REQUEST, 1));
  EXPECT_TRUE(waitFor([&] { return node_->getServiceList() == "/svc" && node_->getTopicList() == "/a/b"; }));
  EXPECT_GT(publisher->publish(text("x")), 0);
  agent_->send(sub->getTopicId(), text("one"));
  ASSERT_TRUE(waitFor([&] { return got.load() == 1; }));

  sub->setEnabled(false);
  agent_->send(sub->getTopicId(), text("dropped"));
  // This marker comes after the dropped frame on the link; the keep-alive's
  // answers name it too from now on.
  agent_->setLists("/marker", "/b", "/svc");
  agent_->send(TopicInfo::ID_QUORTOPIC_REQUEST, text("PUB:/marker"));
  ASSERT_TRUE(waitFor([&] { return node_->getPublishedTopicList() == "/marker"; }));
  sub->setEnabled(true);
  agent_->send(sub->getTopicId(), text("two"));
  ASSERT_TRUE(waitFor([&] { return got.load() >= 2; }));
  EXPECT_EQ(got.load(), 2);
}

// The channel-6 text is a list only when it begins with its tag.
TEST_F(AgentNode, TopicListTextsAreTakenByTheirPrefixOnly) {
  start(quor::NODE_AGENT_TCP);
  struct Case {
    std::string text;
    std::string want_published, want_subscribed;
  };
  const Case kCases[] = {
      {"PUB:/a,/b", "/a,/b", "/ready"},
      {"SUB:/c", "/a,/b", "/c"},
      {"x PUB:/z", "/a,/b", "/c"},
      {"SUB", "/a,/b", "/c"},
      {"PUB:", "", "/c"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    agent_->send(TopicInfo::ID_QUORTOPIC_REQUEST, text(c.text));
    // A service list after each text marks when the text has been taken.
    agent_->send(TopicInfo::ID_QUORSERVICE_REQUEST, text(c.text));
    ASSERT_TRUE(waitFor([&] { return node_->getServiceList() == c.text; }));
    EXPECT_EQ(node_->getPublishedTopicList(), c.want_published);
    EXPECT_EQ(node_->getSubscribedTopicList(), c.want_subscribed);
  }
  EXPECT_EQ(node_->getTopicList(), "/c");
}

// Control frames whose message is cut short, or that name no endpoint,
// change nothing.
TEST_F(AgentNode, BadControlFramesChangeNothing) {
  start(quor::NODE_AGENT_TCP);
  agent_->confirmAnnouncements(false);
  auto publisher = advertise("chatter");
  agent_->send(TopicInfo::ID_QUORSERVICE_REQUEST, text("/kept"));
  ASSERT_TRUE(waitFor([&] { return node_->getServiceList() == "/kept"; }));
  ASSERT_TRUE(agent_->waitForCount(TopicInfo::ID_PUBLISHER, 1));
  publisher->setNegotiated(false);

  const std::vector<uint8_t> long_claim = {0xFF, 0xFF, 0x00, 0x00, 'x'};
  TopicInfo stranger;
  stranger.topic_id = publisher->getTopicId() + 1;
  stranger.negotiated = true;
  std::vector<uint8_t> truncated = wireOf(stranger);
  truncated.resize(6);
  agent_->sendBytes(TestAgent::frame(TopicInfo::ID_QUORSERVICE_REQUEST, std::vector<uint8_t>{}));
  agent_->sendBytes(TestAgent::frame(TopicInfo::ID_QUORSERVICE_REQUEST, long_claim));
  agent_->sendBytes(TestAgent::frame(TopicInfo::ID_QUORTOPIC_REQUEST, long_claim));
  agent_->sendBytes(TestAgent::frame(TopicInfo::ID_NEGOTIATED, truncated));
  agent_->send(TopicInfo::ID_NEGOTIATED, stranger);
  // Marks when the frames above have been read.
  agent_->send(TopicInfo::ID_QUORTOPIC_REQUEST, text("PUB:/end"));
  ASSERT_TRUE(waitFor([&] { return node_->getPublishedTopicList() == "/end"; }));

  EXPECT_EQ(node_->getServiceList(), "/kept");
  EXPECT_FALSE(publisher->negotiated());
}

TEST_F(AgentNode, LogsAndDiagnosticsGoOnTheirChannels) {
  start(quor::NODE_AGENT_TCP);
  auto record = std::make_shared<quor::quor_msgs::Log>();
  record->msg = "line";
  node_->log(record);
  quor::diagnostic_msgs::DiagnosticValue value;
  value.name = "battery";
  value.level = 3;
  value.code = 42;
  value.message = "low";
  node_->diag(value);

  ASSERT_TRUE(agent_->waitForCount(TopicInfo::ID_LOG, 1));
  ASSERT_TRUE(agent_->waitForCount(TopicInfo::ID_DIAG, 1));
  quor::quor_msgs::Log got_log;
  quor::diagnostic_msgs::DiagnosticValue got_diag;
  ASSERT_TRUE(decode(agent_->framesOn(TopicInfo::ID_LOG).front(), &got_log));
  ASSERT_TRUE(decode(agent_->framesOn(TopicInfo::ID_DIAG).front(), &got_diag));
  EXPECT_EQ(got_log.msg, "line");
  EXPECT_EQ(got_diag.name, "battery");
  EXPECT_EQ(got_diag.level, 3);
  EXPECT_EQ(got_diag.code, 42);
  EXPECT_EQ(got_diag.message, "low");
}

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
void keepLine(const quor::LogLine& line) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.push_back(line.text);
}

// Keeps the log lines made from now on in g_lines.
void keepLinesFromNow() {
  {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines.clear();
  }
  quor::setLogSink(keepLine);
}

// Every diagnostic goes on the link; levels 0 to 2 are also logged.
TEST_F(AgentNode, DiagnosticsAreLoggedByTheirLevel) {
  start(quor::NODE_AGENT_TCP);
  struct Case {
    int32_t level;
    const char* want_line;
  };
  const Case kCases[] = {
      {0, "DiagnosticValue - (name: motor, level: OK, code: 5, message: m)"},
      {1, "DiagnosticValue - (name: motor, level: WARN, code: 5, message: m)"},
      {2, "DiagnosticValue - (name: motor, level: ERROR, code: 5, message: m)"},
      {3, nullptr},
      {-1, nullptr},
  };
  size_t sent = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.level);
    keepLinesFromNow();
    quor::diagnostic_msgs::DiagnosticValue value;
    value.name = "motor";
    value.level = c.level;
    value.code = 5;
    value.message = "m";
    node_->diag(value);
    quor::setLogSink(nullptr);

    EXPECT_TRUE(agent_->waitForCount(TopicInfo::ID_DIAG, ++sent));
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    int diag_lines = 0;
    for (const std::string& line : g_lines) {
      if (line.find("DiagnosticValue") == std::string::npos) continue;
      ++diag_lines;
      if (c.want_line != nullptr) {
        EXPECT_EQ(line, c.want_line);
      }
    }
    EXPECT_EQ(diag_lines, c.want_line != nullptr ? 1 : 0);
  }
}

// A line logged while a frame is being sent (here the overflow report) must
// not be sent into that same send: it stays on the console.
NodeHandleAgent* g_sink_node = nullptr;
void logToAgent(const quor::LogLine& line) {
  auto record = std::make_shared<quor::quor_msgs::Log>();
  record->msg = line.text;
  if (g_sink_node != nullptr) g_sink_node->log(record);
}

TEST_F(AgentNode, ALineLoggedWhileSendingStaysOffTheLink) {
  start(quor::NODE_AGENT_TCP);
  g_sink_node = node_.get();
  quor::setLogSink(logToAgent);
  std::vector<unsigned char> too_big(8388672 - 43);

  auto result = std::async(std::launch::async, [&] {
    return node_->publish(12345, too_big.data(), static_cast<int>(too_big.size()), "");
  });
  const bool returned = result.wait_for(10s) == std::future_status::ready;
  quor::setLogSink(nullptr);
  g_sink_node = nullptr;
  ASSERT_TRUE(returned) << "the send waited for itself";
  EXPECT_EQ(result.get(), -1);
  for (const AgentFrame& f : agent_->framesOn(TopicInfo::ID_LOG)) {
    quor::quor_msgs::Log record;
    ASSERT_TRUE(decode(f, &record));
    EXPECT_EQ(record.msg.find("Output overflow"), std::string::npos);
  }
}

// After the link comes back, the session and the announcements go out before
// any data frame, the negotiated flags are cleared and set again.
TEST_F(AgentNode, ReconnectSendsSessionAndAnnouncementsBeforeData) {
  start(quor::NODE_AGENT_TCP);
  auto publisher = advertise("chatter");
  ASSERT_TRUE(waitFor([&] { return publisher->negotiated(); }));
  agent_->confirmAnnouncements(false);
  std::atomic<bool> publishing{true};
  std::thread sender([&] {
    for (int i = 0; i < 100000 && publishing.load(); ++i) {
      publisher->publish(text("tick"));
      std::this_thread::sleep_for(200us);
    }
  });
  ASSERT_TRUE(agent_->waitForCount(publisher->getTopicId(), 1));

  link_->close();
  ASSERT_TRUE(agent_->waitForCount(TopicInfo::ID_SESSION_ID, 2));
  ASSERT_TRUE(agent_->waitForCount(TopicInfo::ID_PUBLISHER, 2));
  EXPECT_FALSE(publisher->negotiated());
  const size_t data_before = agent_->framesOn(publisher->getTopicId()).size();
  EXPECT_TRUE(agent_->waitForCount(publisher->getTopicId(), data_before + 1));
  publishing = false;
  sender.join();

  const std::vector<AgentFrame> frames = agent_->frames();
  size_t second_session = 0;
  int sessions = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].channel == TopicInfo::ID_SESSION_ID && ++sessions == 2) second_session = i;
  }
  bool announced = false;
  for (size_t i = second_session; i < frames.size(); ++i) {
    if (frames[i].channel == TopicInfo::ID_PUBLISHER) announced = true;
    if (frames[i].channel == publisher->getTopicId()) {
      EXPECT_TRUE(announced) << "data frame " << i << " before the announcement";
      break;
    }
  }
  TopicInfo confirm;
  confirm.topic_id = publisher->getTopicId();
  confirm.negotiated = true;
  agent_->send(TopicInfo::ID_NEGOTIATED, confirm);
  EXPECT_TRUE(waitFor([&] { return publisher->negotiated(); }));
}

TEST_F(AgentNode, ExitEndsTheLinkForGood) {
  start(quor::NODE_AGENT_TCP);
  auto publisher = advertise("chatter");
  ASSERT_TRUE(agent_->waitForCount(TopicInfo::ID_PUBLISHER, 1));

  node_->exit();
  stop_ = true;
  loop_.join();
  const size_t connects = link_->connects().size();

  EXPECT_FALSE(node_->ok());
  EXPECT_FALSE(node_->initNode(kNodeName, "127.0.0.1"));
  EXPECT_FALSE(link_->isConnected());
  EXPECT_EQ(link_->connects().size(), connects);
  EXPECT_EQ(publisher->publish(text("late")), -2);

  // Nothing registers any more: a subscription or a service client would
  // start a delivery thread that nothing stops.
  const size_t threads = threadCount();
  auto late = std::make_unique<StringSub>("/late", [](const std::shared_ptr<const quor::std_msgs::String>&) {});
  EXPECT_FALSE(node_->subscribe<quor::std_msgs::String>(late.get(), false, false, -1));
  auto client = std::make_unique<quor::ServiceClient<quor::peripheral::PeripheralSrv>>("/peripheral");
  EXPECT_FALSE(node_->serviceClient(client.get()));
  EXPECT_EQ(threadCount(), threads);
}

// exit stops the pools of every topic within one bound, however many of
// their callbacks are stuck.
TEST_F(AgentNode, ExitStopsStuckPoolsWithinOneBound) {
  start(quor::NODE_AGENT_TCP);
  auto open = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<int>>(0);
  std::vector<std::unique_ptr<StringSub>> subs;
  for (int i = 0; i < 3; ++i) {
    subs.push_back(subscribe("/stuck" + std::to_string(i), [open, entered](const std::shared_ptr<const quor::std_msgs::String>&) {
      ++*entered;
      waitFor([&] { return open->load(); }, 30s);
    }));
    agent_->send(subs.back()->getTopicId(), text("x"));
  }
  ASSERT_TRUE(waitFor([&] { return entered->load() == 3; }));

  const auto begun = std::chrono::steady_clock::now();
  node_->exit();
  const auto took = std::chrono::steady_clock::now() - begun;
  open->store(true);

  // A pool's bound is 3 s; twice that is still well short of one per pool.
  EXPECT_LT(took, 6s);
}

// A subscriber's callback that records each message's text up to its first
// '.' and then holds the topic's thread until release(): frames sent
// meanwhile wait on the topic's pool. The hold's bound only keeps a failed
// test from hanging; it is long enough for a slow (sanitized) node to take
// a whole flood in while the first frame is held.
class HeldCallback {
 public:
  std::function<void(const std::shared_ptr<const quor::std_msgs::String>&)> callback() {
    return [this](const std::shared_ptr<const quor::std_msgs::String>& m) {
      std::unique_lock<std::mutex> lock(mutex_);
      got_.push_back(m->data.substr(0, m->data.find('.')));
      cv_.notify_all();
      cv_.wait_for(lock, 120s, [this] { return released_; });
    };
  }
  // True once the first message is being held.
  bool waitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 10s, [this] { return !got_.empty(); });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> got_;
};

// Frames wait on the topic's own thread; beyond the subscriber's queue size
// the oldest go, so a slow subscriber never piles frames up.
TEST_F(AgentNode, WaitingFramesAreBoundByTheQueueSize) {
  start(quor::NODE_AGENT_TCP);
  HeldCallback held;
  auto sub = subscribe("/heard", held.callback(), 2);
  agent_->send(sub->getTopicId(), text("first"));
  ASSERT_TRUE(held.waitHeld());
  for (int i = 0; i < 20; ++i) agent_->send(sub->getTopicId(), text(std::to_string(i)));
  agent_->send(quor::quor_msgs::TopicInfo::ID_QUORSERVICE_REQUEST, text("/marker"));
  ASSERT_TRUE(waitFor([&] { return node_->getServiceList() == "/marker"; }));
  held.release();

  ASSERT_TRUE(waitFor([&] { return held.got().size() == 3; }));
  EXPECT_EQ(held.got(), (std::vector<std::string>{"first", "18", "19"}));
}

// A flooding agent cannot pile frames up for a slow subscriber: beyond the
// byte bound the oldest go, whatever its queue size allows, the newest
// stays, and the drops are reported.
TEST_F(AgentNode, WaitingFramesAreBoundInBytes) {
  start(quor::NODE_AGENT_TCP);
  constexpr size_t kPayload = size_t{2} << 20;
  constexpr int kFrames = 48;
  // The caller-id block and the string's length come with each payload.
  constexpr size_t kBody = 32 + 4 + kPayload;
  const auto label = [](int i) {
    std::string s = std::to_string(i);
    s.resize(kPayload, '.');
    return s;
  };
  HeldCallback held;
  auto sub = subscribe("/heard", held.callback());
  agent_->send(sub->getTopicId(), text("first"));
  ASSERT_TRUE(held.waitHeld());
  keepLinesFromNow();
  for (int i = 0; i < kFrames; ++i) agent_->send(sub->getTopicId(), text(label(i)));
  agent_->send(TopicInfo::ID_QUORSERVICE_REQUEST, text("/marker"));
  const bool read = waitFor([&] { return node_->getServiceList() == "/marker"; }, 60s);
  quor::setLogSink(nullptr);
  held.release();
  ASSERT_TRUE(read);

  const std::string newest = std::to_string(kFrames - 1);
  ASSERT_TRUE(waitFor([&] { return held.got().back() == newest; }));
  const std::vector<std::string> got = held.got();
  // All but the first waited together.
  EXPECT_LE((got.size() - 1) * kBody, NodeHandleAgent::kWaitingBytesBound) << got.size() << " delivered";
  for (size_t i = 2; i < got.size(); ++i) EXPECT_EQ(std::stoi(got[i]), std::stoi(got[i - 1]) + 1);
  std::lock_guard<std::mutex> lines_lock(g_lines_mutex);
  int reports = 0;
  for (const std::string& line : g_lines) {
    if (line.find("Dropped") != std::string::npos && line.find("/heard") != std::string::npos) ++reports;
  }
  // At most one a second: fewer than the frames dropped.
  EXPECT_GE(reports, 1);
  EXPECT_LT(static_cast<size_t>(reports), kFrames + 1 - got.size());
}

// The numbers of the drop reports of "Dropped N frames of topic <topic>: ..."
// lines, added up.
size_t droppedInReports(const std::string& topic) {
  const std::string prefix = "Dropped ";
  const std::string of_topic = " frames of topic " + topic + ":";
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  size_t sum = 0;
  for (const std::string& line : g_lines) {
    if (line.rfind(prefix, 0) == 0 && line.find(of_topic) != std::string::npos) {
      sum += std::stoul(line.substr(prefix.size()));
    }
  }
  return sum;
}

// However long a flood and however the reports are paced, they name every
// frame dropped, by the time the topic's queue has drained or its
// subscription has ended (here by the node's exit, with frames waiting).
TEST_F(AgentNode, DropReportsAddUpToEveryFrameDropped) {
  struct Case {
    const char* name;
    bool node_exits;  // while the subscriber is busy and frames wait
  };
  const Case kCases[] = {{"queue drains", false}, {"subscription ends", true}};
  constexpr size_t kPayload = size_t{2} << 20;
  // The caller-id block and the string's length come with each payload.
  constexpr size_t kBody = 32 + 4 + kPayload;
  constexpr size_t kFits = NodeHandleAgent::kWaitingBytesBound / kBody;
  constexpr int kFrames = 80;
  const std::string topic = "/flood";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start(quor::NODE_AGENT_TCP);
    HeldCallback held;
    auto sub = subscribe(topic, held.callback());
    agent_->send(sub->getTopicId(), text("first"));
    ASSERT_TRUE(held.waitHeld());
    keepLinesFromNow();
    for (int i = 0; i < kFrames; ++i) {
      std::string label = std::to_string(i);
      label.resize(kPayload, '.');
      agent_->send(sub->getTopicId(), text(label));
    }
    agent_->send(TopicInfo::ID_QUORSERVICE_REQUEST, text(c.name));
    const bool read = waitFor([&] { return node_->getServiceList() == c.name; }, 60s);
    // The subscriber is still busy with the first frame: all but the newest
    // that fit in the bound went.
    const size_t dropped = kFrames - kFits;
    bool reported = false;
    if (c.node_exits) {
      std::thread exiting([&] { node_->exit(); });
      reported = waitFor([&] { return droppedInReports(topic) == dropped; });
      held.release();
      exiting.join();
    } else {
      held.release();
      const bool drained = waitFor([&] { return held.got().back() == std::to_string(kFrames - 1); }, 60s);
      EXPECT_TRUE(drained);
      reported = waitFor([&] { return droppedInReports(topic) == dropped; });
      EXPECT_EQ(held.got().size(), 1 + kFits);
    }
    quor::setLogSink(nullptr);
    ASSERT_TRUE(read);
    EXPECT_TRUE(reported) << droppedInReports(topic) << " of " << dropped << " reported";
    EXPECT_EQ(droppedInReports(topic), dropped);
  }
}

// No delivery reaches a subscriber whose teardown returned, however many
// frames are still on their way.
TEST_F(AgentNode, NoDeliveryAfterTheSubscriberIsGone) {
  start(quor::NODE_AGENT_TCP);
  for (int round = 0; round < 20; ++round) {
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto late = std::make_shared<std::atomic<int>>(0);
    auto sub = subscribe("/heard", [alive, late](const std::shared_ptr<const quor::std_msgs::String>&) {
      if (!alive->load()) (*late)++;
    });
    const uint32_t id = sub->getTopicId();
    for (int i = 0; i < 20; ++i) agent_->send(id, text("x"));
    sub.reset();
    alive->store(false);
    agent_->send(id, text("after"));
    agent_->send(TopicInfo::ID_QUORSERVICE_REQUEST, text(std::to_string(round)));
    ASSERT_TRUE(waitFor([&] { return node_->getServiceList() == std::to_string(round); }));
    EXPECT_EQ(late->load(), 0);
  }
}

// Two callbacks, each on its topic's own thread, that drop (or switch off)
// each other's subscriber at once: both finish, and neither teardown waits
// for the other's pool, whose running task is the other callback waiting
// for this one.
TEST_F(AgentNode, CallbacksTearingDownEachOthersSubscriberFinishWithoutWaitingForThePools) {
  start(quor::NODE_AGENT_TCP);
  struct Case {
    const char* name;
    bool b_disables;  // B's callback switches A off instead of dropping it
  };
  const Case kCases[] = {{"drop and drop", false}, {"drop and disable", true}};
  constexpr int kRounds = 4;
  for (const auto& c : kCases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
      const std::string suffix = std::to_string(round) + (c.b_disables ? "d" : "");
      std::atomic<int> entered{0};
      std::atomic<int> finished{0};
      std::unique_ptr<StringSub> a;
      std::unique_ptr<StringSub> b;
      // Each acts once both have begun (bounded: a callback that never meets
      // the other still tears down).
      auto meet = [&entered] {
        ++entered;
        waitFor([&entered] { return entered.load() >= 2; }, 5s);
      };
      a = subscribe("/a" + suffix, [&](const std::shared_ptr<const quor::std_msgs::String>&) {
        meet();
        b.reset();
        ++finished;
      });
      b = subscribe("/b" + suffix, [&, c](const std::shared_ptr<const quor::std_msgs::String>&) {
        meet();
        if (c.b_disables) {
          a->setEnabled(false);
        } else {
          a.reset();
        }
        ++finished;
      });

      bool both = false;
      const std::string out = agenttest::screenLog([&] {
        agent_->send(a->getTopicId(), text("go"));
        agent_->send(b->getTopicId(), text("go"));
        both = waitFor([&] { return finished.load() == 2; }, 20s);
      });
      if (!both) {
        // The pool threads are stuck for good on this frame's locals.
        std::fprintf(stderr, "%s, round %d: %d callbacks finished\n", c.name, round, finished.load());
        std::_Exit(13);
      }
      EXPECT_EQ(out.find("Blocked"), std::string::npos) << out;
      EXPECT_EQ(b, nullptr);
      EXPECT_TRUE(c.b_disables ? a && !a->getEnabled() : a == nullptr);
      a.reset();
    }
  }
}

// A service client sends its requests and takes its responses on one
// channel, announced once as a request publisher and once as a response
// subscriber.
TEST_F(AgentNode, ServiceCallsTravelOnTheClientsOneChannel) {
  start(quor::NODE_AGENT_TCP);
  agent_->setResponder([](uint32_t, const std::vector<uint8_t>& payload, std::vector<uint8_t>* reply) {
    quor::peripheral::PeripheralSrvRequest request;
    if (request.deserialize(payload.data(), static_cast<int>(payload.size())) < 0) return false;
    quor::peripheral::PeripheralSrvResponse response;
    response.id = request.id;
    response.result = 7;
    *reply = wireOf(response);
    return true;
  });
  agent_->setLists("", "", "");
  auto client = std::make_unique<quor::ServiceClient<quor::peripheral::PeripheralSrv>>("/peripheral");
  ASSERT_TRUE(node_->serviceClient(client.get()));

  ASSERT_TRUE(agent_->waitForCount(TopicInfo::ID_SERVICE_CLIENT, 1));
  ASSERT_TRUE(agent_->waitForCount(5, 1));
  TopicInfo request_side, response_side;
  ASSERT_TRUE(decode(agent_->framesOn(TopicInfo::ID_SERVICE_CLIENT).front(), &request_side));
  ASSERT_TRUE(decode(agent_->framesOn(5).front(), &response_side));
  EXPECT_EQ(request_side.topic_id, client->getTopicId());
  EXPECT_EQ(response_side.topic_id, client->getTopicId());
  EXPECT_EQ(request_side.topic_name, "/peripheral");
  ASSERT_TRUE(waitFor([&] { return client->negotiated(); }));

  quor::peripheral::PeripheralSrv srv;
  ASSERT_TRUE(client->call(srv, 5.0));
  EXPECT_EQ(srv.response.result, 7);
  EXPECT_EQ(srv.response.id, srv.request.id);
}

// Endpoints come and go while the keep-alive announces every endpoint: an
// announcement never reads an endpoint that is gone.
TEST_F(AgentNode, EndpointsComeAndGoWhileTheKeepAliveRuns) {
  start(quor::NODE_AGENT_UDP);
  std::atomic<bool> running{true};
  std::thread announcer([&] {
    for (int i = 0; i < 100000 && running.load(); ++i) node_->negotiateTopics();
  });
  for (int i = 0; i < 200; ++i) {
    auto publisher = advertise("p" + std::to_string(i));
    auto sub = subscribe("/s", [](const std::shared_ptr<const quor::std_msgs::String>&) {});
    agent_->send(sub->getTopicId(), text("x"));
  }
  running = false;
  announcer.join();
  EXPECT_TRUE(node_->ok());
}

// The process-wide nodes: both made by the first call, one per link kind.
TEST(AgentNodeInstance, OneNodePerLinkKindMadeTogether) {
  auto r = testsupport::runInChild([] {
    int made = 0;
    NodeHandleAgent::setTransportMaker([&made](quor::NodeType) -> std::unique_ptr<quor::TransportBase> {
      ++made;
      return std::make_unique<FakeTransport>(50ms);
    });
    NodeHandleAgent* udp = NodeHandleAgent::getInstance(quor::NODE_AGENT_UDP);
    CHILD_CHECK(made == 2, 2);
    CHILD_CHECK(NodeHandleAgent::getInstance(quor::NODE_AGENT_TCP) != udp, 3);
    CHILD_CHECK(NodeHandleAgent::getInstance(quor::NODE_DDS) == udp, 4);
    CHILD_CHECK(NodeHandleAgent::getInstance(quor::NODE_AGENT_TCP)->node_type() == quor::NODE_AGENT_TCP, 5);
    CHILD_CHECK(quor::agentNodeHandle(quor::NODE_AGENT_UDP) == udp, 6);
    CHILD_CHECK(!udp->ok(), 7);
    return 0;
  });
  ASSERT_TRUE(r.exited) << testsupport::describe(r);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
