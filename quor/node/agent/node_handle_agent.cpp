#include "quor/node/agent/node_handle_agent.h"
#include "quor/node/agent/transport_factory.h"

#include <chrono>
#include <iterator>
#include <utility>

#include "platform/process.h"
#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"
#include "quor/msgs/quor_msgs/log.h"
#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/msgs/rosgraph_msgs/clock.h"
#include "quor/msgs/std_msgs/string.h"
#include "quor/node/agent/agent_frame.h"
#include "quor/node/agent/transport.h"
#include "quor/node/log_record_of.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber.h"
#include "quor/node/subscriber_base.h"
#include "quor/node/subscription_state.h"
#include "quor/runtime/caller_id.h"
#include "quor/runtime/log.h"
#include "quor/runtime/thread_pool.h"
#include "quor/runtime/throttled_report.h"
#include "quor/runtime/time.h"

namespace quor {

namespace {

using quor_msgs::TopicInfo;

constexpr const char* kSource = "src/node_handle_agent";
constexpr uint32_t kResponseSubscriberChannel = 5;
constexpr int kBytesOverflowLine = 430;
constexpr int kMessageOverflowLine = 466;

// Frames dropped because a topic held too many bytes, at most once a
// wall-clock second for the process while frames still wait.
ThrottledReport drop_report;

// Set while this thread sends on an agent link: a log record made then
// (an overflow report, a transport's failure line) stays on the console,
// since sending it would go back into the very send that made it.
thread_local bool t_sending = false;

class SendingGuard {
 public:
  SendingGuard() : outer_(t_sending) { t_sending = true; }
  ~SendingGuard() { t_sending = outer_; }
  SendingGuard(const SendingGuard&) = delete;
  SendingGuard& operator=(const SendingGuard&) = delete;

 private:
  bool outer_;
};

bool isControlChannel(uint32_t channel) {
  switch (channel) {
    case TopicInfo::ID_PUBLISHER:
    case TopicInfo::ID_SUBSCRIBER:
    case TopicInfo::ID_SERVICE_CLIENT:
    case kResponseSubscriberChannel:
    case TopicInfo::ID_QUORTOPIC_REQUEST:
    case TopicInfo::ID_QUORSERVICE_REQUEST:
    case TopicInfo::ID_SESSION_ID:
      return true;
    default:
      return false;
  }
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Reads the message of a control frame from its body, after the caller-id
// block; false when the body is too short for it.
bool readBody(const uint8_t* body, size_t size, Msg* out) {
  if (size < static_cast<size_t>(kCallerIdBlockSize)) return false;
  return out->deserialize(body + kCallerIdBlockSize,
                          static_cast<int>(size - kCallerIdBlockSize)) >= 0;
}

NodeHandleAgent::TransportMaker& transportMaker() {
  static NodeHandleAgent::TransportMaker* const maker = new NodeHandleAgent::TransportMaker(
      [](NodeType type) { return type == NODE_AGENT_TCP ? makeTcpTransport() : makeUdpTransport(); });
  return *maker;
}

// A simulated clock follows "/clock" from the agent. One subscriber per
// process, never freed: its deliveries may run until the process ends.
void followSimulatedClock(NodeHandleAgent* node) {
  static std::atomic<bool> made{false};
  if (Time::getType() != SIM_TIME || made.exchange(true)) return;
  auto* clock = new Subscriber<rosgraph_msgs::Clock>(
      "/clock", [](const std::shared_ptr<const rosgraph_msgs::Clock>& m) { Time::setTime(m->clock); });
  node->subscribe<rosgraph_msgs::Clock>(clock, false, false, -1);
}

}  // namespace

// Counts what one topic's flood dropped between its reports. Every delivery
// task scheduled since the topic's frames began to wait holds it, so it ends
// when the newest of them has run (the queue drained) or was cleared (the
// subscription ended): the rest is reported then, and the reports of the
// topic add up to every frame dropped. While frames still wait the process's
// throttle paces the reports.
class NodeHandleAgent::DropTally {
 public:
  explicit DropTally(std::string topic) : topic_(std::move(topic)) {}
  ~DropTally() { report(unreported_.exchange(0)); }
  DropTally(const DropTally&) = delete;
  DropTally& operator=(const DropTally&) = delete;

