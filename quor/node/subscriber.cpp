/*
 * Implements the raw subscriber, which hands the bytes after the caller-id block to a plain
 * function pointer with a user pointer, and the agent-side registration of any subscriber. The two
 * constructors record which pointer form was given in callback_type_ and share initialize. Each
 * delivery stores its caller id under a mutex of its own, so lastCallerId can read it from another
 * thread. subscribeOnAgent gives the subscriber a fresh id and a one-thread delivery pool in the
 * node's tables, dropping its earlier entry, then subscribes and negotiates outside the node lock.
 */
#include "quor/node/subscriber.h"

#include <map>

#include "quor/msgs/quor_msgs/log.h"
#include "quor/runtime/thread_pool.h"

namespace quor {

Subscriber<void, void>::Subscriber(std::string topic, RawCallback0 callback, std::string type,
                                   std::string md5, std::string definition, void* user) {
  raw_callback0_ = callback;
  callback_type_ = 0;
  initialize(std::move(topic), std::move(type), std::move(md5), std::move(definition), user);
}

Subscriber<void, void>::Subscriber(std::string topic, RawCallback1 callback, std::string type,
                                   std::string md5, std::string definition, void* user) {
  raw_callback1_ = callback;
  callback_type_ = 1;
  initialize(std::move(topic), std::move(type), std::move(md5), std::move(definition), user);
}

void Subscriber<void, void>::initialize(std::string topic, std::string type, std::string md5,
                                        std::string definition, void* user) {
  user_data_ = user;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    topic_ = topic;
  }
  msg_type_ = std::move(type);
  msg_md5_ = std::move(md5);
  msg_def_ = std::move(definition);
  setTopic(topic);
}

Subscriber<void, void>::~Subscriber() { stopDeliveries(); }

void Subscriber<void, void>::callback(unsigned char* data, int len) {
  // Any type other than 0 or 1 reaches no function, so a delivery with an unset type does nothing.
  if (!deliveryEnabled() || (callback_type_ != 0 && callback_type_ != 1)) return;
  if (data == nullptr || len < kCallerIdBlockSize) {
    reportDroppedSample("shorter than the caller-id block", len);
    return;
  }
  {
    std::string caller = quor::getCallerId(data, len);
    std::lock_guard<std::mutex> lock(caller_id_mutex_);
    // The id string is built before the lock is taken; the swap keeps the time under the lock
    // short.
    caller_id_.swap(caller);
  }
  const unsigned char* body = data + kCallerIdBlockSize;
  const int body_len = len - kCallerIdBlockSize;
  if (callback_type_ == 0) {
    if (raw_callback0_ != nullptr) raw_callback0_(body, body_len, user_data_);
  } else if (raw_callback1_ != nullptr) {
    raw_callback1_(body, body_len, user_data_, this);
  }
}

std::string Subscriber<void, void>::lastCallerId() {
  std::lock_guard<std::mutex> lock(caller_id_mutex_);
  return caller_id_;
}

bool NodeHandleBase::subscribeOnAgent(SubscriberBase* sub, bool latch, bool reliable,
                                      int queue_size) {
  const uint32_t id = guid::uint32();
  // Pools taken out of the tables are stopped after the node lock is let go:
  // stopping waits for a delivery in progress.
  std::shared_ptr<ThreadPool> replaced;
  std::shared_ptr<ThreadPool> earlier;
  {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    // An exited node has let go of its pools for good: a pool made now
    // would have a thread that nothing stops.
    if (exited_.load()) return false;
    auto& subscribers = subscribers_by_id_;
    auto& pools = pools_by_id_;
    const uint32_t old_id = sub->getTopicId();
    auto old = subscribers.find(old_id);
    // Only an entry that still points at this subscriber is removed, so an old id now held by
    // another subscriber keeps its entry and pool.
    if (old_id != id && old != subscribers.end() && old->second == sub) {
      subscribers.erase(old);
      auto old_pool = pools.find(old_id);
      if (old_pool != pools.end()) {
        earlier = std::move(old_pool->second);
        pools.erase(old_pool);
      }
    }
    sub->setTopicId(id);
    // On the UDP link the subscriber counts as negotiated at once, with no reply from the agent.
    if (node_type() == NODE_AGENT_UDP) sub->setNegotiated(true);
    std::shared_ptr<ThreadPool>& slot = pools[id];
    replaced = std::move(slot);
    slot = std::make_shared<ThreadPool>(1, "quor_pool");
    subscribers[id] = sub;
  }
  if (earlier) earlier->shutdown(3);
  replaced.reset();
  sub->subscribe(this, latch, reliable, queue_size);
  SubscriberBase* registered = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    auto& subscribers = subscribers_by_id_;
    auto it = subscribers.find(id);
    if (it != subscribers.end()) registered = it->second;
  }
  if (registered != nullptr) negotiateTopics(registered);
  mtrace(quor_msgs::Log::DEBUG, "os/node_handle_base", 165, "subscribe", false,
         "Subscribers[%u] topic_id: %u, topic_name: %s", id, sub->getTopicId(),
         sub->getTopic().c_str());
  return true;
}

}  // namespace quor
