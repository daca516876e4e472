#pragma once
// The untyped half of every subscription.
//
// A subscriber owns its topic, the identity of its message (type name, MD5,
// definition), the wishes given to subscribe (latch, reliable, queue size),
// the enabled switch, the bookkeeping of the agent node (endpoint type, topic
// id, negotiated flag), and its links to the three roads by which messages
// arrive:
//   - a DDS reader on the topic key, whose listener hands each sample to a
//     delivery pool that calls `callback`;
//   - the in-process registry, whose signals call `intraProcess` (shared
//     message) and `callback` (bytes) on the publishing thread;
//   - the agent link, whose per-topic pool calls `callback` with the bytes of
//     each frame (through deliverPayload on deliveryState()).
// Every byte road ends in `callback(data, len)`: the 32-byte caller-id block,
// then the serialized message.
//
// Topic key: "/" + topic + "|" + type + "|" + md5, then "@" + domain id when
// one is set. It is the reader's DDS topic name, the registry entry's name
// and the statistics record's topic_name, and must stay below 256
// characters; a longer one is refused and subscribe then returns false.
//
// Teardown: once the destructor has returned, no callback of the subscriber
// runs and nothing touches it any more, with one exception below. A subclass
// with members its callback uses MUST call stopDeliveries() first thing in
// its own destructor, so no delivery reaches those members while they are
// destroyed. Destroying a subscriber from inside its own callback is allowed.
//
// Waits between callbacks: a teardown, setEnabled(false) and setTopic wait
// for the subscriber's calls on other threads (setEnabled(false) and
// setTopic for its in-process calls only, see below). The wait has no bound:
// memory the callback uses must not go while it runs. Once it has lasted 3 s
// it warns ("Blocked - <topic> wait_completed timeout=3s", naming the topic
// whose deliveries it waits for: for a move, the one it leaves) and goes on.
// So the
// caller must not hold anything the callback may wait for: a lock the
// callback takes, a thread the callback joins, a timer the callback removes
// whose own callback waits for the caller. Such a wait lasts for good.
//
// What the library can see it breaks: the wait never waits for a call whose
// thread is itself waiting, directly or through others, for a call the
// waiting thread is inside (another subscriber's teardown, switching off or
// moving; the removal of a timer; see quor/runtime/call_record.h); such a
// call could not leave first. Two callbacks that drop or switch off each
// other's subscriber at once, or a callback and a timer that drop each
// other, therefore all finish: one (or more) goes on without waiting for the
// other.
//
// The price of going on: when such a teardown returns, the callback it did
// not wait for is still running, and the subscriber is gone. The callback's
// function object and what it captured by value stay alive until it
// returns, but nothing destroyed together with its own subscriber does: the
// object that owns the subscriber (its `this`, its other members) may
// already be freed when the callback comes back from the call that waited.
// A callback that may take part in such a teardown keeps what it uses after
// that call in state it holds itself (a std::shared_ptr it captured), never
// in its owner, and must not use its subscriber either.
//
// Lock order: the node lock (agent node tables), then mutex_, then the
// in-process registry mutex, then a signal's own lock. No lock of the
// subscriber is held while user code runs or while teardown waits for a
// delivery.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "quor/node/bus_road.h"
#include "quor/node/subscription_state.h"
#include "quor/runtime/throttled_report.h"
#include "quor/runtime/export.h"

namespace quor {

class Msg;
class NodeHandleBase;

class QUOR_EXPORT SubscriberBase {
 public:
  SubscriberBase();
  virtual ~SubscriberBase();

  // A copy would share the listener, the reader and the teardown with the
  // original; the system never copies a subscriber, so copies are not
  // offered.
  SubscriberBase(const SubscriberBase&) = delete;
  SubscriberBase& operator=(const SubscriberBase&) = delete;

