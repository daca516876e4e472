#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quor/node/agent/transport_factory.h"
#include "quor/node/agent/udp_transport.h"
#include "quor/runtime/log.h"
#include "tests/quor/node/agent/screen_log.h"
#include "tests/quor/node/agent_link/loopback_peer.h"
#include "tests/support/child_process.h"

namespace {

using agentlink::fragment;
using agentlink::pattern;
using agentlink::UdpPeer;
using std::chrono::seconds;

uint16_t indexOf(const std::vector<uint8_t>& d) { return static_cast<uint16_t>(d[0] | d[1] << 8); }
uint16_t countOf(const std::vector<uint8_t>& d) { return static_cast<uint16_t>(d[2] | d[3] << 8); }

// `size` bytes (a multiple of 4) of `word` over and over, in a few copies of
// doubling length: a flood of megabytes stays quick under the thread
// sanitizer, which checks every copy call and every store.
void fillWith(uint32_t word, uint8_t* out, size_t size) {
  std::memcpy(out, &word, 4);
  for (size_t done = 4; done < size; done *= 2) std::memcpy(out + done, out, std::min(done, size - done));
}

// A transport connected to the peer, which has learnt the transport's
// address from a first message.
class UdpLink : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.ok());
    testing::internal::CaptureStdout();
    const bool connected = sut.connect("127.0.0.1");
    connect_out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(connected);
    const uint8_t hello = 1;
    ASSERT_TRUE(sut.write(&hello, 1));
    ASSERT_EQ(agent.receive(), fragment(1, 1, {1}));
  }

  UdpPeer agent;
  // Owned apart, so that a test can make it go.
  std::unique_ptr<quor::UDPTransport> owned_sut = std::make_unique<quor::UDPTransport>();
  quor::UDPTransport& sut = *owned_sut;
  std::string connect_out;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(8388672);
};

TEST(UdpTransport, NeverConnectedTouchesNoSocket) {
  auto sut = quor::makeUdpTransport();
  uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(sut->isConnected());
  EXPECT_EQ(sut->read(buf, sizeof buf), 0);
  EXPECT_FALSE(sut->write(buf, sizeof buf));
  sut->close();
  EXPECT_FALSE(sut->isConnected());
}

TEST(UdpTransport, RefusesAgentAddressesItCannotReach) {
  // The socket speaks IPv4 only: an IPv6 agent would never hear from it.
  for (const char* address : {"::1", "fe80::1", "", "agent", "300.1.2.3", "127.0.0.1:11316"}) {
    SCOPED_TRACE(address);
    quor::UDPTransport sut;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sut.connect(address));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("must be an IPv4 address"), std::string::npos) << err;
    EXPECT_FALSE(sut.isConnected());
  }
}

TEST_F(UdpLink, ConnectAnnouncesThePeer) {
  EXPECT_NE(connect_out.find("UDPTransport::init() - portName: 127.0.0.1\n"), std::string::npos) << connect_out;
  EXPECT_TRUE(sut.isConnected());
}

TEST_F(UdpLink, WriteCutsMessagesIntoNumberedFragments) {
  struct Case {
    size_t size;
    uint16_t count;
    size_t last_data;
  };
  const Case kCases[] = {{1, 1, 1}, {64512, 1, 64512}, {64513, 2, 1}, {8388672, 131, 2112}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    const std::vector<uint8_t> message = pattern(c.size);
    auto sent = std::async(std::launch::async, [&] { return sut.write(message.data(), static_cast<int>(message.size())); });
    std::vector<uint8_t> joined;
    std::vector<uint8_t> last;
    for (uint16_t i = 1; i <= c.count; ++i) {
      last = agent.receive();
      ASSERT_GE(last.size(), 4u) << "fragment " << i << " missing";
      EXPECT_EQ(indexOf(last), i);
      EXPECT_EQ(countOf(last), c.count);
      joined.insert(joined.end(), last.begin() + 4, last.end());
    }
    EXPECT_EQ(last.size() - 4, c.last_data);
    EXPECT_EQ(joined, message);
    EXPECT_TRUE(sent.get());
  }
  EXPECT_FALSE(sut.write(buffer.data(), 0));
  EXPECT_FALSE(sut.write(nullptr, 4));
  EXPECT_FALSE(sut.write(buffer.data(), -1));
  EXPECT_TRUE(agent.receive(std::chrono::milliseconds(200)).empty()) << "a refused write sent something";
}

