#include "quor/node/agent/udp_transport.h"

#include <cstring>
#include <iostream>
#include <thread>

#include "quor/msgs/quor_msgs/log.h"
#include "quor/node/agent/agent_frame.h"
#include "quor/node/agent/transport_factory.h"
#include "quor/runtime/log.h"

namespace quor {

namespace {

constexpr const char* kSource = "src/impl/udptransport";
// The largest datagram IPv4 carries: a longer fragment than the link sends
// is then seen whole and judged, never cut short by the receive call.
constexpr size_t kDatagramRoom = 65536;

}  // namespace

UDPTransport::~UDPTransport() { close(); }

std::shared_ptr<UDPTransport::Link> UDPTransport::currentLink() {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_;
}

bool UDPTransport::isConnected() { return connected_.load(); }

void UDPTransport::close() {
  std::shared_ptr<Link> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
    pause_.interrupt();
    old = std::move(link_);
  }
  agent::shutdownLink(old);
}

bool UDPTransport::connect(std::string address) {
  const auto deadline = std::chrono::steady_clock::now() + agent::kConnectDeadline;
  connected_ = false;
  pause_.arm();
  // A failed attempt waits out the deadline like a successful one, so a
  // loop that retries does not spin.
  auto fail = [&] {
    pause_.waitUntil(deadline);
    return false;
  };

  asio::ip::address ip;
  if (!agent::parseAgentAddress(address, &ip) || !ip.is_v4()) {
    std::cerr << "UDPTransport::connect(): the agent address must be an IPv4 address: " << address << std::endl;
    return fail();
  }
  if (!io_) io_ = std::make_shared<asio::io_context>();
  auto link = std::make_shared<Link>(io_);
  asio::error_code ec;
  link->socket.open(asio::ip::udp::v4(), ec);
  if (ec) {
    agent::printLinkError("UDPTransport::open(): ", ec);
    return fail();
  }
  link->socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferSize), ec);
  if (ec) {
    agent::printLinkError("UDPTransport::open(): receive buffer: ", ec);
    return fail();
  }
  link->socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) {
    agent::printLinkError("UDPTransport::bind(): ", ec);
    return fail();
  }
  // Reads wait for a datagram on their own, so a shutdown can wake them.
  link->socket.non_blocking(true, ec);
  if (ec) {
    agent::printLinkError("UDPTransport::open(): ", ec);
    return fail();
  }
  link->peer = asio::ip::udp::endpoint(ip, kPort);
  if (pause_.waitUntil(deadline)) return false;

  std::shared_ptr<Link> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A close while this connect waited wins: the link stays down.
    if (pause_.interrupted()) return false;
    old = std::move(link_);
    link_ = link;
  }
  agent::shutdownLink(old);
  {
    // The old link's reader, woken above, lets go of the assembly; the new
    // link assembles only its own peer's datagrams, from nothing.
    std::lock_guard<std::recursive_mutex> lock(receive_mutex_);
    agent::DatagramSource peer;
    peer.address = ip.to_v4().to_uint();
    peer.port = kPort;
    assembler_ = std::make_unique<agent::FragmentAssembler>(peer, agent::kMaxFrameSize);
  }
  std::cout << "UDPTransport::init() - portName: " << address << std::endl;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (link_ != link) return false;
    connected_ = true;
  }
  return true;
}

int UDPTransport::read(uint8_t* buf, int len) {
  std::lock_guard<std::recursive_mutex> guard(receive_mutex_);
  if (!connected_ || buf == nullptr || len <= 0 || !assembler_) return 0;
  std::shared_ptr<Link> link = currentLink();
  if (!link) return 0;
  if (datagram_.size() < kDatagramRoom) datagram_.resize(kDatagramRoom);
  // Each pass takes one datagram or sleeps until one arrives or the link is
  // shut down; a link no longer current ends the read.
  for (;;) {
    asio::error_code ec;
    asio::ip::udp::endpoint sender;
    const size_t n = link->socket.receive_from(asio::buffer(datagram_), sender, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
      agent::waitReadable(link->socket.native_handle(), ec);
      if (currentLink() != link || !connected_) return 0;
      continue;
    }
    if (currentLink() != link || !connected_) return 0;
    if (ec) {
      mtrace(quor_msgs::Log::ERROR, kSource, 125, "read", false, "UDPTransport::read: %s", ec.message().c_str());
      return 0;
    }
    agent::DatagramSource from;
    if (sender.address().is_v4()) from.address = sender.address().to_v4().to_uint();
    from.port = sender.port();
    switch (assembler_->add(from, datagram_.data(), n)) {
      case agent::FragmentAssembler::Result::kPending:
        continue;
      case agent::FragmentAssembler::Result::kDropped:
        return 0;
      case agent::FragmentAssembler::Result::kComplete:
        break;
    }
    const size_t size = assembler_->messageSize();
    if (size > static_cast<size_t>(len)) {
      mtrace(quor_msgs::Log::WARN, kSource, 101, "read", false, "%s", "UDPTransport::read: Bad overflow");
      return 0;
    }
    if (size > 0) std::memcpy(buf, assembler_->message(), size);
    return static_cast<int>(size);
  }
}

bool UDPTransport::write(const uint8_t* buf, int len) {
  std::lock_guard<std::recursive_mutex> guard(send_mutex_);
  if (!connected_ || buf == nullptr || len <= 0) return false;
  std::shared_ptr<Link> link = currentLink();
  if (!link) return false;
  bool first = true;
  return agent::sendFragments(buf, static_cast<size_t>(len), [&](const uint8_t* datagram, size_t size) {
    // Paced so that an agent reading one datagram at a time keeps up with
    // a message of many.
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    first = false;
    const auto deadline = std::chrono::steady_clock::now() + agent::kSendBound;
    asio::error_code ec;
    // Each pass sends the datagram or waits for room, never past the deadline.
    for (;;) {
      link->socket.send_to(asio::buffer(datagram, size), link->peer, 0, ec);
      if (!ec) return true;
      if (ec == asio::error::interrupted) continue;
      if (ec != asio::error::would_block && ec != asio::error::try_again) break;
      if (!agent::waitWritable(link->socket.native_handle(), deadline, ec)) break;
    }
    mtrace(quor_msgs::Log::ERROR, kSource, 171, "write", false, "UDPTransport::write: %s", ec.message().c_str());
    return false;
  });
}

std::unique_ptr<TransportBase> makeUdpTransport() { return std::make_unique<UDPTransport>(); }

}  // namespace quor