  void add(size_t dropped) {
    unreported_.fetch_add(dropped);
    if (drop_report.dueOnWallClock()) report(unreported_.exchange(0));
  }

 private:
  void report(size_t dropped) const {
    if (dropped == 0) return;
    mtrace(quor_msgs::Log::WARN, kSource, __LINE__, "deliver", false,
           "Dropped %zu frames of topic %s: more than %zu bytes were waiting for its subscriber", dropped,
           topic_.c_str(), kWaitingBytesBound);
  }

  const std::string topic_;
  std::atomic<size_t> unreported_{0};
};

NodeHandleAgent* NodeHandleAgent::getInstance(NodeType type) {
  // Never freed: the agent loop, the keep-alive and the delivery pools may
  // still run while static objects are destroyed.
  static NodeHandleAgent* const udp = new NodeHandleAgent(NODE_AGENT_UDP, transportMaker());
  static NodeHandleAgent* const tcp = new NodeHandleAgent(NODE_AGENT_TCP, transportMaker());
  return type == NODE_AGENT_TCP ? tcp : udp;
}

void NodeHandleAgent::setTransportMaker(TransportMaker maker) {
  if (maker) transportMaker() = std::move(maker);
}

NodeHandleAgent::NodeHandleAgent(NodeType type, const TransportMaker& maker)
    : tx_frame_(agent::kMaxFrameSize),
      rx_chunk_(agent::kMaxFrameSize),
      parser_([this](uint32_t channel, const uint8_t* body, size_t size) {
        dispatch(channel, body, size);
      }) {
  node_type_ = type;
  if (maker) transport_ = maker(type);
  if (transport_) {
    transport_->setReportRoad([this](const TransportBase::Report& report) { return sendLinkReport(report); });
  }
}

NodeHandleAgent::~NodeHandleAgent() {
  exit();
}

bool NodeHandleAgent::initNode(const std::string& name, const std::string& ip) {
  if (exiting_.load() || !transport_) return false;
  spinning_ = true;
  beginLink();
  {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    // Reconnections pass the same values; other threads read these.
    if (ip_addr_ != ip) ip_addr_ = ip;
    if (node_name_ != name) node_name_ = name;
  }
  transport_->connect(ip);
  inited_ = true;
  if (exiting_.load()) {
    // exit closed the link while it was being opened: it stays closed.
    transport_->close();
    return false;
  }
  const bool connected = transport_->isConnected();
  if (connected && node_type_.load() == NODE_AGENT_TCP) {
    greet();
  } else if (connected) {
    startKeepAlive();
    markLinkReady();
  }
  followSimulatedClock(this);
  return transport_->isConnected();
}

bool NodeHandleAgent::waitForLink(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  wake_.wait_for(lock, bound, [this] {
    return link_ready_.load() || exiting_.load() || !transport_ || !transport_->isConnected();
  });
  return link_ready_.load();
}

void NodeHandleAgent::markLinkReady() {
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    link_ready_ = true;
  }
  wake_.notify_all();
  // What the link held back while it was down (a reconnect's) goes out on
  // it now, like any other record.
  if (transport_) transport_->reportHeld();
}

void NodeHandleAgent::greet() {
  std_msgs::String session;
  session.data = node_name();
  sendControl(TopicInfo::ID_SESSION_ID, session);
  const std_msgs::String request;
  sendControl(TopicInfo::ID_QUORSERVICE_REQUEST, request);
  sendControl(TopicInfo::ID_QUORTOPIC_REQUEST, request);
}

NodeHandleAgent::ThreadEnd::~ThreadEnd() {
  {
    std::lock_guard<std::mutex> lock(node->wake_mutex_);
    *running = false;
  }
  node->wake_.notify_all();
}

bool NodeHandleAgent::startLoop(std::function<void()> loop) {
  std::lock_guard<std::mutex> lock(wake_mutex_);
  // exit sets the flag before it takes this mutex: a thread started here is
  // either seen and joined by it, or never started.
  if (exiting_.load() || loop_.joinable() || !loop) return false;
  loop_running_ = true;
  loop_ = std::thread([this, loop = std::move(loop)] {
    const ThreadEnd end{this, &loop_running_};
    loop();
  });
  return true;
}

bool NodeHandleAgent::waitForExit(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  return wake_.wait_for(lock, pause, [this] { return exiting_.load(); });
}

void NodeHandleAgent::startKeepAlive() {
  std::lock_guard<std::mutex> lock(wake_mutex_);
  // exit sets the flag before it takes this mutex: a thread started here is
  // either seen and joined by it, or never started.
  if (exiting_.load() || keep_alive_.joinable()) return;
  keep_alive_running_ = true;
  keep_alive_ = std::thread([this] {
    const ThreadEnd end{this, &keep_alive_running_};
    keepAlive();
  });
}

void NodeHandleAgent::keepAlive() {
  platform::setThreadName("quor_keepalive");
  const std_msgs::String request;
  // exiting_ ends the loop at once: ok() turns false only when exit is done,
  // and exit waits for this thread.
  while (ok() && !exiting_.load()) {
    negotiateTopics();
    sendControl(TopicInfo::ID_QUORSERVICE_REQUEST, request);
    sendControl(TopicInfo::ID_QUORTOPIC_REQUEST, request);
    std::unique_lock<std::mutex> lock(wake_mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return exiting_.load(); });
  }
}