TEST_F(UdpLink, ReadPutsMessagesTogether) {
  const std::vector<uint8_t> big = pattern(64512 * 2 + 100, 3);
  const std::vector<uint8_t> first(big.begin(), big.begin() + 64512);
  const std::vector<uint8_t> second(big.begin() + 64512, big.begin() + 2 * 64512);
  const std::vector<uint8_t> third(big.begin() + 2 * 64512, big.end());
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> datagrams;
    int read_len;
    std::vector<uint8_t> want;  // empty: the read gives up with 0
    const char* log;            // a line the read must log, or null
  };
  const std::vector<Case> kCases = {
      {"one fragment", {fragment(1, 1, {9, 8, 7})}, 8388672, {9, 8, 7}, nullptr},
      {"three fragments", {fragment(1, 3, first), fragment(2, 3, second), fragment(3, 3, third)}, 8388672, big, nullptr},
      {"too short", {{1, 0, 1}}, 8388672, {}, "UDPTransport::read: Bad no data"},
      {"no first fragment", {fragment(2, 2, {5}), fragment(1, 1, {6})}, 8388672, {6}, "UDPTransport::read: Bad frag index"},
      {"last fragment lost", {fragment(1, 3, {1}), fragment(1, 1, {2})}, 8388672, {2}, "UDPTransport::read: drop and reset data"},
      {"longer than the buffer", {fragment(1, 2, first), fragment(2, 2, {1})}, 64512, {}, "UDPTransport::read: Bad overflow"},
      {"first fragment over the buffer", {fragment(1, 1, first)}, 100, {}, "UDPTransport::read: Bad overflow"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const auto& d : c.datagrams) ASSERT_TRUE(agent.sendBack(d));
    int n = -1;
    const std::string log = agenttest::screenLog([&] { n = sut.read(buffer.data(), c.read_len); });
    ASSERT_EQ(n, static_cast<int>(c.want.size()));
    EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), buffer.begin()));
    if (c.log != nullptr) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    // Whatever a case left half done is given up by a whole message after it.
    ASSERT_TRUE(agent.sendBack(fragment(1, 1, {42})));
    agenttest::screenLog([&] { n = sut.read(buffer.data(), 8388672); });
    ASSERT_EQ(n, 1);
    EXPECT_EQ(buffer[0], 42);
  }
}

TEST_F(UdpLink, CloseWakesAReaderBlockedOnAnotherThread) {
  std::atomic<int> reader_tid{0};
  auto reader = std::async(std::launch::async, [&] {
    reader_tid = agentlink::threadId();
    return sut.read(buffer.data(), static_cast<int>(buffer.size()));
  });
  ASSERT_TRUE(testsupport::waitFor([&] { return reader_tid.load() != 0; }));
  ASSERT_TRUE(agentlink::waitBlockedInPoll(reader_tid.load()));
  sut.close();
  ASSERT_EQ(reader.wait_for(seconds(10)), std::future_status::ready) << "a closed link left its reader blocked";
  EXPECT_EQ(reader.get(), 0);
  EXPECT_FALSE(sut.isConnected());
  EXPECT_FALSE(sut.write(buffer.data(), 1));
}

// A log sink whose send stalls on a fragment warning until released, as a
// send over a busy link does.
struct StalledSink {
  static std::mutex mutex;
  static std::condition_variable cv;
  static bool stalled, released;
  static void sink(const quor::LogLine& line) {
    if (std::strstr(line.text, "Bad frag index") == nullptr) return;
    std::unique_lock<std::mutex> lock(mutex);
    stalled = true;
    cv.notify_all();
    cv.wait(lock, [] { return released; });
  }
  static bool waitStalled() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, seconds(10), [] { return stalled; });
  }
  static void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cv.notify_all();
  }
};
std::mutex StalledSink::mutex;
std::condition_variable StalledSink::cv;
bool StalledSink::stalled = false;
bool StalledSink::released = false;

// The reader's warnings may go out over this very link: while one is on its
// way, the receive side is not held, so a reconnect does not wait for it.
TEST_F(UdpLink, AWarningOnItsWayOutHoldsUpNoReconnect) {
  quor::setLogSink(&StalledSink::sink);
  auto reader = std::async(std::launch::async, [&] { return sut.read(buffer.data(), static_cast<int>(buffer.size())); });
  ASSERT_TRUE(agent.sendBack(fragment(2, 2, {5})));
  const bool stalled = StalledSink::waitStalled();
  auto reconnect = std::async(std::launch::async, [&] { return sut.connect("127.0.0.1"); });
  const bool reconnected = stalled && reconnect.wait_for(seconds(10)) == std::future_status::ready;
  StalledSink::release();
  quor::setLogSink(nullptr);
  ASSERT_TRUE(stalled);
  EXPECT_TRUE(reconnected) << "the reconnect waited for the reader's warning";
  EXPECT_TRUE(reconnect.get());
  // The reader, its line out, finds its link replaced.
  ASSERT_EQ(reader.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get(), 0);
}

