#include "quor/node/subscriber_base.h"

#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include "quor/msgs/quor_msgs/log.h"
#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/node/intra_process.h"
#include "quor/node/node_handle_base.h"
#include "quor/node/publisher.h"
#include "quor/node/process_node.h"
#include "quor/runtime/log.h"
#include "quor/runtime/thread_pool.h"
#include "quor/runtime/time.h"

namespace quor {

namespace {

constexpr const char* kSource = "src/subscriber";

// Every place this file reports from, with the line its records carry (part
// of the record's text). A dropped sample is throttled per subscriber.
enum Site : int { kDestroying, kTopicTooLong, kDroppedSample, kSiteCount };
constexpr int kSiteLines[kSiteCount] = {142, 274, 349};
// The library keeps at most 255 characters of a topic name.
constexpr size_t kMaxTopicKey = 255;

// Disconnects this subscriber's two in-process connections from the
// registry entry of `key`, when there is one, and moves the subscriber on to
// a new epoch: the calls that came by the connections given up (these or
// earlier ones) are those of an epoch below `*epoch`. Expects the registry
// mutex.
void disconnectIntraLocked(const std::string& key, int* msg_connection, int* raw_connection,
                           uint64_t* epoch) {
  auto& registry = intraProcessRegistry();
  auto it = registry.find(key);
  if (it != registry.end()) {
    if (*msg_connection != -1) it->second->message_signal->disconnect(*msg_connection);
    if (*raw_connection != -1) it->second->raw_signal->disconnect(*raw_connection);
  }
  *msg_connection = -1;
  *raw_connection = -1;
  ++*epoch;
}

// Takes the subscription's delivery pool and its waiting samples away and
// lets the pool go on its own worker. For a teardown that left a delivery
// inside because that delivery waits for the tearing-down thread: it may run
// on this very pool, and stopping or freeing the pool from here would wait
// for it.
void retireDeliveryPool(SubscriptionState& state) {
  std::shared_ptr<ThreadPool> pool;
  {
    std::lock_guard<std::mutex> lock(state.queue_mutex);
    pool = std::move(state.pool);
    state.pending.clear();
  }
  ThreadPool::releaseOnOwnWorker(std::move(pool));
}

}  // namespace

SubscriberBase::SubscriberBase() : state_(std::make_shared<SubscriptionState>()) {
  state_->owner = this;
  road_ = makeDdsReaderRoad(state_);
}

SubscriberBase::~SubscriberBase() {
  stopDeliveries();
  NodeHandleBase* node = nh();
  std::string topic;
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    topic = topicOfKey(topic_);
    key = keyOf(topic_);
  }
  node->delSubscriberTopicStatisticsInfo(key);
  road_->close(topic);
  node->removeSubscriber(topic_id_.load());
}

void SubscriberBase::stopDeliveries() {
  if (deliveries_stopped_.exchange(true)) return;
  mtrace(quor_msgs::Log::INFO, kSource, kSiteLines[kDestroying],
         "quor::SubscriberBase::~SubscriberBase", false,
         "~SubscriberBase Begin topic_name: %s.", getTopic().c_str());
  state_->enabled = false;
  state_->negotiated = false;
  road_->detach();
  nh_ = nullptr;
  // From here no delivery enters the subscriber, and those on other threads
  // have left it, unless one waits for this thread.
  const bool all_left = closeDeliveries(*state_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> registry_lock(intraProcessMutex());
    disconnectIntraLocked(keyOf(topic_), &intra_msg_connection_, &intra_raw_connection_, &intra_epoch_);
  }
  if (!all_left) retireDeliveryPool(*state_);
  road_->stopDeliveries();
  // Out of the agent node's tables while the subscriber is still whole: the
  // node calls its operations under the node lock (announcements, frame
  // dispatch), which must not meet the base destructor's change of type.
  nh()->removeSubscriber(topic_id_.load());
}

std::string SubscriberBase::keyOf(const std::string& topic) const {
  return withDomainSuffix(makeTopicKey(topic, msg_type_, msg_md5_));
}

void SubscriberBase::intraProcess(const std::shared_ptr<const Msg>&) {}

bool SubscriberBase::negotiated() { return state_->negotiated.load(); }

std::string SubscriberBase::getMsgType() { return msg_type_; }

std::string SubscriberBase::getMsgMD5() { return msg_md5_; }

std::string SubscriberBase::getMsgDef() { return msg_def_; }

void SubscriberBase::setCount(int count) { count_ = count; }

int SubscriberBase::getCount() { return count_.load(); }

int SubscriberBase::getQueueSize() { return queue_size_.load(); }

bool SubscriberBase::getReliable() { return reliable_.load(); }

bool SubscriberBase::getLatch() { return latch_.load(); }

bool SubscriberBase::getEnabled() { return state_->enabled.load(); }

std::string SubscriberBase::getTopic() {
  std::lock_guard<std::mutex> lock(mutex_);
  return topicOfKey(topic_);
}

int SubscriberBase::getEndpointType() const { return endpoint_type_.load(); }

void SubscriberBase::setEndpointType(int endpoint_type) { endpoint_type_ = endpoint_type; }

unsigned int SubscriberBase::getTopicId() const { return topic_id_.load(); }

void SubscriberBase::setTopicId(unsigned int topic_id) { topic_id_ = topic_id; }

void SubscriberBase::setNegotiated(bool negotiated) { state_->negotiated = negotiated; }

bool SubscriberBase::hasMatchedWriter() const {
  return !road_ || !road_->attached() || road_->matchedCount() >= 1;
}

std::shared_ptr<SubscriptionState> SubscriberBase::deliveryState() const { return state_; }