int NodeHandleAgent::spin() {
  if (!transport_) return -1;
  return node_type_.load() == NODE_AGENT_TCP ? tcpSpin() : udpSpin();
}

int NodeHandleAgent::tcpSpin() {
  {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    for (auto& entry : publishers_by_id_) entry.second->setNegotiated(false);
    for (auto& entry : subscribers_by_id_) entry.second->setNegotiated(false);
  }
  if (exiting_.load() || !transport_->isConnected()) return -1;
  negotiateTopics();
  markLinkReady();
  parser_.reset();
  while (spinning_.load() && !exiting_.load()) {
    if (!transport_->isConnected()) return 0;
    const size_t wanted = std::min(parser_.wanted(), rx_chunk_.size());
    const int n = transport_->read(rx_chunk_.data(), static_cast<int>(wanted));
    if (n < 0) {
      parser_.reset();
      link_ready_ = false;
      return -1;
    }
    parser_.feed(rx_chunk_.data(), static_cast<size_t>(n));
  }
  return 0;
}

int NodeHandleAgent::udpSpin() {
  while (spinning_.load() && !exiting_.load() && transport_->isConnected()) {
    const int n = transport_->read(rx_chunk_.data(), static_cast<int>(rx_chunk_.size()));
    if (n <= 0) continue;
    agent::FrameView frame;
    if (agent::decodeFrame(rx_chunk_.data(), static_cast<size_t>(n), &frame)) {
      dispatch(frame.channel, frame.body, frame.size);
    }
  }
  return 0;
}

bool NodeHandleAgent::ok() { return inited_.load() && !exited_.load(); }

