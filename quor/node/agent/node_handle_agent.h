#pragma once
// The node of a process that reaches the bus through a local agent (node
// types 1, TCP, and 2, UDP): no DDS participant, one framed byte link.
// Every endpoint is a channel (its topic id), announced to the agent with a
// TopicInfo; payloads, log records (channel 14) and diagnostics (channel 19)
// travel as frames; the agent answers with confirmations (16) and topic and
// service lists (6, 13).
//
// Locks, in the order they may be taken: the node lock (tables and list
// texts only, never held while sending), then send_mutex_ (the frame buffer,
// the link generation and the write). Announcements are built under the
// node lock and sent after it is let go, so a slow link never holds up a
// table change. A link's report lock (held while the link's own report is
// sent, see TransportBase::setReportRoad) comes before send_mutex_ and is
// never taken under the node lock.
//
// Order on a link: after each (re)connect the session frame goes out first,
// then the announcements and the list requests, and only then data and log
// frames; until then publish returns -2 for them. Whether a frame may go is
// decided under send_mutex_, after it is encoded, against the link it is
// written to: a frame cleared against an earlier link is dropped (-2).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quor/node/agent/frame_parser.h"
#include "quor/node/agent/transport.h"
#include "quor/node/node_handle_base.h"

namespace quor {

namespace quor_msgs {
class TopicInfo;
}

class NodeHandleAgent : public NodeHandleBase {
 public:
  // Makes the link of a node of `type`; returns null when none can be made.
  using TransportMaker = std::function<std::unique_ptr<TransportBase>(NodeType type)>;

  // The process-wide nodes: both are made by the first call, whatever its
  // argument; type 1 gives the TCP node, any other type the UDP node. Never
  // freed, since detached threads may reach them during exit.
  static NodeHandleAgent* getInstance(NodeType type);

  // Replaces how the process-wide nodes make their links; takes effect only
  // before the first getInstance (tests put an in-memory link there).
  static void setTransportMaker(TransportMaker maker);

  // What the frames waiting for one topic's subscriber may hold: beyond it
  // the oldest go, as beyond the subscriber's queue size. An agent is a
  // peer on the network; what it sends must not exhaust the process. (The
  // queue size times the largest frame, when smaller, is kept by the count
  // bound already.)
  static constexpr size_t kWaitingBytesBound = size_t{64} << 20;

  NodeHandleAgent(NodeType type, const TransportMaker& maker);
  ~NodeHandleAgent() override;

  bool initNode(const std::string& name, const std::string& ip) override;
  // Waits at most `bound` until the link carries data: this connection's
  // session, announcements and list requests are out. False when the bound
  // passed, or at once when there is no connection or the node is exiting.
  bool waitForLink(std::chrono::milliseconds bound);
  // Runs `loop` as the thread that serves the link. exit joins it, so once
  // exit has returned no thread of the node runs library or link code.
  // False, with nothing started, once exit has begun or when a loop runs.
  bool startLoop(std::function<void()> loop);
  // True once exit has begun; the loop then touches nothing more.
  bool exiting() const { return exiting_.load(); }
  // Waits at most `pause` or until exit begins; true when it has.
  bool waitForExit(std::chrono::milliseconds pause);
  int spin() override;
  bool ok() override;
  void exit() override;
  TransportBase* getTransport() override;
  std::string getTopicList() override;
  std::string getPublishedTopicList() override;
  std::string getSubscribedTopicList() override;
  std::string getServiceList() override;
  void log(const std::shared_ptr<const quor_msgs::Log>& record) override;
  void diag(const diagnostic_msgs::DiagnosticValue& value) override;
  void negotiateTopics() override;
  void negotiateTopics(SubscriberBase* subscriber) override;
  void negotiateTopics(Publisher* publisher) override;
  int publish(unsigned int topic_id, const unsigned char* data, int length,
              const std::string& caller_id) override;
  int publish(unsigned int topic_id, const Msg* message) override;

 private:
  struct Announcement {
    uint32_t channel;
    std::shared_ptr<quor_msgs::TopicInfo> info;
  };

  // Frames of one topic dropped for the byte bound and not named in a
  // report yet (node_handle_agent.cpp).
  class DropTally;

