#pragma once
// The agent link over TCP (node type 1): a client connection to the agent's
// port 11315.
#include <asio.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "quor/node/agent/link_socket.h"
#include "quor/node/agent/transport.h"

namespace quor {

class TCPTransport : public TransportBase {
 public:
  static constexpr unsigned short kPort = 11315;

  TCPTransport() = default;
  ~TCPTransport() override;
  TCPTransport(const TCPTransport&) = delete;
  TCPTransport& operator=(const TCPTransport&) = delete;

  // Connects within about a second; a failed attempt still takes that long,
  // so a loop that retries does not spin. A close meanwhile ends it early.
  bool connect(std::string address) override;
  // Blocks until some bytes arrive; -1 when not connected or the link
  // failed (it is then closed). A close on another thread wakes it.
  int read(uint8_t* buf, int len) override;
  // Sends all `len` bytes; a peer that takes none of them for a while
  // counts as a failed link, so a stalled agent cannot hold a sender forever.
  bool write(const uint8_t* buf, int len) override;
  bool isConnected() override;
  void close() override;

 private:
  using Link = agent::SocketLink<asio::ip::tcp::socket>;

  std::shared_ptr<Link> currentLink();
  // Closes `link` when it is still the current one: a reader or writer that
  // failed on a link already replaced must not close its successor. False
  // when it was not: this node closed or replaced it already.
  bool closeLink(const std::shared_ptr<Link>& link);

  std::atomic<bool> connected_{false};
  std::shared_ptr<asio::io_context> io_;  // made by the first connect, kept
  // Guards link_ and connecting_. Lock order: mutex_, then pause_'s own.
  std::mutex mutex_;
  std::shared_ptr<Link> link_;        // the established connection
  std::shared_ptr<Link> connecting_;  // the attempt in progress, if any
  agent::LinkPause pause_;
};

}  // namespace quor