TEST_F(UdpLink, ReconnectStartsANewLinkAndAssembly) {
  // Half a message on the old link must not be finished by the new one's.
  ASSERT_TRUE(agent.sendBack(fragment(1, 2, {1, 2})));
  ASSERT_TRUE(sut.connect("127.0.0.1"));
  const uint8_t hello = 2;
  ASSERT_TRUE(sut.write(&hello, 1));
  ASSERT_EQ(agent.receive(), fragment(1, 1, {2}));
  ASSERT_TRUE(agent.sendBack(fragment(2, 2, {3})));
  ASSERT_TRUE(agent.sendBack(fragment(1, 1, {4, 5})));
  int n = -1;
  agenttest::screenLog([&] { n = sut.read(buffer.data(), static_cast<int>(buffer.size())); });
  ASSERT_EQ(n, 2);
  EXPECT_EQ(buffer[0], 4);
  EXPECT_EQ(buffer[1], 5);
}

// An agent that sends whole messages back to back, faster than the node
// reads, overruns the node's socket, which then drops datagrams. The head of
// one message and the tail of a later one of the same size pass every check
// of the fragments and the frame: such a joined message must never come out.
TEST_F(UdpLink, AFloodThatOverrunsTheSocketDeliversNoJoinedMessage) {
  constexpr uint16_t kFragments = 17;
  constexpr size_t kSize = (kFragments - 1) * 64512 + 1000;
  // 30 messages (510 datagrams) are more than the socket's receive buffer
  // holds even where it is forced past the system's limit (twice 12 MB, some
  // 385 such datagrams): sent while the reader waits after each message,
  // they make the socket drop every time.
  constexpr uint32_t kOverrun = 30;
  constexpr int kDeliveries = 400;
  constexpr uint32_t kSendBound = 30000;
  std::atomic<uint32_t> sent{0};
  std::atomic<bool> stop{false};
  // Each message is its sequence number over and over, so a joined one shows.
  auto sender = std::async(std::launch::async, [&] {
    std::vector<std::vector<uint8_t>> datagrams;
    for (uint16_t i = 1; i <= kFragments; ++i) {
      datagrams.push_back(fragment(i, kFragments, std::vector<uint8_t>(i < kFragments ? 64512 : kSize % 64512)));
    }
    for (uint32_t seq = 1; seq <= kSendBound && !stop; ++seq) {
      for (auto& d : datagrams) {
        fillWith(seq, d.data() + 4, d.size() - 4);
        agent.sendBack(d);
      }
      sent = seq;
    }
    // Out of messages before the reader was done: wake it.
    if (!stop) sut.close();
  });

  int delivered = 0;
  int joined = 0;
  std::vector<uint8_t> want(kSize);
  const std::string log = agenttest::screenLog([&] {
    while (delivered < kDeliveries && sut.isConnected()) {
      const int n = sut.read(buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) continue;
      ++delivered;
      uint32_t seq;
      std::memcpy(&seq, buffer.data(), 4);
      fillWith(seq, want.data(), kSize);
      if (n != static_cast<int>(kSize) || std::memcmp(buffer.data(), want.data(), kSize) != 0) ++joined;
      const uint32_t mark = sent;
      testsupport::waitFor([&] { return sent >= mark + kOverrun || !sut.isConnected(); });
    }
    stop = true;
  });
  ASSERT_EQ(sender.wait_for(seconds(60)), std::future_status::ready);
  sender.get();

  EXPECT_EQ(delivered, kDeliveries) << "the link closed after " << sent << " messages";
  EXPECT_EQ(joined, 0) << "of " << delivered << " delivered messages";
  EXPECT_NE(log.find("whose fragments the socket lost (receive buffer full)"), std::string::npos)
      << log.substr(0, 2000);
}

// Sums the counts of the "dropped N messages" lines as they are logged.
struct DropReports {
  static std::atomic<size_t> messages;
  static void sink(const quor::LogLine& line) { messages += agentlink::messagesGivenUpIn(line.text); }
};
std::atomic<size_t> DropReports::messages{0};

// The sink and a level that lets warnings through, for one test's scope.
struct DropReportsInstalled {
  DropReportsInstalled() {
    quor::set_quor_log_level(3);
    quor::setLogSink(&DropReports::sink);
  }
  ~DropReportsInstalled() {
    quor::setLogSink(nullptr);
    quor::set_quor_log_level(-1);
  }
};