  int tcpSpin();
  int udpSpin();
  void dispatch(uint32_t channel, const uint8_t* body, size_t size);
  void deliver(uint32_t channel, const uint8_t* body, size_t size);
  // The tally of `channel` while its frames wait; a new one when frames
  // begin to wait (`waiting`), none otherwise. Under the node lock.
  std::shared_ptr<DropTally> dropTallyLocked(uint32_t channel, SubscriberBase& subscriber, bool waiting);

  // Announcements of the endpoints, built under the node lock; an endpoint
  // no longer in its table gives none.
  std::vector<Announcement> announcementsLocked();
  bool announcementOfLocked(Publisher* publisher, Announcement* out);
  bool announcementOfLocked(SubscriberBase* subscriber, Announcement* out);
  void sendAnnouncements(const std::vector<Announcement>& announcements);
  // Session frame (TCP) and the list requests that follow it.
  void greet();
  // The road of the link's own reports: sends `report` as the record the
  // process's sink would make of its line; true once it went out. The link
  // calls it under its report lock, which comes before send_mutex_.
  bool sendLinkReport(const TransportBase::Report& report);

  // Frames and writes under send_mutex_; -1 too large, -2 not connected or
  // not ready for `channel`, or the link is no longer generation `link`,
  // -3 write failed. `encode` builds the frame in the buffer it is given.
  int sendFrame(uint32_t channel, uint64_t link,
                const std::function<int(uint8_t* frame, size_t room)>& encode);
  // Frames `message` on `channel` and sends it: on a control channel once
  // the session is out, on any other once the link is ready for data.
  int sendControl(uint32_t channel, const Msg& message);
  bool readyFor(uint32_t channel) const;
  // A new link generation, before each connect: frames cleared against the
  // link before it no longer go out. Waits for a write in progress.
  void beginLink();
  // False in a forked copy of the process that opened the link: the copy
  // shares the socket but not send_mutex_, so its frames would interleave
  // with the owner's. Reported once per process.
  bool ownsLink();

  std::unique_ptr<TransportBase> transport_;
  std::mutex send_mutex_;
  std::vector<uint8_t> tx_frame_;
  // What the link delivers: TCP chunks, or one whole UDP message.
  std::vector<uint8_t> rx_chunk_;
  agent::FrameParser parser_;
  // The live tally of each topic whose frames wait, under the node lock. The
  // delivery tasks own the tallies: the node only finds them again.
  std::map<uint32_t, std::weak_ptr<DropTally>> drop_tallies_;
  std::string published_list_;
  std::string subscribed_list_;
  std::string service_list_;
  std::atomic<bool> spinning_{false};
  // Set first by exit: no reconnection and no receive loop after it.
  std::atomic<bool> exiting_{false};
  // Data and log frames may go: the session, the announcements and the list
  // requests of this connection are out.
  std::atomic<bool> link_ready_{false};
  // Counts the links; changed only under send_mutex_, by beginLink.
  std::atomic<uint64_t> link_generation_{0};
  // TCP: the current link has not carried its session frame yet, so no
  // other frame may go. Changed only under send_mutex_.
  std::atomic<bool> session_due_{false};
  // The process that opened the link, and the last copy told it may not
  // use it.
  std::atomic<int> link_owner_{0};
  std::atomic<int> refused_copy_{0};
  void markLinkReady();
  // UDP: announcements and list requests every 0.5 s while the node is up.
  void keepAlive();
  void startKeepAlive();
  // Started once, joined by exit; both under wake_mutex_.
  std::thread keep_alive_;
  std::thread loop_;
  // wake_ wakes the keep-alive and the loop's pauses at exit, and
  // waitForLink when the link becomes ready or the node exits; and exit
  // when one of the two threads ends.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  // The loop and the keep-alive thread started and not at their end yet.
  // Under wake_mutex_.
  bool loop_running_ = false;
  bool keep_alive_running_ = false;
  // Marks a thread's end, however it ends.
  struct ThreadEnd {
    NodeHandleAgent* node;
    bool* running;
    ~ThreadEnd();
  };
  // How long exit waits for those threads before it warns that it still
  // waits.
  static constexpr int kLinkThreadsWarnSeconds = 3;
};

}  // namespace quor
