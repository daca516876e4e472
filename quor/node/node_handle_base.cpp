#include "quor/node/node_handle_base.h"

#include <algorithm>
#include <vector>

#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/msgs/quor_msgs/topic_statistics.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber_base.h"
#include "quor/runtime/caller_id.h"
#include "quor/runtime/log.h"
#include "quor/runtime/thread_pool.h"

namespace quor {

NodeHandleBase::NodeHandleBase() : topic_statistics_(std::make_shared<quor_msgs::TopicStatistics>()) {}

namespace {

// Statistics publishers of destroyed nodes. They are never deleted: a
// publisher's destructor reports to nh(), which may be the very node being
// destroyed. Kept reachable here for the life of the process.
void keepForever(Publisher* publisher) {
  static std::mutex* const mutex = new std::mutex();
  static std::vector<Publisher*>* const kept = new std::vector<Publisher*>();
  std::lock_guard<std::mutex> lock(*mutex);
  kept->push_back(publisher);
}

}  // namespace

NodeHandleBase::~NodeHandleBase() {
  std::lock_guard<std::recursive_mutex> lock(statistics_mutex_);
  if (statistics_publisher_ != nullptr) keepForever(statistics_publisher_);
}

bool NodeHandleBase::exited() { return exited_.load(); }

const std::string& NodeHandleBase::ip_addr() { return ip_addr_; }

const std::string& NodeHandleBase::node_name() { return node_name_; }

NodeType NodeHandleBase::node_type() { return node_type_.load(); }

ParticipantHandle* NodeHandleBase::participant() { return participant_.load(); }

bool NodeHandleBase::inited() { return inited_.load(); }

bool NodeHandleBase::initNode(const std::string&, const std::string&) { return false; }

void NodeHandleBase::log(const std::shared_ptr<const quor_msgs::Log>&) {}

void NodeHandleBase::diag(const diagnostic_msgs::DiagnosticValue&) {}

std::string NodeHandleBase::getTopicList() { return std::string(); }

std::string NodeHandleBase::getSubscribedTopicList() { return std::string(); }

std::string NodeHandleBase::getPublishedTopicList() { return std::string(); }

std::string NodeHandleBase::getServiceList() { return std::string(); }

void NodeHandleBase::exit() {}

bool NodeHandleBase::ok() { return false; }

TransportBase* NodeHandleBase::getTransport() { return nullptr; }

std::string NodeHandleBase::getNodeList() { return std::string(); }

bool NodeHandleBase::useQosFromXml() { return false; }

bool NodeHandleBase::setDiscoverytParticipant(ParticipantHandle*) { return false; }

bool NodeHandleBase::publishTopicStatisticsInfo() {
  if (!inited_.load() || exited_.load() || node_name_ == "quoragent") return false;
  // One publication at a time, so snapshots go out in the order they were
  // taken and the publisher is advertised before its first message. The
  // sends happen without the statistics lock: on an agent link they may wait
  // for a stalled agent, and every endpoint made or destroyed meanwhile needs
  // that lock.
  // What advertising and publishing log reaches the sink once the lock is
  // let go: the sink is user code, and may itself make endpoints.
  detail::SinkLinesAfterLocks lines_after_lock;
  std::lock_guard<std::mutex> publishing(statistics_publish_mutex_);
  Publisher* publisher = nullptr;
  bool made = false;
  {
    std::lock_guard<std::recursive_mutex> lock(statistics_mutex_);
    if (statistics_node_.empty()) {
      const NodeType type = node_type_.load();
      statistics_node_ = node_name_;
      if (type == NODE_AGENT_TCP || type == NODE_AGENT_UDP) statistics_node_ += "(quoragent)";
      statistics_node_ += "@" + std::to_string(guid::uint32());
      topic_statistics_->node = statistics_node_;
    }
    if (statistics_publisher_ == nullptr) {
      // Kept for the life of the process: never deleted, so no teardown of
      // it can race the callback-queue thread at exit.
      statistics_publisher_ = new Publisher("/quorstatistics", quor_msgs::TopicStatistics());
      made = true;
    }
    publisher = statistics_publisher_;
  }
  if (made) advertise(*publisher, false, 1);
  // A snapshot goes out rather than the live record, so a receiver in this
  // process never walks lists that a later add or delete changes under it.
  std::shared_ptr<const Msg> snapshot;
  {
    std::lock_guard<std::recursive_mutex> lock(statistics_mutex_);
    snapshot = std::make_shared<const quor_msgs::TopicStatistics>(*topic_statistics_);
  }
  publisher->publish(snapshot);
  return true;
}

namespace {

// Appends `info` unless an entry of the same topic key is listed already.
bool addUnique(std::vector<quor_msgs::TopicInfo>& list, const quor_msgs::TopicInfo& info) {
  for (const auto& entry : list) {
    if (entry.topic_name == info.topic_name) return false;
  }
  list.push_back(info);
  return true;
}

void removeAll(std::vector<quor_msgs::TopicInfo>& list, const std::string& topic_name) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const quor_msgs::TopicInfo& e) { return e.topic_name == topic_name; }),
             list.end());
}

}  // namespace

