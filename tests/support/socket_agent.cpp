/*
 * Binds the agent's loopback port and runs two threads between that socket and the in-memory
 * link_. The receiver writes the node's bytes into link_ for the TestAgent. For TCP it passes
 * bytes on as they come; for UDP it first reassembles datagrams into whole messages. The sender
 * reads each frame the agent fed into link_ and sends it to the node. For TCP that is the accepted
 * connection; for UDP it is fragments sent to the source of the last datagram. peer_mutex_ guards
 * the connection and the UDP address. stop_ ends both loops, and socket waits last at most
 * kPollMs.
 */
#include "tests/support/socket_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "quor/node/agent/agent_frame.h"
#include "quor/node/agent/udp_fragments.h"

namespace testsupport {

namespace {

constexpr uint16_t kTcpPort = 11315;
constexpr uint16_t kUdpPort = 11316;
// How long a loop waits before it looks at the stop flag again.
constexpr int kPollMs = 20;

// Port and address are converted to network byte order.
sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Any poll event counts, including a hang-up, so recv then reports the end of the stream. Timeouts
// and errors give false.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

// If the socket or bind fails, no thread is started and ok_ stays false; the destructor copes with
// both cases.
SocketAgent::SocketAgent(Kind kind)
    : kind_(kind), link_(std::chrono::milliseconds(kPollMs)), agent_(&link_) {
  // The in-memory link stays up for the agent's whole life; the socket
  // behind it comes and goes.
  link_.connect("socket");
  const bool tcp = kind_ == Kind::kTcp;
  fd_ = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd_ < 0) return;
  // TCP: a port whose last connection lingers can be bound again at once.
  // Not for UDP, where the option lets two agents share the port and split
  // the node's datagrams between them: a second agent must fail to bind.
  int one = 1;
  if (tcp) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!tcp) {
    // Asks for 16 MiB (16 << 20 bytes) of buffer each way, so a burst of fragments has room to
    // queue.
    int size = 16 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  sockaddr_in addr = loopbackAddress(tcp ? kTcpPort : kUdpPort);
  // Only TCP listens, with a backlog of 4; UDP is ready once bound.
  ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && (!tcp || ::listen(fd_, 4) == 0);
  if (!ok_) return;
  receiver_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "agent-recv");
    receiveLoop();
  });
  sender_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "agent-send");
    sendLoop();
  });
}

// Both threads are joined before any descriptor is closed, so neither loop can use a closed
// socket.
SocketAgent::~SocketAgent() {
  stop_ = true;
  if (receiver_.joinable()) receiver_.join();
  if (sender_.joinable()) sender_.join();
  closeClient();
  if (fd_ >= 0) ::close(fd_);
}

bool SocketAgent::waitForPeer(std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!peer_seen_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void SocketAgent::dropPeer() { closeClient(); }

// Runs under peer_mutex_, so it cannot close the connection while sendToPeer is writing to it.
// Setting client_ to -1 makes the receiver accept the next connection.
void SocketAgent::closeClient() {
  std::lock_guard<std::mutex> lock(peer_mutex_);
  if (client_ >= 0) {
    ::shutdown(client_, SHUT_RDWR);
    ::close(client_);
  }
  client_ = -1;
}

void SocketAgent::receiveLoop() {
  std::vector<uint8_t> buf(quor::agent::kMaxDatagramSize);
  quor::agent::FragmentAssembler assembler({INADDR_LOOPBACK, 0}, quor::agent::kMaxFrameSize);
  while (!stop_.load()) {
    if (kind_ == Kind::kUdp) {
      if (!readable(fd_, kPollMs)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      const quor::agent::DatagramSource source{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
      {
        std::lock_guard<std::mutex> lock(peer_mutex_);
        // Every datagram's source becomes the reply address, even one that does not complete a
        // message.
        have_udp_peer_ = true;
        udp_address_ = source.address;
        udp_port_ = source.port;
      }
      peer_seen_ = true;
      if (assembler.add(source, buf.data(), static_cast<size_t>(n)) ==
          quor::agent::FragmentAssembler::Result::kComplete) {
        link_.write(assembler.message(), static_cast<int>(assembler.messageSize()));
      }
      continue;
    }
    int client;
    {
      std::lock_guard<std::mutex> lock(peer_mutex_);
      client = client_;
    }
    // Only one connection is served at a time; further connections wait in the backlog until this
    // one ends.
    if (client < 0) {
      if (!readable(fd_, kPollMs)) continue;
      const int taken = ::accept(fd_, nullptr, nullptr);
      if (taken < 0) continue;
      // TCP_NODELAY sends each small frame at once rather than batching it.
      int one = 1;
      ::setsockopt(taken, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      {
        std::lock_guard<std::mutex> lock(peer_mutex_);
        client_ = taken;
      }
      accepted_++;
      peer_seen_ = true;
      continue;
    }
    if (!readable(client, kPollMs)) continue;
    const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
    if (n > 0) {
      // TCP bytes are passed on unaligned with frames; the TestAgent's parser finds the frame
      // edges.
      link_.write(buf.data(), static_cast<int>(n));
      continue;
    }
    // The node closed its end: wait for its next connection.
    std::lock_guard<std::mutex> lock(peer_mutex_);
    // dropPeer may already have closed this descriptor and cleared client_, so it is closed only
    // if still current.
    if (client_ == client) {
      ::close(client_);
      client_ = -1;
    }
  }
}

void SocketAgent::sendLoop() {
  // One read gives one whole frame the agent sent: the buffer holds the
  // largest.
  std::vector<uint8_t> buf(quor::agent::kMaxFrameSize + 1);
  while (!stop_.load()) {
    const int n = link_.read(buf.data(), static_cast<int>(buf.size()));
    // The result of sendToPeer is ignored, so frames sent while no node is connected are lost.
    if (n > 0) sendToPeer(buf.data(), static_cast<size_t>(n));
  }
}

uint16_t SocketAgent::udpPeerPort() const {
  std::lock_guard<std::mutex> lock(peer_mutex_);
  return have_udp_peer_ ? udp_port_ : 0;
}

bool SocketAgent::sendDatagram(const std::vector<uint8_t>& datagram) {
  std::lock_guard<std::mutex> lock(peer_mutex_);
  if (kind_ != Kind::kUdp || !have_udp_peer_) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(udp_address_);
  to.sin_port = htons(udp_port_);
  return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(datagram.size());
}

// Holding peer_mutex_ keeps the descriptor open for the whole send. For TCP, the loop resends the
// remainder after a partial send. MSG_NOSIGNAL makes a closed peer return an error instead of
// raising SIGPIPE.
bool SocketAgent::sendToPeer(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(peer_mutex_);
  if (kind_ == Kind::kTcp) {
    if (client_ < 0) return false;
    size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::send(client_, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  if (!have_udp_peer_) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(udp_address_);
  to.sin_port = htons(udp_port_);
  // sendFragments calls back once per datagram; the frame counts as sent only if every datagram
  // went out whole.
  return quor::agent::sendFragments(data, size, [&](const uint8_t* datagram, size_t length) {
    return ::sendto(fd_, datagram, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(length);
  });
}

}  // namespace testsupport
