#pragma once
// Typed and raw subscribers, and the functions that put them to work.
//
// Subscriber<T> receives messages of class T on one topic and calls the
// user's function with a fresh message object per payload (in-process
// publishers of a shared message hand over their very object instead).
// Subscriber<void> hands the raw message bytes, after the caller-id block, to
// a plain function pointer with a user pointer.
//
// quor::subscribe<T> makes a typed subscriber and subscribes it on the
// process's node; the caller owns it through the returned pointer, and the
// subscription lasts until the last copy of that pointer goes.
//
// Payloads shorter than the 32-byte caller-id block, and messages that do
// not deserialize, reach no user function: they are dropped with a warning
// at most once a second per subscriber.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "quor/msgs/msg.h"
#include "quor/node/node_handle_base.h"
#include "quor/node/subscriber_base.h"
#include "quor/runtime/caller_id.h"
#include "quor/node/process_node.h"
#include "quor/runtime/log.h"
#include "quor/runtime/export.h"

namespace quor {

template <class T, class U = void>
class QUOR_EXPORT Subscriber : public SubscriberBase {
 public:
  using Callback0 = std::function<void(const T&)>;
  using Callback1 = std::function<void(const T&, SubscriberBase*)>;
  using Callback2 = std::function<void(const std::shared_ptr<const T>&)>;
  using Callback3 = std::function<void(const std::shared_ptr<const T>&, SubscriberBase*)>;

  Subscriber(std::string topic, Callback2 callback) {
    if (callback) callback2_ = std::make_shared<const Callback2>(std::move(callback));
    callback_type_ = 2;
    msg_type_ = msg_.getType();
    msg_md5_ = msg_.getMD5();
    msg_def_ = msg_.getDefinition();
    setTopic(topic);
  }

  // Deliveries stop before the callbacks and the message go.
  ~Subscriber() override { stopDeliveries(); }

  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  void callback(unsigned char* data, int len) override {
    if (!deliveryEnabled()) return;
    if (data == nullptr || len < kCallerIdBlockSize) {
      reportDroppedSample("shorter than the caller-id block", len);
      return;
    }
    // Nothing below touches this object after the user's function returned:
    // that function may have destroyed the subscriber, and so may another
    // thread whose teardown did not wait for a call that waited for it.
    switch (callback_type_) {
      case 0:
      case 1: {
        T msg;
        if (!read(msg, data, len)) return;
        if (callback_type_ == 0) {
          if (Held<Callback0> fn = callback0_) (*fn)(msg);
        } else if (Held<Callback1> fn = callback1_) {
          (*fn)(msg, this);
        }
        return;
      }
      case 2:
      case 3: {
        auto msg = std::make_shared<T>();
        if (!read(*msg, data, len)) return;
        std::shared_ptr<const T> view(std::move(msg));
        if (callback_type_ == 2) {
          if (Held<Callback2> fn = callback2_) (*fn)(view);
        } else if (Held<Callback3> fn = callback3_) {
          (*fn)(view, this);
        }
        return;
      }
      default:
        return;
    }
  }

  void intraProcess(const std::shared_ptr<const Msg>& msg) override {
    if (!deliveryEnabled() || !msg) return;
    // The registry entry is named by type and MD5, so only publishers of
    // this message reach it; the cast still checks the class.
    std::shared_ptr<const T> view = std::dynamic_pointer_cast<const T>(msg);
    if (!view) {
      reportDroppedSample("in-process message of another class", 0);
      return;
    }
    switch (callback_type_) {
      case 0:
        if (Held<Callback0> fn = callback0_) (*fn)(*view);
        return;
      case 1:
        if (Held<Callback1> fn = callback1_) (*fn)(*view, this);
        return;
      case 2:
        if (Held<Callback2> fn = callback2_) (*fn)(view);
        return;
      case 3:
        if (Held<Callback3> fn = callback3_) (*fn)(view, this);
        return;
      default:
        return;
    }
  }

 private:
  // Caller id from the block, then the message from offset 32. False (and a
  // warning) when the bytes do not hold a whole message.
  bool read(T& msg, const unsigned char* data, int len) {
    msg.caller_id = quor::getCallerId(data, len);
    if (msg.deserialize(data + kCallerIdBlockSize, len - kCallerIdBlockSize) < 0) {
      reportDroppedSample("the message does not deserialize", len);
      return false;
    }
    return true;
  }

  // Each delivery holds its own reference to the function it calls, so a
  // function that destroys the subscriber keeps its captures until it
  // returns.
  template <class F>
  using Held = std::shared_ptr<const F>;

  // Gives the type name, MD5 and definition; deliveries never use it.
  T msg_;
  Held<Callback0> callback0_;
  Held<Callback1> callback1_;
  Held<Callback2> callback2_;
  Held<Callback3> callback3_;
};

// The raw sibling: the function receives the bytes after the caller-id block
// and their length, never the block itself.
template <>
class Subscriber<void, void> : public SubscriberBase {
 public:
  using RawCallback0 = void (*)(const unsigned char* data, int len, void* user);
  using RawCallback1 = void (*)(const unsigned char* data, int len, void* user,
                                SubscriberBase* sub);

  Subscriber(std::string topic, RawCallback0 callback, std::string type, std::string md5,
             std::string definition, void* user);
  Subscriber(std::string topic, RawCallback1 callback, std::string type, std::string md5,
             std::string definition, void* user);
  ~Subscriber() override;

  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  void callback(unsigned char* data, int len) override;

  // Caller id of the last payload delivered.
  std::string lastCallerId();

 private:
  void initialize(std::string topic, std::string type, std::string md5, std::string definition,
                  void* user);

  // Written by every delivery, and deliveries may come from two threads at
  // once (the delivery pool and an in-process publisher).
  std::mutex caller_id_mutex_;
  std::string caller_id_;
  RawCallback0 raw_callback0_ = nullptr;
  RawCallback1 raw_callback1_ = nullptr;
  void* user_data_ = nullptr;
};

template <class T>
bool NodeHandleBase::subscribe(Subscriber<T, void>* sub, bool latch, bool reliable,
                               int queue_size) {
  if (!inited()) {
    mtrace(8, "os/node_handle_base", 174, "subscribe", false, "QUOR no inited!");
    return false;
  }
  // An exited node delivers nothing more (the agent nodes have let go of
  // their delivery pools): a subscription taken now would never hear a word.
  if (sub == nullptr || exited()) return false;
  switch (node_type()) {
    case NODE_DDS:
      return sub->subscribe(this, latch, reliable, queue_size);
    case NODE_AGENT_TCP:
    case NODE_AGENT_UDP:
      return subscribeOnAgent(sub, latch, reliable, queue_size);
    default:
      return false;
  }
}

// Makes a typed subscriber of `topic` and subscribes it on the process's
// node. On a node that is not started the subscriber is returned all the
// same, registered nowhere.
template <class T>
std::shared_ptr<Subscriber<T, void>> subscribe(
    const std::string& topic, std::function<void(const std::shared_ptr<const T>&)> callback,
    bool latch, bool reliable, int queue_size) {
  auto sub = std::make_shared<Subscriber<T, void>>(topic, std::move(callback));
  nh()->subscribe<T>(sub.get(), latch, reliable, queue_size);
  return sub;
}

}  // namespace quor
