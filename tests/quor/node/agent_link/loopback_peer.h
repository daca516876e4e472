#pragma once
// The agent's side of a link, on plain sockets of the system, so a test of
// the transports does not check them against themselves: a TCP listener on
// 127.0.0.1:11315 and a UDP socket on 127.0.0.1:11316. Every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace agentlink {

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// True when `fd` becomes readable (or hung up) within `bound`.
inline bool readable(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(bound.count())) > 0;
}

// The calling thread's kernel id, for waitBlockedInPoll on another thread.
inline int threadId() { return static_cast<int>(::syscall(SYS_gettid)); }

// True once thread `tid` of this process sleeps in poll (where a link's
// reader waits for bytes) within `bound`: a test that closes the link then
// knows it wakes a blocked reader, not one that has yet to start.
inline bool waitBlockedInPoll(int tid, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    long number = -1;
    if (in >> number && (number == SYS_poll || number == SYS_ppoll)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class TcpListener {
 public:
  // `backlog` 0 with no accept lets one connection wait and drops the
  // handshake of the ones after it: a peer that never answers.
  explicit TcpListener(int backlog = 4) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopback(11315);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, backlog) == 0;
  }
  ~TcpListener() {
    closeClient();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool accept(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    if (!readable(fd_, bound)) return false;
    client_ = ::accept(fd_, nullptr, nullptr);
    return client_ >= 0;
  }
  // Sends everything or fails.
  bool send(const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Exactly `count` bytes, or what came before `bound` passed.
  std::vector<uint8_t> receive(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::vector<uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    uint8_t chunk[65536];
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(client_, left)) break;
      const ssize_t n = ::recv(client_, chunk, std::min(sizeof chunk, count - out.size()), 0);
      if (n <= 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
    return out;
  }
  // Appends what one receive brings, at most `room` bytes; false at the end
  // of the stream, on an error or when nothing came within `bound`.
  bool receiveSome(std::vector<uint8_t>* out, size_t room, std::chrono::milliseconds bound) {
    if (!readable(client_, bound)) return false;
    const size_t at = out->size();
    out->resize(at + room);
    const ssize_t n = ::recv(client_, out->data() + at, room, 0);
    out->resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
    return n > 0;
  }
  // Ends the connection with a reset rather than an orderly close, as an
  // agent that crashes does.
  void resetClient() {
    if (client_ < 0) return;
    linger hard{1, 0};
    ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    closeClient();
  }
  // True when the transport's side closed (end of stream) within `bound`.
  bool seesEnd(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    uint8_t byte;
    return readable(client_, bound) && ::recv(client_, &byte, 1, 0) == 0;
  }
  void closeClient() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

 private:
  int fd_ = -1;
  int client_ = -1;
  bool ok_ = false;
};

class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 16 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr = loopback(11316);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~UdpPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // One datagram, empty when none came within `bound`; its sender becomes
  // where sendBack goes.
  std::vector<uint8_t> receive(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    if (!readable(fd_, bound)) return {};
    std::vector<uint8_t> out(65536);
    socklen_t len = sizeof from_;
    const ssize_t n = ::recvfrom(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from_), &len);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  // Where the transport's last datagram came from: its socket's address.
  const sockaddr_in& transport() const { return from_; }
  bool sendBack(const std::vector<uint8_t>& datagram) {
    return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&from_),
                    sizeof from_) == static_cast<ssize_t>(datagram.size());
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  sockaddr_in from_{};
};

// A sender on another loopback address than the agent's: the link takes no
// notice of its datagrams, yet they fill the node's socket like any others.
class Stranger {
 public:
  Stranger() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = loopback(0);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Stranger() {
    if (fd_ >= 0) ::close(fd_);
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;
  bool ok() const { return ok_; }
  // `count` datagrams of the largest size the link sends (64516 bytes).
  void flood(const sockaddr_in& to, int count) {
    const std::vector<uint8_t> datagram(64516);
    for (int i = 0; i < count; ++i) {
      ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// How many datagrams the UDP socket bound to local `port` has dropped, as the
// system counts them for this network; -1 when no such socket is listed.
inline long udpDrops(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, field, last;
    if (!(fields >> slot >> local)) continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    while (fields >> field) last = field;
    return last.empty() ? -1 : std::stol(last);
  }
  return -1;
}

// The count of a UDP link's report of messages given up for datagrams its
// socket lost; 0 for any other text.
inline size_t messagesGivenUpIn(const char* text) {
  size_t n = 0;
  int end = 0;
  if (std::sscanf(text, "UDPTransport::read: dropped %zu%n", &n, &end) == 1 &&
      std::strcmp(text + end, " messages whose fragments the socket lost (receive buffer full)") == 0) {
    return n;
  }
  return 0;
}

// A fragment of the UDP link: index, count (both little-endian u16), data.
inline std::vector<uint8_t> fragment(uint16_t index, uint16_t count, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(4 + data.size());
  out[0] = static_cast<uint8_t>(index);
  out[1] = static_cast<uint8_t>(index >> 8);
  out[2] = static_cast<uint8_t>(count);
  out[3] = static_cast<uint8_t>(count >> 8);
  std::copy(data.begin(), data.end(), out.begin() + 4);
  return out;
}

// `size` bytes that differ from their neighbours, so a moved or lost piece shows.
inline std::vector<uint8_t> pattern(size_t size, uint8_t seed = 0) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 31 + (i >> 8) + seed);
  return out;
}

}  // namespace agentlink
