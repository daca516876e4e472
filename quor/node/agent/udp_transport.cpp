#include "quor/node/agent/udp_transport.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "platform/datagram_socket.h"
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

std::string lostText(size_t count) {
  char text[160];
  std::snprintf(text, sizeof text,
                "UDPTransport::read: dropped %zu messages whose fragments the socket lost (receive buffer full)",
                count);
  return text;
}

}  // namespace

UDPTransport::~UDPTransport() {
  close();
  setReportRoad(nullptr);
  // Nothing reports after this.
  reportHeld();
}

std::shared_ptr<UDPTransport::Link> UDPTransport::currentLink() {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_;
}

bool UDPTransport::isConnected() { return connected_.load(); }

void UDPTransport::close() {
  std::shared_ptr<Link> old;
  {
    // The receive lock first: a read taking a datagram finishes with it, and
    // none takes another once the link is down. What the reads held back
    // stays held: the link is down, so a report now would reach no agent.
    std::lock_guard<std::recursive_mutex> receive(receive_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
    pause_.interrupt();
    old = std::move(link_);
  }
  agent::shutdownLink(old);
}

void UDPTransport::reportHeld() { reportGivenUp("reportHeld", __LINE__); }

void UDPTransport::reportGivenUp(const char* function, int line) {
  size_t lost = 0;
  bool sent = false;
  {
    // What the send logs (a failed write) reaches the sink once the report
    // lock is let go.
    detail::SinkLinesAfterLocks lines_after_lock;
    std::lock_guard<std::mutex> report(report_mutex_);
    {
      // Under the receive lock: every message given up so far is either in
      // a report already or taken here, never in both.
      std::lock_guard<std::recursive_mutex> receive(receive_mutex_);
      lost = takeHeldLost();
    }
    if (lost == 0) return;
    if (road_) {
      sent = road_(Report{quor_msgs::Log::WARN, kSource, line, function, lostText(lost)});
      if (!sent) {
        // No agent heard of them: the next report, or the node's, has them.
        std::lock_guard<std::recursive_mutex> receive(receive_mutex_);
        lost_ += lost;
        return;
      }
    }
  }
  const agent::ReportSentAlready on_the_link(sent);
  mtrace(quor_msgs::Log::WARN, kSource, line, function, false, "%s", lostText(lost).c_str());
}

void UDPTransport::setReportRoad(ReportRoad road) {
  std::lock_guard<std::mutex> report(report_mutex_);
  road_ = std::move(road);
}

void UDPTransport::stopReceiving() {
  // A read taking a datagram finishes with it first; no read takes one after.
  std::lock_guard<std::recursive_mutex> receive(receive_mutex_);
  receiving_ = false;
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
    agent::printLine(stderr, "UDPTransport::connect(): the agent address must be an IPv4 address: " + address);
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
  // Past the system's limit for ordinary processes where this one may: the
  // room is what keeps an agent's burst from being dropped.
  if (!platform::forceReceiveBuffer(link->socket.native_handle(), kReceiveBufferSize)) {
    link->socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferSize), ec);
    if (ec) {
      agent::printLinkError("UDPTransport::open(): receive buffer: ", ec);
      return fail();
    }
  }
  // Without the count a message joined from two across a drop would pass
  // as whole; a system that keeps none leaves the link as it was.
  platform::countDroppedDatagrams(link->socket.native_handle());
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
    // link assembles only its own peer's datagrams, from nothing. What the
    // old assembly gave up is held with the rest, for the node to report
    // once the new link carries its records.
    std::lock_guard<std::recursive_mutex> lock(receive_mutex_);
    if (assembler_) lost_ += assembler_->takeLost();
    agent::DatagramSource peer;
    peer.address = ip.to_v4().to_uint();
    peer.port = kPort;
    assembler_ = std::make_unique<agent::FragmentAssembler>(
        peer, agent::kMaxFrameSize, [this](int line, const char* text) {
          lines_.push_back({quor_msgs::Log::WARN, line, text});
        });
  }
  agent::printLine(stdout, "UDPTransport::init() - portName: " + address);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (link_ != link) return false;
    connected_ = true;
  }
  return true;
}

int UDPTransport::read(uint8_t* buf, int len) {
  if (!connected_ || buf == nullptr || len <= 0) return 0;
  std::shared_ptr<Link> link = currentLink();
  if (!link) return 0;
  // Each pass takes one datagram, or sleeps until one arrives or the link is
  // shut down; a link no longer current ends the read.
  for (;;) {
    int result = 0;
    Step step;
    std::vector<Line> lines;
    bool report_lost = false;
    {
      std::lock_guard<std::recursive_mutex> guard(receive_mutex_);
      step = takeDatagram(link, buf, len, &result);
      lines.swap(lines_);
      report_lost = std::exchange(lost_report_due_, false);
    }
    for (const Line& l : lines) {
      mtrace(l.level, kSource, l.line, "read", false, "%s", l.text.c_str());
    }
    if (report_lost) reportGivenUp("read", __LINE__);
    if (step == Step::kDone) return result;
    if (step == Step::kWait) {
      asio::error_code ec;
      agent::waitReadable(link->socket.native_handle(), ec);
      if (currentLink() != link || !connected_) return 0;
    }
  }
}

UDPTransport::Step UDPTransport::takeDatagram(const std::shared_ptr<Link>& link, uint8_t* buf, int len,
                                              int* result) {
  *result = 0;
  if (!connected_ || !assembler_ || !receiving_) return Step::kDone;
  if (datagram_.size() < kDatagramRoom) datagram_.resize(kDatagramRoom);
  asio::error_code ec;
  platform::Datagram got;
  int error = 0;
  if (!platform::receiveDatagram(link->socket.native_handle(), datagram_.data(), datagram_.size(), &got, &error)) {
    ec = asio::error_code(error, asio::error::get_system_category());
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
    return Step::kWait;
  }
  if (currentLink() != link || !connected_) return Step::kDone;
  if (ec) {
    lines_.push_back({quor_msgs::Log::ERROR, 125, "UDPTransport::read: " + ec.message()});
    return Step::kDone;
  }
  agent::DatagramSource from;
  from.address = got.address;
  from.port = got.port;
  const auto taken = assembler_->add(from, datagram_.data(), got.size, got.drops);
  reportLost();
  switch (taken) {
    case agent::FragmentAssembler::Result::kPending:
      return Step::kNext;
    case agent::FragmentAssembler::Result::kDropped:
      return Step::kDone;
    case agent::FragmentAssembler::Result::kComplete:
      break;
  }
  const size_t size = assembler_->messageSize();
  if (size > static_cast<size_t>(len)) {
    lines_.push_back({quor_msgs::Log::WARN, 101, "UDPTransport::read: Bad overflow"});
    return Step::kDone;
  }
  if (size > 0) std::memcpy(buf, assembler_->message(), size);
  *result = static_cast<int>(size);
  return Step::kDone;
}

void UDPTransport::reportLost() {
  lost_ += assembler_->takeLost();
  if (lost_ == 0 || lost_report_due_ || !lost_report_.due()) return;
  lost_report_due_ = true;
}

size_t UDPTransport::takeHeldLost() {
  const size_t held = std::exchange(lost_, 0);
  return held + (assembler_ ? assembler_->takeLost() : 0);
}

bool UDPTransport::write(const uint8_t* buf, int len) {
  // A failed send's line reaches the sink once the send lock is let go.
  detail::SinkLinesAfterLocks lines_after_lock;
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
