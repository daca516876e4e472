#pragma once
// Helpers of the subscriber tests: a collecting callback, a gate that holds
// a delivery until the test lets it go, a program's own subscriber class,
// keys as the subscriber builds them, thread names, the start of the DDS
// node in a child process and the check that a child passed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quor/msgs/std_msgs/string.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber_base.h"
#include "tests/quor/node/dds/raw_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/process_probe.h"

namespace subtest {

using namespace std::chrono_literals;

// What a typed subscriber delivered, in order, with the delivering thread's
// name.
template <class T>
class Inbox {
 public:
  std::function<void(const std::shared_ptr<const T>&)> callback() {
    return [this](const std::shared_ptr<const T>& msg) { push(msg); };
  }

  void push(const std::shared_ptr<const T>& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(msg);
    cv_.notify_all();
  }

  bool waitFor(size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
  }

  std::vector<std::shared_ptr<const T>> items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const T>> items_;
};

// Holds whoever calls pass() until release(); entered() tells that someone
// is held.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  bool waitEntered(int count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return entered_ >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

// A program's own subscriber: neither of its functions reads the switch, so
// only the library can keep a delivery from reaching it. Every call, of
// either function, runs `on_call`.
class OwnSubscriber : public quor::SubscriberBase {
 public:
  OwnSubscriber(const std::string& topic, std::function<void()> on_call)
      : on_call_(std::move(on_call)) {
    const quor::std_msgs::String sample;
    msg_type_ = sample.getType();
    msg_md5_ = sample.getMD5();
    msg_def_ = sample.getDefinition();
    topic_ = "/" + topic;
  }
  ~OwnSubscriber() override { stopDeliveries(); }
  void callback(unsigned char*, int) override { on_call_(); }
  void intraProcess(const std::shared_ptr<const quor::Msg>&) override { on_call_(); }

 private:
  std::function<void()> on_call_;
};

// A child that ended through exit() with status 0; its output otherwise.
inline void expectChildPassed(const testsupport::ChildResult& result) {
  EXPECT_TRUE(result.exited) << result.out << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

inline quor::std_msgs::String text(const std::string& data) {
  quor::std_msgs::String msg;
  msg.data = data;
  return msg;
}

// A payload as publishers write it: caller-id block naming `caller`, then
// the message's wire form.
inline std::vector<unsigned char> payloadOf(const quor::Msg& msg, const std::string& caller) {
  const int length = msg.serializedLength();
  std::vector<unsigned char> payload(32 + static_cast<size_t>(length), 0);
  quor::setCallerId(payload.data(), static_cast<int>(payload.size()), caller);
  msg.serialize(payload.data() + 32, length);
  return payload;
}

// The key a subscriber of `topic` for `msg`'s class uses in this process.
inline std::string keyOf(const std::string& topic, const quor::Msg& msg) {
  return quor::withDomainSuffix(quor::makeTopicKey(topic, msg.getType(), msg.getMD5()));
}

using testsupport::threadsNamed;

// Starts the DDS node of this child process.
inline bool startNode(const std::string& name) { return testpeer::startNode(name); }

// An advertised publisher of `msg`'s class on `topic`.
inline std::unique_ptr<quor::Publisher> advertised(const std::string& topic, const quor::Msg& msg,
                                                   bool intra, int queue_size = 10) {
  auto publisher = std::make_unique<quor::Publisher>(topic, msg);
  if (!quor::nh()->advertise(*publisher, intra, queue_size)) return nullptr;
  return publisher;
}

}  // namespace subtest
