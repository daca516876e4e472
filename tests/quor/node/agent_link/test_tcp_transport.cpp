#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "quor/node/agent/tcp_transport.h"
#include "quor/node/agent/transport_factory.h"
#include "tests/quor/node/agent_link/loopback_peer.h"
#include "tests/support/child_process.h"

namespace {

using agentlink::pattern;
using agentlink::TcpListener;
using std::chrono::seconds;

// Reads until `count` bytes came, the link fails, or a bounded number of reads.
std::vector<uint8_t> readBytes(quor::TransportBase& sut, size_t count) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(65536);
  for (int reads = 0; out.size() < count && reads < 100000; ++reads) {
    const int n = sut.read(buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

TEST(TcpTransport, NeverConnectedTouchesNoSocket) {
  auto sut = quor::makeTcpTransport();
  uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(sut->isConnected());
  EXPECT_EQ(sut->read(buf, sizeof buf), -1);
  EXPECT_FALSE(sut->write(buf, sizeof buf));
  sut->close();
  EXPECT_FALSE(sut->isConnected());
}

TEST(TcpTransport, CarriesBytesBothWaysAndSplitsNothing) {
  TcpListener agent;
  ASSERT_TRUE(agent.ok());
  quor::TCPTransport sut;
  testing::internal::CaptureStdout();
  const bool connected = sut.connect("127.0.0.1");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(connected);
  EXPECT_TRUE(sut.isConnected());
  EXPECT_NE(out.find("TCPTransport::connect() - portName: 127.0.0.1\n"), std::string::npos) << out;
  ASSERT_TRUE(agent.accept());

  // One byte, a control-loop command, and a frame far above the socket buffers.
  for (size_t size : {size_t{1}, size_t{120}, size_t{8388672}}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> up = pattern(size, 1);
    auto sent = std::async(std::launch::async, [&] { return sut.write(up.data(), static_cast<int>(up.size())); });
    EXPECT_EQ(agent.receive(size), up);
    EXPECT_TRUE(sent.get());

    const std::vector<uint8_t> down = pattern(size, 2);
    std::atomic<int> reader_tid{0};
    auto received = std::async(std::launch::async, [&] {
      reader_tid = agentlink::threadId();
      return readBytes(sut, size);
    });
    // The bytes find the reader asleep, as they do in a running node.
    ASSERT_TRUE(testsupport::waitFor([&] { return reader_tid.load() != 0; }));
    ASSERT_TRUE(agentlink::waitBlockedInPoll(reader_tid.load()));
    ASSERT_TRUE(agent.send(down));
    EXPECT_EQ(received.get(), down);
  }
  EXPECT_TRUE(sut.isConnected());
}

TEST(TcpTransport, RefusesBadArgumentsWithoutClosingTheLink) {
  TcpListener agent;
  ASSERT_TRUE(agent.ok());
  quor::TCPTransport sut;
  ASSERT_TRUE(sut.connect("127.0.0.1"));
  ASSERT_TRUE(agent.accept());
  uint8_t buf[4] = {};
  EXPECT_EQ(sut.read(nullptr, 4), 0);
  EXPECT_EQ(sut.read(buf, 0), 0);
  EXPECT_EQ(sut.read(buf, -5), 0);
  EXPECT_FALSE(sut.write(nullptr, 4));
  EXPECT_FALSE(sut.write(buf, -1));
  EXPECT_TRUE(sut.isConnected());
  EXPECT_TRUE(sut.write(buf, 4));
  EXPECT_EQ(agent.receive(4).size(), 4u);
}

// However a link ends, a reader blocked on it wakes and the link is down;
// the read line on standard error is for the agent's doing alone, with the
// system's number of the error, or 0 where there is none (an orderly close
// sets no error number). This node's own close is no error and says nothing.
TEST(TcpTransport, AReadEndsWithALineOnlyWhenTheAgentEndedTheLink) {
  enum class End { kThisNodeCloses, kAgentCloses, kAgentResets };
  struct Case {
    const char* name;
    End end;
    std::string want_err;
  };
  const std::string reset = std::string("TCPTransport::read(): ") + std::strerror(ECONNRESET) + "(errno: " +
                            std::to_string(ECONNRESET) + ")\n";
  const Case kCases[] = {
      {"this node closes", End::kThisNodeCloses, ""},
      {"agent closes", End::kAgentCloses, "TCPTransport::read(): End of file(errno: 0)\n"},
      {"agent resets", End::kAgentResets, reset},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TcpListener agent;
    ASSERT_TRUE(agent.ok());
    quor::TCPTransport sut;
    ASSERT_TRUE(sut.connect("127.0.0.1"));
    ASSERT_TRUE(agent.accept());
    uint8_t buf[64];
    testing::internal::CaptureStderr();
    std::atomic<int> reader_tid{0};
    auto reader = std::async(std::launch::async, [&] {
      reader_tid = agentlink::threadId();
      return sut.read(buf, sizeof buf);
    });
    const bool asleep = testsupport::waitFor([&] { return reader_tid.load() != 0; }) &&
                        agentlink::waitBlockedInPoll(reader_tid.load());
    switch (c.end) {
      case End::kThisNodeCloses: sut.close(); break;
      case End::kAgentCloses: agent.closeClient(); break;
      case End::kAgentResets: agent.resetClient(); break;
    }
    const auto status = reader.wait_for(seconds(10));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(asleep);
    ASSERT_EQ(status, std::future_status::ready) << "the link's end left its reader blocked";
    EXPECT_EQ(reader.get(), -1);
    EXPECT_EQ(err, c.want_err);
    EXPECT_FALSE(sut.isConnected());
    if (c.end == End::kThisNodeCloses) {
      EXPECT_TRUE(agent.seesEnd());
    }
    // Down for good: nothing more is read, written or printed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(sut.read(buf, sizeof buf), -1);
    EXPECT_FALSE(sut.write(buf, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST(TcpTransport, FailedConnectReportsAndTheNextOneStartsAfresh) {
  quor::TCPTransport sut;
  testing::internal::CaptureStderr();
  const bool first = sut.connect("127.0.0.1");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(first);
  EXPECT_FALSE(sut.isConnected());
  EXPECT_NE(err.find("TCPTransport::init() connect socket: "), std::string::npos) << err;

  TcpListener agent;
  ASSERT_TRUE(agent.ok());
  ASSERT_TRUE(sut.connect("127.0.0.1"));
  ASSERT_TRUE(agent.accept());
  const uint8_t byte = 7;
  EXPECT_TRUE(sut.write(&byte, 1));
  EXPECT_EQ(agent.receive(1), std::vector<uint8_t>{7});

  // A reconnect replaces the link: the agent sees the old one end.
  ASSERT_TRUE(sut.connect("127.0.0.1"));
  EXPECT_TRUE(agent.seesEnd());
}

TEST(TcpTransport, AddressesThatCannotBeReachedFailWithoutHarm) {
  // Nothing listens on the IPv6 loopback's agent port in these tests.
  for (const char* address : {"", "agent", "127.0.0.1.1", "300.1.2.3", "127.0.0.1:11315", "::1"}) {
    SCOPED_TRACE(address);
    quor::TCPTransport sut;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sut.connect(address));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("TCPTransport::init() connect socket: "), std::string::npos) << err;
    EXPECT_FALSE(sut.isConnected());
  }
}

TEST(TcpTransport, ConnectGivesUpOnAnAgentThatNeverAnswers) {
  // The listener's queue is full, so the handshake of the transport's
  // connection is dropped: the kernel alone would wait minutes.
  TcpListener agent(0);
  ASSERT_TRUE(agent.ok());
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr = agentlink::loopback(11315);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  struct Case {
    const char* name;
    bool close_meanwhile;
  };
  for (const Case& c : {Case{"deadline", false}, Case{"closed while connecting", true}}) {
    SCOPED_TRACE(c.name);
    quor::TCPTransport sut;
    testing::internal::CaptureStderr();
    auto connected = std::async(std::launch::async, [&] { return sut.connect("127.0.0.1"); });
    if (c.close_meanwhile) {
      for (int i = 0; i < 1000 && connected.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) {
        sut.close();
      }
    }
    const auto status = connected.wait_for(seconds(20));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, std::future_status::ready) << "connect waited for the kernel's handshake timeout";
    EXPECT_FALSE(connected.get());
    EXPECT_FALSE(sut.isConnected());
    // The handshake really hung: the attempt was cut, not refused.
    EXPECT_NE(err.find("TCPTransport::init() connect socket: "), std::string::npos) << err;
    EXPECT_EQ(err.find("refused"), std::string::npos) << err;
  }
  for (int fd : fillers) ::close(fd);
}

TEST(TcpTransport, AStalledAgentFailsTheWriteAndTheLink) {
  TcpListener agent;
  ASSERT_TRUE(agent.ok());
  quor::TCPTransport sut;
  ASSERT_TRUE(sut.connect("127.0.0.1"));
  ASSERT_TRUE(agent.accept());
  // The agent reads nothing: once the socket buffers are full a write can
  // make no progress and must give up rather than hold its sender forever.
  const std::vector<uint8_t> frame(8388672, 0x5A);
  testing::internal::CaptureStderr();
  bool failed = false;
  for (int i = 0; i < 64 && !failed; ++i) failed = !sut.write(frame.data(), static_cast<int>(frame.size()));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(failed);
  EXPECT_FALSE(sut.isConnected());
  EXPECT_NE(err.find("TCPTransport::write(): "), std::string::npos) << err;
  uint8_t buf[4];
  EXPECT_EQ(sut.read(buf, sizeof buf), -1);
}

}  // namespace