void NodeHandleAgent::exit() {
  exiting_ = true;
  // The link's last reports go while the node still takes records and the
  // link still carries them; the link takes in nothing after them, so none
  // is left for its close, which no agent would hear.
  if (transport_) {
    transport_->stopReceiving();
    transport_->reportHeld();
  }
  spinning_ = false;
  link_ready_ = false;
  std::thread keep_alive;
  std::thread loop;
  {
    // Under the mutex the keep-alive and the loop wait on, so neither of
    // their waits can miss the flag.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    keep_alive.swap(keep_alive_);
    loop.swap(loop_);
  }
  wake_.notify_all();
  std::vector<std::shared_ptr<ThreadPool>> pools;
  {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    // Exited from the moment the pools are taken, under the same lock: an
    // endpoint registered later would get a pool that nothing stops, so
    // registration refuses from here.
    exited_ = true;
    for (auto& entry : pools_by_id_) pools.push_back(std::move(entry.second));
    pools_by_id_.clear();
  }
  // Stopping a pool waits for its delivery in progress, which may itself
  // need the node lock. All of them share one bound: N blocked callbacks
  // hold exit up once, not N times.
  ThreadPool::shutdownAll(pools, 3);
  if (transport_) transport_->close();
  // The close wakes the loop from its read or its connect and ends the
  // keep-alive's sends. Both are joined: static objects may be destroyed
  // right after exit returns, and neither may be left touching them. Both
  // may be inside the program's log sink, which may wait for something the
  // exiting thread holds: such a join lasts for good, so it says so once
  // after 3 s, as every other wait for user code does, and goes on.
  {
    const auto self = std::this_thread::get_id();
    struct Awaited {
      const std::thread& thread;
      const bool& running;
      const char* name;
    };
    const Awaited awaited[] = {{loop, loop_running_, "quor_agent"},
                               {keep_alive, keep_alive_running_, "quor_keepalive"}};
    const auto holds_up = [&](const Awaited& a) {
      return a.running && !(a.thread.joinable() && a.thread.get_id() == self);
    };
    std::vector<const char*> late;
    {
      std::unique_lock<std::mutex> lock(wake_mutex_);
      const auto ended = [&] { return !holds_up(awaited[0]) && !holds_up(awaited[1]); };
      if (!wake_.wait_for(lock, std::chrono::seconds(kLinkThreadsWarnSeconds), ended)) {
        for (const Awaited& a : awaited) {
          if (holds_up(a)) late.push_back(a.name);
        }
      }
    }
    for (const char* name : late) ThreadPool::reportBlocked(name, kLinkThreadsWarnSeconds);
  }
  for (std::thread* thread : {&loop, &keep_alive}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }
}

TransportBase* NodeHandleAgent::getTransport() { return transport_.get(); }

std::string NodeHandleAgent::getTopicList() {
  std::lock_guard<std::recursive_mutex> lock(node_mutex_);
  return published_list_ + subscribed_list_;
}

std::string NodeHandleAgent::getPublishedTopicList() {
  std::lock_guard<std::recursive_mutex> lock(node_mutex_);
  return published_list_;
}

std::string NodeHandleAgent::getSubscribedTopicList() {
  std::lock_guard<std::recursive_mutex> lock(node_mutex_);
  return subscribed_list_;
}

std::string NodeHandleAgent::getServiceList() {
  std::lock_guard<std::recursive_mutex> lock(node_mutex_);
  return service_list_;
}

void NodeHandleAgent::log(const std::shared_ptr<const quor_msgs::Log>& record) {
  if (t_sending || agent::ReportSentAlready::standing() || !record) return;
  publish(TopicInfo::ID_LOG, record.get());
}

bool NodeHandleAgent::sendLinkReport(const TransportBase::Report& report) {
  // A report the level filter keeps from the log is no record either: it
  // has gone as far as it goes.
  if (!detail::levelPasses(report.level)) return true;
  const std::string source = report.source != nullptr ? report.source : "";
  const std::string file = source.substr(source.find_last_of('/') + 1);
  const LogLine line{report.level, file, report.line, report.function != nullptr ? report.function : "",
                     report.text.c_str()};
  return sendControl(TopicInfo::ID_LOG, *detail::logRecordOf(line)) > 0;
}