// A read throttles its reports of messages given up for dropped datagrams to
// one a second. What it holds back stays held through a close and a
// reconnect, when the link is down and no agent would hear of it, and is
// reported when the node asks or when the transport goes: the reports add up
// to every message given up. After stopReceiving no datagram is taken, so
// none is given up either.
//
// Each round here gives up exactly one message: the agent sends a message's
// first fragment, a stranger overruns the node's socket, and only once the
// read has taken everything queued does the agent send the last fragment,
// which carries the socket's new drop count. Messages lost whole, or
// headless, are never in progress and never counted, so the test makes none.
TEST_F(UdpLink, ReportsOfMessagesGivenUpAddUpWhenTheNodeAsksOrTheTransportGoes) {
  // Twice what the node's socket holds (some 385 such datagrams where its
  // buffer is forced to twice 12 MB).
  constexpr int kOverrun = 800;
  // A round takes far less than the throttle's second, so the second round's
  // report is held back; more rounds only in case one was slow.
  constexpr int kMaxRounds = 6;
  agentlink::Stranger stranger;
  ASSERT_TRUE(stranger.ok());
  // A read on another thread, once it has taken everything queued and waits
  // for the next datagram.
  auto waitingRead = [&](std::future<int>* reader) {
    std::atomic<int> tid{0};
    *reader = std::async(std::launch::async, [&] {
      tid = agentlink::threadId();
      return sut.read(buffer.data(), static_cast<int>(buffer.size()));
    });
    return testsupport::waitFor([&] { return tid.load() != 0; }) && agentlink::waitBlockedInPoll(tid.load());
  };
  // The datagrams of a round; the reader, if any, takes them as they come.
  auto round = [&](const std::function<bool()>& between) {
    agent.sendBack(fragment(1, 2, {1}));
    stranger.flood(agent.transport(), kOverrun);
    const bool ok = between();
    agent.sendBack(fragment(2, 2, {2}));
    return ok;
  };
  struct Case {
    const char* name;
    // Ends the link, or its receiving, under a reader waiting in read.
    std::function<void()> end;
    // Reports what is held; false when the transport is gone.
    std::function<bool()> report;
  };
  const Case kCases[] = {
      {"the link closes, then the node asks", [&] { sut.close(); },
       [&] {
         sut.reportHeld();
         return true;
       }},
      {"the link reconnects, then the node asks", [&] { EXPECT_TRUE(sut.connect("127.0.0.1")); },
       [&] {
         sut.reportHeld();
         return true;
       }},
      // Last, since the link receives nothing more and the transport is gone
      // after it. A round after the stop: a reader would give its message up.
      {"the link stops receiving and takes a round's datagrams no more, then the transport goes",
       [&] {
         sut.stopReceiving();
         round([] { return true; });
       },
       [&] {
         EXPECT_EQ(sut.read(buffer.data(), static_cast<int>(buffer.size())), 0);
         owned_sut.reset();
         return false;
       }},
  };
  DropReportsInstalled installed;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!sut.isConnected()) {
      ASSERT_TRUE(sut.connect("127.0.0.1"));
    }
    const uint8_t hello = 1;
    ASSERT_TRUE(sut.write(&hello, 1));
    ASSERT_EQ(agent.receive(), fragment(1, 1, {1}));
    DropReports::messages = 0;

    size_t given_up = 0;
    for (int r = 0; r < kMaxRounds && DropReports::messages >= given_up; ++r) {
      std::future<int> reader;
      ASSERT_TRUE(round([&] { return waitingRead(&reader); }));
      ASSERT_EQ(reader.wait_for(seconds(10)), std::future_status::ready);
      ASSERT_EQ(reader.get(), 0) << "the socket dropped nothing: the message came whole";
      ++given_up;
    }
    ASSERT_LT(DropReports::messages, given_up) << "no report was held back: every round took over a second";

    std::future<int> reader;
    ASSERT_TRUE(waitingRead(&reader));
    c.end();
    ASSERT_EQ(reader.wait_for(seconds(10)), std::future_status::ready) << "the link's end left its reader blocked";
    EXPECT_EQ(reader.get(), 0);
    EXPECT_LT(DropReports::messages, given_up) << "reported before the node asked";
    const bool alive = c.report();
    EXPECT_EQ(DropReports::messages, given_up);
    if (!alive) break;
    // Nothing is left to report.
    sut.reportHeld();
    sut.close();
    EXPECT_EQ(DropReports::messages, given_up);
  }
}

}  // namespace