  // One payload: the caller-id block followed by the serialized message.
  virtual void callback(unsigned char* data, int len) = 0;
  // One in-process message; the base does nothing with it.
  virtual void intraProcess(const std::shared_ptr<const Msg>& msg);
  virtual bool negotiated();
  virtual std::string getMsgType();
  virtual std::string getMsgMD5();
  virtual std::string getMsgDef();
  // A value kept for the application; the middleware never reads it.
  virtual void setCount(int count);
  virtual int getCount();
  virtual int getQueueSize();
  virtual bool getReliable();
  virtual bool getLatch();
  // A disabled subscriber keeps its reader and its statistics record but
  // delivers nothing, and leaves the in-process signals. setEnabled(false)
  // returns once no in-process call of the subscriber runs on another thread
  // and none starts any more, also for a subclass whose callback does not
  // read the switch, so what the callback uses may then go; called from inside the
  // subscriber's own in-process call it does not wait for that call, nor for
  // a call that is itself waiting for the caller's call (see "Waits between
  // callbacks" above). Deliveries by pool (DDS, agent) that already began
  // are not waited for; they see the switch at their next sample.
  virtual void setEnabled(bool enabled);
  virtual bool getEnabled();
  // Stores the topic (with a leading '/') and, on a started node, moves the
  // in-process connections and the reader to its key; once it returns, no
  // in-process call of the old key runs on another thread nor starts (see
  // setEnabled). A switched-off subscriber is connected in-process again but
  // receives nothing until switched on. On the DDS and agent roads a
  // delivery of the old topic that its pool had already taken may still
  // start shortly after the return (a fraction of a millisecond); the
  // callback must not count on the move for those.
  // A key of 256 characters or more is refused and nothing changes: a live
  // subscription stays on its topic; a subscriber that never had a topic
  // the library can hold has none, and subscribe then returns false.
  virtual void setTopic(const std::string& topic);
  // The topic up to its first '|' (a service client's response side gives
  // its service name).
  virtual std::string getTopic();
  // Records the node and the wishes, enters the statistics record and, on a
  // DDS node, posts the reader's creation. False, with nothing changed, when
  // the subscriber has no topic the library can hold.
  virtual bool subscribe(NodeHandleBase* nh, bool latch, bool reliable, int queue_size);

  // Agent node bookkeeping.
  int getEndpointType() const;
  void setEndpointType(int endpoint_type);
  unsigned int getTopicId() const;
  void setTopicId(unsigned int topic_id);
  void setNegotiated(bool negotiated);

  // Whether a sample sent now could reach this subscriber: on a DDS node,
  // once its reader has matched a writer (a reader drops what comes from a
  // writer it has not matched yet); other nodes have no reader to wait for.
  bool hasMatchedWriter() const;

  // The state deliveries go through. A road that calls `callback` from a
  // pool of its own (the agent node) keeps this instead of the subscriber
  // pointer and delivers with deliverPayload, so a subscriber torn down
  // meanwhile is never reached.
  std::shared_ptr<SubscriptionState> deliveryState() const;

 protected:
  // Ends every delivery road: the flags go down, the in-process connections
  // go, and every delivery in progress on another thread is waited for,
  // except one that waits for this thread (see "Waits between callbacks").
  // Idempotent. Subclasses call it first in their destructors; the base
  // destructor calls it too.
  void stopDeliveries();

  // The key of `topic` (which has its leading '/'): type, MD5 and the domain
  // suffix.
  std::string keyOf(const std::string& topic) const;

  // The enabled switch as every delivery reads it.
  bool deliveryEnabled() const { return state_->enabled.load(std::memory_order_relaxed); }

  // A payload that cannot be delivered (too short for the caller-id block,
  // or a message that does not deserialize): a warning at most once a
  // second per subscriber.
  void reportDroppedSample(const char* why, int len);

  // Agent channel of the endpoint's announcement: 1 for subscribers, 5 for a
  // service client's response side.
  std::atomic<int> endpoint_type_{1};
  std::atomic<unsigned int> topic_id_{0xFFFFFFFFu};
  // Guards topic_ and the connection ids.
  std::mutex mutex_;
  std::string topic_;
  std::string msg_type_;
  std::string msg_md5_;
  std::string msg_def_;
  // Which user function a typed or raw subclass calls.
  int callback_type_ = -1;

 private:
  // Connects the two in-process signals of `key` that are not connected
  // yet. Expects mutex_ and the registry mutex held.
  void connectIntraLocked(const std::string& key);
  // The console line and the ERROR of a refused key.
  static void reportTooLong(const std::string& key);

  std::atomic<NodeHandleBase*> nh_{nullptr};
  std::atomic<int> count_{-1};
  std::atomic<bool> latch_{false};
  std::atomic<bool> reliable_{false};
  std::atomic<int> queue_size_{-1};
  int intra_msg_connection_ = -1;
  int intra_raw_connection_ = -1;
  // The epoch of the in-process connections made now (see
  // waitForInProcessCalls); every disconnect moves it on. Guarded by mutex_.
  uint64_t intra_epoch_ = 1;
  std::shared_ptr<SubscriptionState> state_;
  // The reader on the node's bus, delivering through state_.
  std::unique_ptr<ReaderRoad> road_;
  std::atomic<bool> deliveries_stopped_{false};
  ThrottledReport drop_report_;
};

}  // namespace quor