void NodeHandleAgent::diag(const diagnostic_msgs::DiagnosticValue& value) {
  publish(TopicInfo::ID_DIAG, &value);
  const char* level = nullptr;
  int8_t log_level = 0;
  int line = 0;
  switch (value.level) {
    case 0: level = "OK"; log_level = quor_msgs::Log::INFO; line = 510; break;
    case 1: level = "WARN"; log_level = quor_msgs::Log::WARN; line = 512; break;
    case 2: level = "ERROR"; log_level = quor_msgs::Log::ERROR; line = 514; break;
    default: return;
  }
  mtrace(log_level, kSource, line, "diag", false,
         "DiagnosticValue - (name: %s, level: %s, code: %d, message: %s)", value.name.c_str(),
         level, value.code, value.message.c_str());
}

bool NodeHandleAgent::announcementOfLocked(Publisher* publisher, Announcement* out) {
  if (publisher == nullptr) return false;
  auto found = publishers_by_id_.find(publisher->getTopicId());
  if (found == publishers_by_id_.end() || found->second != publisher) return false;
  auto info = std::make_shared<TopicInfo>();
  info->topic_id = publisher->getTopicId();
  info->topic_name = publisher->getTopic();
  info->message_type = publisher->getMsgType();
  info->md5sum = publisher->getMsgMD5();
  info->buffer_size = static_cast<int32_t>(agent::kMaxFrameSize);
  info->negotiated = false;
  info->node = node_name_;
  info->latch = false;
  info->reliable = false;
  info->queue_size = 0;
  info->enabled = publisher->getEnabled() ? 0 : -1;
  out->channel = static_cast<uint32_t>(publisher->getEndpointType());
  out->info = std::move(info);
  return true;
}

bool NodeHandleAgent::announcementOfLocked(SubscriberBase* subscriber, Announcement* out) {
  if (subscriber == nullptr) return false;
  auto found = subscribers_by_id_.find(subscriber->getTopicId());
  if (found == subscribers_by_id_.end() || found->second != subscriber) return false;
  auto info = std::make_shared<TopicInfo>();
  info->topic_id = subscriber->getTopicId();
  info->topic_name = subscriber->getTopic();
  info->message_type = subscriber->getMsgType();
  info->md5sum = subscriber->getMsgMD5();
  info->buffer_size = static_cast<int32_t>(agent::kMaxFrameSize);
  info->negotiated = false;
  info->node = node_name_;
  info->latch = subscriber->getLatch();
  info->reliable = subscriber->getReliable();
  info->queue_size = subscriber->getQueueSize();
  info->enabled = subscriber->getEnabled() ? 0 : -1;
  out->channel = static_cast<uint32_t>(subscriber->getEndpointType());
  out->info = std::move(info);
  return true;
}

std::vector<NodeHandleAgent::Announcement> NodeHandleAgent::announcementsLocked() {
  std::vector<Announcement> all;
  Announcement one;
  for (auto& entry : publishers_by_id_) {
    if (announcementOfLocked(entry.second, &one)) all.push_back(one);
  }
  for (auto& entry : subscribers_by_id_) {
    if (announcementOfLocked(entry.second, &one)) all.push_back(one);
  }
  return all;
}

void NodeHandleAgent::sendAnnouncements(const std::vector<Announcement>& announcements) {
  for (const Announcement& a : announcements) sendControl(a.channel, *a.info);
}

void NodeHandleAgent::negotiateTopics() {
  std::vector<Announcement> all;
  {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    all = announcementsLocked();
  }
  sendAnnouncements(all);
}

void NodeHandleAgent::negotiateTopics(Publisher* publisher) {
  Announcement one;
  {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    if (!announcementOfLocked(publisher, &one)) return;
  }
  sendAnnouncements({one});
}

void NodeHandleAgent::negotiateTopics(SubscriberBase* subscriber) {
  Announcement one;
  {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    if (!announcementOfLocked(subscriber, &one)) return;
  }
  sendAnnouncements({one});
}

bool NodeHandleAgent::readyFor(uint32_t channel) const {
  // The session frame opens a link: nothing goes before it.
  if (channel == TopicInfo::ID_SESSION_ID) return true;
  if (session_due_.load()) return false;
  return link_ready_.load() || isControlChannel(channel);
}