void SubscriberBase::connectIntraLocked(const std::string& key) {
  std::shared_ptr<NodeIntraProcess> entry =
      getOrCreateIntraProcessLocked(key, msg_type_, msg_md5_);
  if (!entry) return;
  // The connected functions hold the state, not the subscriber: a call that
  // comes after the teardown closed the gate goes no further. The gate also
  // tests the switch: these connections are made whatever it says.
  // Each delivery carries the connection's epoch, so a switch-off or a move
  // can wait for the calls of every connection given up, whoever gave it up.
  std::shared_ptr<SubscriptionState> state = state_;
  const uint64_t epoch = intra_epoch_;
  if (intra_msg_connection_ == -1) {
    intra_msg_connection_ =
        entry->message_signal->connect([state, epoch](const std::shared_ptr<const Msg>& msg) {
          DeliveryGate gate(*state, epoch);
          if (gate.open()) state->owner->intraProcess(msg);
        });
  }
  if (intra_raw_connection_ == -1) {
    intra_raw_connection_ = entry->raw_signal->connect([state, epoch](unsigned char* data, int len) {
      DeliveryGate gate(*state, epoch);
      if (gate.open()) state->owner->callback(data, len);
    });
  }
}

void SubscriberBase::reportTooLong(const std::string& key) {
  const std::string name = topicOfKey(key);
  std::cout << "Topic name \"" << name << "\" too length!" << std::endl;
  mtrace(quor_msgs::Log::ERROR, kSource, kSiteLines[kTopicTooLong],
         "quor::SubscriberBase::setTopic", false,
         "Topic name \"%s\" too length!", name.c_str());
}

void SubscriberBase::setTopic(const std::string& topic) {
  const std::string t = (!topic.empty() && topic[0] == '/') ? topic : "/" + topic;
  if (!nh()->inited()) {
    std::lock_guard<std::mutex> lock(mutex_);
    topic_ = t;
    std::lock_guard<std::mutex> queue_lock(state_->queue_mutex);
    state_->topic = topicOfKey(t);
    return;
  }
  const std::string key = keyOf(t);
  if (key.size() > kMaxTopicKey) {
    // The subscription stays as it was, on its earlier topic if it has one.
    reportTooLong(key);
    return;
  }

  uint64_t given_up = 0;
  std::string left_topic;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string old = keyOf(topic_);
    left_topic = topicOfKey(old);
    {
      std::lock_guard<std::mutex> registry_lock(intraProcessMutex());
      if (old != key) {
        disconnectIntraLocked(old, &intra_msg_connection_, &intra_raw_connection_, &intra_epoch_);
      }
      given_up = intra_epoch_ - 1;
      // Service endpoints are never served in-process.
      if (!isServiceKey(key)) connectIntraLocked(key);
    }
    if (road_->attached() && !(road_->hasReader() && old == key)) {
      road_->open(key, latch_.load(), reliable_.load(), nh()->useQosFromXml());
    }
    topic_ = t;
    {
      std::lock_guard<std::mutex> queue_lock(state_->queue_mutex);
      state_->topic = topicOfKey(t);
    }
  }
  // Every call of an earlier connection, also one given up by another
  // thread's switch-off or move that did not wait for it (its own call). A
  // wait that lasts names the topic whose deliveries it waits for.
  waitForInProcessCalls(*state_, given_up, left_topic);
}

bool SubscriberBase::subscribe(NodeHandleBase* nh, bool latch, bool reliable, int queue_size) {
  std::string t;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    t = topic_;
  }
  // A subscriber whose topic was refused from the start has none (or, made
  // before the node started, one never checked): it is never put on "/" or
  // on a name the library cannot hold, and nothing of it changes.
  if (t.empty()) return false;
  if (keyOf(t).size() > kMaxTopicKey) {
    reportTooLong(keyOf(t));
    return false;
  }
  nh_ = nh;
  road_->attach(nh);
  latch_ = latch;
  reliable_ = reliable;
  queue_size_ = queue_size;
  state_->queue_size = queue_size;

  NodeHandleBase* node = quor::nh();
  node->delSubscriberTopicStatisticsInfo(keyOf(t));
  setTopic(t);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    t = topic_;
  }
  quor_msgs::TopicInfo info;
  info.topic_name = keyOf(t);
  info.message_type = msg_type_;
  info.md5sum = msg_md5_;
  info.definition = msg_def_;
  node->addSubscriberTopicStatisticsInfo(info);
  return true;
}

void SubscriberBase::setEnabled(bool enabled) {
  uint64_t given_up = 0;
  std::string topic;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> registry_lock(intraProcessMutex());
    const std::string key = keyOf(topic_);
    topic = topicOfKey(key);
    if (enabled) {
      if (state_->enabled.load()) return;
      state_->enabled = true;
      if (intraProcessRegistry().count(key) != 0) connectIntraLocked(key);
      return;
    }
    // Also when already off: a call that an earlier switch-off did not wait
    // for (it was made from inside that call) may still run, and a move
    // since may have connected the subscriber again.
    state_->enabled = false;
    disconnectIntraLocked(key, &intra_msg_connection_, &intra_raw_connection_, &intra_epoch_);
    given_up = intra_epoch_ - 1;
  }
  // Outside every lock: the call waited for may itself take them.
  waitForInProcessCalls(*state_, given_up, topic);
}

void SubscriberBase::reportDroppedSample(const char* why, int len) {
  if (!drop_report_.dueOnWallClock()) return;
  mtrace(quor_msgs::Log::WARN, kSource, kSiteLines[kDroppedSample],
         "quor::SubscriberBase::callback", false,
         "Dropped a sample of topic %s: %s (%d bytes).", getTopic().c_str(), why, len);
}

}  // namespace quor
