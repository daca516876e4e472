#pragma once
// The test agent on real sockets of 127.0.0.1, where an agent process
// listens: TCP on 11315 (one node at a time, taken again after a drop) or UDP
// on 11316 (answering whichever address the node's datagrams come from, in
// fragments as the node cuts its own). The agent's protocol is TestAgent's:
// an in-memory link stands between it and the socket, so what the node sends
// reaches the agent as whole bytes and what the agent sends goes out as one
// message per frame.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/fake_transport.h"
#include "tests/support/test_agent.h"

namespace testsupport {

class SocketAgent {
 public:
  enum class Kind { kTcp, kUdp };

  explicit SocketAgent(Kind kind);
  ~SocketAgent();
  SocketAgent(const SocketAgent&) = delete;
  SocketAgent& operator=(const SocketAgent&) = delete;

  // False when the port could not be bound (another agent holds it).
  bool ok() const { return ok_; }
  TestAgent& agent() { return agent_; }
  // Waits at most `bound` for a node: a TCP connection taken, or a first
  // datagram over UDP.
  bool waitForPeer(std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // TCP: closes the node's connection, as an agent that restarts does, and
  // takes the next one. Frames the agent sends meanwhile are lost.
  void dropPeer();
  // TCP connections taken so far.
  int accepted() const { return accepted_.load(); }
  // UDP: the port the node's last datagram came from, 0 before the first.
  uint16_t udpPeerPort() const;
  // UDP: one datagram to the node as it stands, outside the agent's frames
  // (a fragment of the test's own making); false when it did not go.
  bool sendDatagram(const std::vector<uint8_t>& datagram);

 private:
  void receiveLoop();
  void sendLoop();
  bool sendToPeer(const uint8_t* data, size_t size);
  void closeClient();

  const Kind kind_;
  FakeTransport link_;
  TestAgent agent_;
  bool ok_ = false;
  int fd_ = -1;
  // The node's end: the accepted TCP socket, or where UDP answers go.
  mutable std::mutex peer_mutex_;
  int client_ = -1;
  bool have_udp_peer_ = false;
  uint32_t udp_address_ = 0;
  uint16_t udp_port_ = 0;
  std::atomic<bool> peer_seen_{false};
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread receiver_;
  std::thread sender_;
};

}  // namespace testsupport