void NodeHandleAgent::beginLink() {
  // Under the send lock: a frame being encoded or written against the old
  // link is done with it before the next link can open, and every frame
  // after this sees the new generation.
  std::lock_guard<std::mutex> lock(send_mutex_);
  link_generation_.fetch_add(1);
  session_due_ = node_type_.load() == NODE_AGENT_TCP;
  link_ready_ = false;
  link_owner_ = platform::processId();
  // Copies of this process are told apart from here on.
  platform::markForkedCopies();
}

bool NodeHandleAgent::ownsLink() {
  // Every publish passes here: no system call unless the process is a copy.
  if (!platform::mayBeForkedCopy()) return true;
  const int owner = link_owner_.load();
  if (owner == 0) return true;
  const int self = platform::processId();
  if (owner == self) return true;
  // A copy of a copy reports for itself. On the console: a copy cannot
  // reach the agent.
  if (refused_copy_.exchange(self) != self) {
    mtrace(quor_msgs::Log::ERROR, kSource, __LINE__, "publish", true,
           "QUOR agent link of process %d cannot be used by its forked copy %d!", owner, self);
  }
  return false;
}

int NodeHandleAgent::sendFrame(uint32_t channel, uint64_t link,
                               const std::function<int(uint8_t*, size_t)>& encode) {
  SendingGuard guard;
  // What the encoding and the write log (a frame too large, a failed send)
  // reaches the sink once the send lock is let go: the sink is user code,
  // and may itself publish on this link. Still while this thread counts as
  // sending, so the node's own record of such a line is not sent.
  detail::SinkLinesAfterLocks lines_after_lock;
  std::lock_guard<std::mutex> lock(send_mutex_);
  const int size = encode(tx_frame_.data(), tx_frame_.size());
  if (size < 0) return -1;
  // Decided again now that the frame is built: the link may have dropped and
  // come back while it was cleared and encoded. A new link opens only once
  // beginLink has had this lock, so what holds here holds for the write.
  if (link != link_generation_.load() || !readyFor(channel)) return -2;
  if (!transport_ || !transport_->isConnected()) return -2;
  if (!transport_->write(tx_frame_.data(), size)) return -3;
  if (channel == TopicInfo::ID_SESSION_ID) session_due_ = false;
  return size;
}

int NodeHandleAgent::sendControl(uint32_t channel, const Msg& message) {
  if (!ownsLink()) return -1;
  const uint64_t link = link_generation_.load();
  const int64_t length = message.serializedLength();
  if (length >= 0 && agent::frameFits(static_cast<uint64_t>(length) + agent::kMinBodySize) &&
      (!transport_ || !transport_->isConnected() || !readyFor(channel))) {
    return -2;
  }
  return sendFrame(channel, link, [&](uint8_t* frame, size_t room) {
    return agent::encodeFrame(frame, room, channel, message, kMessageOverflowLine);
  });
}

int NodeHandleAgent::publish(unsigned int topic_id, const unsigned char* data, int length,
                             const std::string& caller_id) {
  if (!ownsLink()) return -1;
  const uint64_t link = link_generation_.load();
  if (length >= 0 && agent::frameFits(static_cast<uint64_t>(length) + agent::kMinBodySize) &&
      (!transport_ || !transport_->isConnected() || !readyFor(topic_id))) {
    return -2;
  }
  return sendFrame(topic_id, link, [&](uint8_t* frame, size_t room) {
    return agent::encodeFrame(frame, room, topic_id, data, length, caller_id, kBytesOverflowLine);
  });
}

int NodeHandleAgent::publish(unsigned int topic_id, const Msg* message) {
  if (message == nullptr) return -1;
  return sendControl(topic_id, *message);
}

