#include "quor/node/agent/tcp_transport.h"

#include <exception>

#include "quor/msgs/quor_msgs/log.h"
#include "quor/node/agent/transport_factory.h"
#include "quor/runtime/log.h"

namespace quor {

namespace {

constexpr const char* kSource = "src/impl/tcptransport";

struct ConnectOutcome {
  bool done = false;
  asio::error_code ec;
};

}  // namespace

TCPTransport::~TCPTransport() { close(); }

std::shared_ptr<TCPTransport::Link> TCPTransport::currentLink() {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_;
}

bool TCPTransport::isConnected() { return connected_.load(); }

void TCPTransport::close() {
  std::shared_ptr<Link> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
    pause_.interrupt();
    if (connecting_) {
      // The attempt runs on the connecting thread's I/O context; closing
      // its socket there ends the attempt at once without a second thread
      // touching the socket.
      std::shared_ptr<Link> attempt = connecting_;
      asio::post(*attempt->io, [attempt] {
        asio::error_code ignored;
        attempt->socket.close(ignored);
      });
    }
    old = std::move(link_);
  }
  agent::shutdownLink(old);
}

bool TCPTransport::closeLink(const std::shared_ptr<Link>& link) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (link_ != link) return false;
    connected_ = false;
    link_.reset();
  }
  agent::shutdownLink(link);
  return true;
}

bool TCPTransport::connect(std::string address) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + agent::kConnectDeadline;
  connected_ = false;
  pause_.arm();

  asio::ip::address ip;
  if (!agent::parseAgentAddress(address, &ip)) {
    agent::printLine(stderr, "TCPTransport::init() connect socket: not an IP address: " + address);
    pause_.waitUntil(deadline);
    return false;
  }
  if (!io_) io_ = std::make_shared<asio::io_context>();
  auto attempt = std::make_shared<Link>(io_);
  std::shared_ptr<Link> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(link_);
    connecting_ = attempt;
  }
  agent::shutdownLink(old);

  auto outcome = std::make_shared<ConnectOutcome>();
  io_->restart();
  attempt->socket.async_connect(asio::ip::tcp::endpoint(ip, kPort), [outcome](const asio::error_code& ec) {
    outcome->done = true;
    outcome->ec = ec;
  });
  // Each pass runs one handler or reaches the deadline.
  while (!outcome->done && steady_clock::now() < deadline) io_->run_one_until(deadline);

  asio::error_code ec = outcome->done ? outcome->ec : asio::error_code(asio::error::timed_out);
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connecting_.reset();
    if (!ec && pause_.interrupted()) ec = asio::error::operation_aborted;
    if (!ec) {
      asio::error_code option_ec;
      // Frames go out whole in one write; holding small ones back for
      // coalescing would only add delay to a control loop's commands.
      attempt->socket.set_option(asio::ip::tcp::no_delay(true), option_ec);
      // Writes wait for room with their own bound, reads wait on their own.
      attempt->socket.non_blocking(true, ec);
    }
    if (!ec) {
      link_ = attempt;
      connected_ = true;
      ok = true;
    }
  }
  if (ok) {
    agent::printLine(stdout, "TCPTransport::connect() - portName: " + address);
    return true;
  }
  // Ends an attempt still in progress, and runs what the close and the
  // aborted attempt left queued, so nothing of it waits for the next connect.
  asio::error_code ignored;
  attempt->socket.close(ignored);
  io_->restart();
  io_->poll();
  agent::printLine(stderr, "TCPTransport::init() connect socket: " + ec.message());
  pause_.waitUntil(deadline);
  return false;
}

int TCPTransport::read(uint8_t* buf, int len) {
  if (!connected_) return -1;
  if (buf == nullptr || len <= 0) return 0;
  std::shared_ptr<Link> link = currentLink();
  if (!link) return -1;
  try {
    // Each pass returns or sleeps until the socket is readable; a shutdown
    // makes it readable.
    for (;;) {
      asio::error_code ec;
      const size_t n = link->socket.read_some(asio::buffer(buf, static_cast<size_t>(len)), ec);
      if (!ec && n > 0) return static_cast<int>(n);
      if (ec == asio::error::would_block || ec == asio::error::try_again || (!ec && n == 0)) {
        if (agent::waitReadable(link->socket.native_handle(), ec) || ec == asio::error::interrupted) continue;
      }
      if (ec == asio::error::interrupted) continue;
      // A link this node closed itself (its exit, or a reconnect) ends
      // without a word: the line is for the peer's close and real errors.
      if (closeLink(link)) agent::printLinkError("TCPTransport::read(): ", ec);
      return -1;
    }
  } catch (const std::exception& e) {
    closeLink(link);
    mtrace(quor_msgs::Log::ERROR, kSource, 73, "read", false, "TCPTransport::read() error: %s", e.what());
    return -1;
  }
}

bool TCPTransport::write(const uint8_t* buf, int len) {
  if (!connected_) return false;
  if (len < 0 || (buf == nullptr && len > 0)) return false;
  std::shared_ptr<Link> link = currentLink();
  if (!link) return false;
  try {
    const auto deadline = std::chrono::steady_clock::now() + agent::kSendBound;
    size_t sent = 0;
    const size_t size = static_cast<size_t>(len);
    asio::error_code ec;
    // Each pass sends some bytes or waits for room, never past the deadline.
    while (sent < size) {
      const size_t n = link->socket.write_some(asio::buffer(buf + sent, size - sent), ec);
      if (!ec) {
        sent += n;
        continue;
      }
      if (ec == asio::error::interrupted) continue;
      if (ec != asio::error::would_block && ec != asio::error::try_again) break;
      if (!agent::waitWritable(link->socket.native_handle(), deadline, ec)) break;
    }
    if (sent == size) return true;
    // As for read: a send cut short by this node's own close is no failure.
    if (closeLink(link)) agent::printLinkError("TCPTransport::write(): ", ec);
    return false;
  } catch (const std::exception& e) {
    closeLink(link);
    mtrace(quor_msgs::Log::ERROR, kSource, 93, "write", false, "TCPTransport::write() error: %s", e.what());
    return false;
  }
}

std::unique_ptr<TransportBase> makeTcpTransport() { return std::make_unique<TCPTransport>(); }

}  // namespace quor
