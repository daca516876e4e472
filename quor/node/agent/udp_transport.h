#pragma once
// The agent link over UDP (node type 2): frames cut into numbered datagrams
// to the agent's port 11316 and put together again on receipt. There is no
// handshake: connected means the socket is open, bound and has a peer.
#include <asio.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quor/node/agent/link_socket.h"
#include "quor/node/agent/transport.h"
#include "quor/node/agent/udp_fragments.h"

namespace quor {

class UDPTransport : public TransportBase {
 public:
  static constexpr unsigned short kPort = 11316;
  // Room for a maximum-size message and more in the kernel's queue.
  static constexpr int kReceiveBufferSize = 0xC00040;

  UDPTransport() = default;
  ~UDPTransport() override;
  UDPTransport(const UDPTransport&) = delete;
  UDPTransport& operator=(const UDPTransport&) = delete;

  // The socket is IPv4 only: any other agent address is refused.
  bool connect(std::string address) override;
  // One whole message, or 0 (not connected, an error, a message given up).
  // A close on another thread wakes it.
  int read(uint8_t* buf, int len) override;
  // Sends the message as fragments 1 ms apart; false for an empty message.
  bool write(const uint8_t* buf, int len) override;
  bool isConnected() override;
  void close() override;

 private:
  struct Link : agent::SocketLink<asio::ip::udp::socket> {
    using SocketLink::SocketLink;
    asio::ip::udp::endpoint peer;
  };

  std::shared_ptr<Link> currentLink();

  std::atomic<bool> connected_{false};
  std::shared_ptr<asio::io_context> io_;  // made by the first connect, kept
  // Guards link_. Lock order: receive_mutex_, then mutex_, then pause_'s own;
  // send_mutex_ is never held with receive_mutex_.
  std::mutex mutex_;
  std::shared_ptr<Link> link_;
  agent::LinkPause pause_;
  // Held for a whole read: the assembly and the datagram buffer.
  std::recursive_mutex receive_mutex_;
  std::unique_ptr<agent::FragmentAssembler> assembler_;
  std::vector<uint8_t> datagram_;
  // Held for a whole write, so fragments of two messages never interleave.
  std::recursive_mutex send_mutex_;
};

}  // namespace quor