bool NodeHandleBase::addPublisherTopicStatisticsInfo(quor_msgs::TopicInfo& info) {
  if (!inited_.load() || exited_.load()) return false;
  std::lock_guard<std::recursive_mutex> lock(statistics_mutex_);
  return addUnique(topic_statistics_->publishers, info);
}

bool NodeHandleBase::delPublisherTopicStatisticsInfo(const std::string& topic_name) {
  if (!inited_.load() || exited_.load()) return false;
  std::lock_guard<std::recursive_mutex> lock(statistics_mutex_);
  removeAll(topic_statistics_->publishers, topic_name);
  return true;
}

bool NodeHandleBase::addSubscriberTopicStatisticsInfo(quor_msgs::TopicInfo& info) {
  if (!inited_.load() || exited_.load()) return false;
  std::lock_guard<std::recursive_mutex> lock(statistics_mutex_);
  return addUnique(topic_statistics_->subscribers, info);
}

bool NodeHandleBase::delSubscriberTopicStatisticsInfo(const std::string& topic_name) {
  if (!inited_.load() || exited_.load()) return false;
  std::lock_guard<std::recursive_mutex> lock(statistics_mutex_);
  removeAll(topic_statistics_->subscribers, topic_name);
  return true;
}

void NodeHandleBase::removePublisher(unsigned int topic_id) {
  std::lock_guard<std::recursive_mutex> lock(node_mutex_);
  publishers_by_id_.erase(topic_id);
}

void NodeHandleBase::removeSubscriber(unsigned int topic_id) {
  SubscriberBase* subscriber = nullptr;
  std::shared_ptr<ThreadPool> pool;
  {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    auto sub = subscribers_by_id_.find(topic_id);
    if (sub == subscribers_by_id_.end()) return;
    subscriber = sub->second;
    auto found = pools_by_id_.find(topic_id);
    if (found != pools_by_id_.end()) {
      pool = std::move(found->second);
      pools_by_id_.erase(found);
    }
    subscribers_by_id_.erase(sub);
  }
  // Out of the tables, no frame reaches the subscriber any more. Disabling it
  // and waiting for the pool's running task happen without the node lock:
  // both may wait for a delivery that itself needs the lock (a callback that
  // publishes on the agent link). The caller is the subscriber's owner (its
  // destructor), so the subscriber is alive throughout.
  bool waiter_inside = false;
  if (subscriber != nullptr) {
    subscriber->setEnabled(false);
    waiter_inside = subscriber->deliveryState()->waiter_left_inside.load();
  }
  if (!pool) return;
  // The teardown left a delivery inside that waits for this thread: it runs
  // on this pool, and a shutdown from here would wait its whole bound for it.
  if (waiter_inside) {
    ThreadPool::releaseOnOwnWorker(std::move(pool));
  } else {
    pool->shutdown(3);
  }
}

void NodeHandleBase::negotiateTopics() {}

void NodeHandleBase::negotiateTopics(SubscriberBase*) {}

void NodeHandleBase::negotiateTopics(Publisher*) {}

int NodeHandleBase::spin() { return 0; }

int NodeHandleBase::publish(unsigned int, const unsigned char*, int, const std::string&) { return 0; }

int NodeHandleBase::publish(unsigned int, const Msg*) { return 0; }

bool NodeHandleBase::advertise(Publisher& publisher, bool intra, int queue_size) {
  if (!inited_.load()) {
    mtrace(8, "os/node_handle_base", 121, "advertise", false, "QUOR no inited!");
    return false;
  }
  // An exited node carries nothing more on any road: a publisher taken now
  // could never be heard, so saying yes would only hide that.
  if (exited_.load()) return false;
  const NodeType type = node_type_.load();
  if (type == NODE_DDS) return publisher.advertise(this, intra, queue_size);
  if (type != NODE_AGENT_TCP && type != NODE_AGENT_UDP) return false;
  unsigned int id = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    id = guid::uint32();
    publisher.setTopicId(id);
    // The UDP link needs no confirmation from the agent.
    if (type == NODE_AGENT_UDP) publisher.setNegotiated(true);
    publishers_by_id_[id] = &publisher;
  }
  publisher.advertise(this, intra, queue_size);
  negotiateTopics(&publisher);
  mtrace(1, "os/node_handle_base", 112, "advertise", false, "Publishers[%u] topic_id: %u, topic_name: %s", id,
         publisher.getTopicId(), publisher.getTopic().c_str());
  return true;
}

std::shared_ptr<const quor_msgs::TopicStatistics> NodeHandleBase::getTopicStatistics() {
  // The pointer itself never changes after construction.
  return topic_statistics_;
}

std::shared_ptr<const quor_msgs::TopicStatistics> NodeHandleBase::getTopicStatisticsCopy() {
  std::lock_guard<std::recursive_mutex> lock(statistics_mutex_);
  return std::make_shared<const quor_msgs::TopicStatistics>(*topic_statistics_);
}

}  // namespace quor
