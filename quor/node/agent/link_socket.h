#pragma once
// What the TCP and UDP agent links share: the socket and the I/O context it
// lives on kept together, the agent address check, the error line format,
// the interruptible wait that paces reconnects, and the bounded wait for
// room to send.
#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace quor {
namespace agent {

// A socket together with the I/O context it belongs to. Readers and writers
// hold their own reference while they use it, so a link swapped out by close
// or connect lives until its last user is done, and its context outlives it.
template <typename Socket>
struct SocketLink {
  explicit SocketLink(std::shared_ptr<asio::io_context> context) : io(std::move(context)), socket(*io) {}
  std::shared_ptr<asio::io_context> io;
  Socket socket;
};

// Parses an agent address: IPv6 text first, then IPv4 dotted decimal. False
// for anything else.
bool parseAgentAddress(const std::string& text, asio::ip::address* out);

// Writes `line` and a line end to `stream` in one call: lines that two
// threads print at once (a reader and a writer failing together) stay whole.
void printLine(std::FILE* stream, const std::string& line);

// "<prefix><error text>(errno: <number>)" and a line end on standard error.
// The number is the system's error number of `ec`, and 0 for an error that
// is none of the system's (the peer's orderly close): no number is made up.
void printLinkError(const char* prefix, const asio::error_code& ec);

// Shuts a socket down in both directions, which wakes a reader or writer
// blocked on it in another thread (closing alone does not, on Linux).
template <typename Link>
void shutdownLink(const std::shared_ptr<Link>& link) {
  if (!link) return;
  asio::error_code ignored;
  link->socket.shutdown(asio::socket_base::shutdown_both, ignored);
}

// Sleeps until the socket has something to read or was shut down; false on
// an error. The socket's own wait does not sleep once the socket is set
// non-blocking, which every link socket is.
bool waitReadable(asio::detail::socket_type native, asio::error_code& ec);

// Waits at most until `deadline` for the socket to take more bytes; false on
// timeout (ec = timed_out) or error.
bool waitWritable(asio::detail::socket_type native, std::chrono::steady_clock::time_point deadline,
                  asio::error_code& ec);

// A wait that close() cuts short: a failed connect waits out its deadline
// (so a retry loop does not spin), and a close meanwhile ends the wait.
class LinkPause {
 public:
  // Forgets an earlier interruption; called as a connect starts.
  void arm();
  void interrupt();
  bool interrupted();
  // True when interrupted before `deadline`.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool interrupted_ = false;
};

// How long a connect may take, and how long one write may wait for the
// peer to take its bytes before the link counts as stalled.
constexpr std::chrono::milliseconds kConnectDeadline{1000};
constexpr std::chrono::milliseconds kSendBound{2000};

}  // namespace agent
}  // namespace quor
