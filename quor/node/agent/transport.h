#pragma once
// The byte link between an agent node and its agent. The node speaks agent
// frames over it and never sees sockets, so the frame reader and the
// dispatch run the same over TCP, UDP or an in-memory link. An
// implementation bounds its own waits: connect gives up after its own
// deadline, and close wakes a reader blocked in read on another thread.
#include <cstdint>
#include <functional>
#include <string>

namespace quor {

class TransportBase {
 public:
  TransportBase() = default;
  TransportBase(const TransportBase&) = default;
  TransportBase(TransportBase&&) = default;
  TransportBase& operator=(const TransportBase&) = default;
  TransportBase& operator=(TransportBase&&) = default;
  // The node owns its transport and deletes it through this interface.
  virtual ~TransportBase() = default;

  // Opens the link to the agent at `address`; true when connected.
  virtual bool connect(std::string address) = 0;
  // Receives at most `len` bytes into `buf`, blocking until some arrive:
  // the count received, 0 when nothing came, negative when the link failed
  // or is not connected (the link is then closed).
  virtual int read(uint8_t* buf, int len) = 0;
  // Sends the `len` bytes; false when the link is not connected or the send
  // failed (the link is then closed). Callers never overlap their writes.
  virtual bool write(const uint8_t* buf, int len) = 0;
  virtual bool isConnected() = 0;
  // Marks the link not connected and closes it; may run on any thread.
  virtual void close() = 0;

  // One of the link's own reports, as a log record of the node carries it.
  struct Report {
    int level;
    const char* source;  // the path a log line names; the record keeps its file-name part
    int line;
    const char* function;
    std::string text;
  };
  // Sends a report to the agent as a log record of the node; true once the
  // record went out on the link. Runs no code of the program.
  using ReportRoad = std::function<bool(const Report& report)>;

  // A link may hold back some of its own reports (a count it logs at most
  // once a second). Those must reach the agent like the node's other
  // records, so the node says when they can: once a (re)connected link
  // carries data, and at its exit while the link still does. Neither is
  // called with a lock of the node held. Nothing to do by default.
  //
  // Reports what the link holds back, and holds it no more once the report
  // went out (see setReportRoad).
  virtual void reportHeld() {}
  // Takes nothing more from the agent, for good: reads return 0 at once
  // from here on, writes still go. The node's exit calls it before its last
  // reportHeld, so that nothing is left to report once the link closes.
  virtual void stopReceiving() {}
  // The road by which the node's records reach the agent, set by the node
  // before its link is first used. A link that has one keeps each report it
  // holds until the road has sent it, and logs the report only then (for
  // the console and the program's sink), as a line the node does not send
  // again: a report is neither lost to a close, a reconnect or an exit that
  // comes in between, nor sent twice. The sink is not on the road, so a
  // report goes out also from inside the sink, where the lines logged do
  // not reach it.
  virtual void setReportRoad(ReportRoad road) { (void)road; }
};

namespace agent {

// Stands on a thread while a link logs a report that its road has sent to
// the agent already: the node sends no record of that line.
class ReportSentAlready {
 public:
  explicit ReportSentAlready(bool sent) : outer_(standing_) { standing_ = outer_ || sent; }
  ~ReportSentAlready() { standing_ = outer_; }
  ReportSentAlready(const ReportSentAlready&) = delete;
  ReportSentAlready& operator=(const ReportSentAlready&) = delete;
  static bool standing() { return standing_; }

 private:
  static inline thread_local bool standing_ = false;
  bool outer_;
};

}  // namespace agent

}  // namespace quor
