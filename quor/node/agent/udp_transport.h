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
#include "quor/runtime/throttled_report.h"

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
  // The messages given up that a read's throttle held back, those of the
  // assemblies reconnects replaced included: a close or a reconnect keeps
  // them for this, since the link is down then and the node takes no record
  // for it. What is left when the transport goes is logged then, without
  // the road (the node that gave it may be half gone).
  void reportHeld() override;
  void stopReceiving() override;
  void setReportRoad(ReportRoad road) override;

 private:
  struct Link : agent::SocketLink<asio::ip::udp::socket> {
    using SocketLink::SocketLink;
    asio::ip::udp::endpoint peer;
  };

  // A line a read has to log.
  struct Line {
    int level;
    int line;
    std::string text;
  };
  enum class Step { kDone, kNext, kWait };

  std::shared_ptr<Link> currentLink();
  // Under the receive lock: takes one datagram of `link` into the assembly.
  // kDone with the read's result in `*result`, kNext for another datagram,
  // kWait when none has arrived yet.
  Step takeDatagram(const std::shared_ptr<Link>& link, uint8_t* buf, int len, int* result);
  // Under the receive lock: adds the messages the assembly gave up for
  // datagrams the socket dropped, and marks a report of them due at most
  // once a second.
  void reportLost();
  // Under the receive lock: the messages given up and not yet reported, now
  // the caller's to report.
  size_t takeHeldLost();
  // Reports every message given up and not reported yet, as `function` at
  // `line`: through the road when there is one, giving the count back when
  // it could not go; logged once it went. No lock held.
  void reportGivenUp(const char* function, int line);

  std::atomic<bool> connected_{false};
  std::shared_ptr<asio::io_context> io_;  // made by the first connect, kept
  // Guards link_. Lock order: report_mutex_, then receive_mutex_, then
  // mutex_, then pause_'s own; report_mutex_ also before send_mutex_ (a
  // report's record is written under it). send_mutex_ is never held with
  // receive_mutex_, and nothing is logged under receive_mutex_: a log line
  // may go out over this very link.
  std::mutex mutex_;
  std::shared_ptr<Link> link_;
  agent::LinkPause pause_;
  // Held while a read takes one datagram into the assembly, never while it
  // waits for one or logs: the assembly, the datagram buffer and the
  // lines the read logs once it has let go.
  std::recursive_mutex receive_mutex_;
  std::unique_ptr<agent::FragmentAssembler> assembler_;
  std::vector<uint8_t> datagram_;
  std::vector<Line> lines_;
  // Messages given up for dropped datagrams since the last report, kept
  // across closes and reconnects (a replaced assembly adds its own) until a
  // report of them has gone out.
  size_t lost_ = 0;
  ThrottledReport lost_report_;
  // A read's throttle has said to report lost_; the read does once it has
  // let go of the receive lock.
  bool lost_report_due_ = false;
  // Held by one report from taking the count to its record on the link, or
  // the count given back: two reports, or a report and a close, a reconnect
  // or an exit, never take or lose a count between them. Taken before the
  // receive lock and the node's send lock; never held while the program's
  // code runs (the sink).
  std::mutex report_mutex_;
  ReportRoad road_;  // under report_mutex_
  // Cleared for good by stopReceiving: no datagram is taken after it.
  bool receiving_ = true;
  // Held for a whole write, so fragments of two messages never interleave.
  std::recursive_mutex send_mutex_;
};

}  // namespace quor