void NodeHandleAgent::dispatch(uint32_t channel, const uint8_t* body, size_t size) {
  const bool tcp = node_type_.load() == NODE_AGENT_TCP;
  switch (channel) {
    case TopicInfo::ID_PUBLISHER:
      if (!tcp) break;
      negotiateTopics();
      return;
    case TopicInfo::ID_QUORTOPIC_REQUEST: {
      std_msgs::String text;
      if (!readBody(body, size, &text)) return;
      std::lock_guard<std::recursive_mutex> lock(node_mutex_);
      if (startsWith(text.data, "PUB:")) {
        published_list_ = text.data.substr(4);
      } else if (startsWith(text.data, "SUB:")) {
        subscribed_list_ = text.data.substr(4);
      }
      return;
    }
    case TopicInfo::ID_QUORSERVICE_REQUEST: {
      std_msgs::String text;
      if (!readBody(body, size, &text)) return;
      std::lock_guard<std::recursive_mutex> lock(node_mutex_);
      service_list_ = text.data;
      return;
    }
    case TopicInfo::ID_NEGOTIATED: {
      if (!tcp) break;
      TopicInfo info;
      if (!readBody(body, size, &info)) return;
      std::lock_guard<std::recursive_mutex> lock(node_mutex_);
      auto publisher = publishers_by_id_.find(info.topic_id);
      if (publisher != publishers_by_id_.end()) publisher->second->setNegotiated(info.negotiated);
      auto subscriber = subscribers_by_id_.find(info.topic_id);
      if (subscriber != subscribers_by_id_.end()) subscriber->second->setNegotiated(info.negotiated);
      return;
    }
    default:
      break;
  }
  deliver(channel, body, size);
}

void NodeHandleAgent::deliver(uint32_t channel, const uint8_t* body, size_t size) {
  std::shared_ptr<SubscriptionState> state;
  std::shared_ptr<ThreadPool> pool;
  std::shared_ptr<DropTally> tally;
  int bound = -1;
  {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    auto subscriber = subscribers_by_id_.find(channel);
    auto found = pools_by_id_.find(channel);
    if (subscriber == subscribers_by_id_.end() || found == pools_by_id_.end()) return;
    if (node_type_.load() != NODE_AGENT_TCP && !subscriber->second->getEnabled()) return;
    state = subscriber->second->deliveryState();
    bound = subscriber->second->getQueueSize();
    pool = found->second;
    // Only this thread schedules on the topic's pool: one that holds no
    // frame now drops none for this one.
    tally = dropTallyLocked(channel, *subscriber->second, !pool->empty());
  }
  // The frame's one copy; the subscriber reads it on the topic's own thread,
  // through the subscription's gate, so a torn-down subscriber is never
  // reached. The pool drops the oldest waiting frames beyond the
  // subscriber's queue size and beyond the byte bound, as the DDS road's
  // keep-last history does.
  auto copy = std::make_shared<std::vector<uint8_t>>(body, body + size);
  const size_t dropped = pool->schedule(
      [state, copy, tally] { deliverPayload(*state, copy->data(), static_cast<int>(copy->size())); }, bound,
      size, kWaitingBytesBound);
  if (dropped > 0 && tally) tally->add(dropped);
}

std::shared_ptr<NodeHandleAgent::DropTally> NodeHandleAgent::dropTallyLocked(uint32_t channel,
                                                                             SubscriberBase& subscriber,
                                                                             bool waiting) {
  auto found = drop_tallies_.find(channel);
  std::shared_ptr<DropTally> tally = found != drop_tallies_.end() ? found->second.lock() : nullptr;
  if (tally || !waiting) return tally;
  // Tallies of drained queues and ended subscriptions leave the table here,
  // while frames wait, so it never outgrows the topics being flooded.
  for (auto it = drop_tallies_.begin(); it != drop_tallies_.end();) {
    it = it->second.expired() ? drop_tallies_.erase(it) : std::next(it);
  }
  tally = std::make_shared<DropTally>(subscriber.getTopic());
  drop_tallies_[channel] = tally;
  return tally;
}

NodeHandleBase* agentNodeHandle(NodeType type) { return NodeHandleAgent::getInstance(type); }

}  // namespace quor
