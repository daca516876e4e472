#pragma once
// The one node handle of the tests that need a node without DDS: start-up,
// the node-handle base, publishing, logging. initNode succeeds (unless told
// not to), exit is counted, publishes and log records handed to it are
// kept, and the protected tables and flags are reachable. Put it behind
// quor::nh() with quor::detail::setTestNodeHandle.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quor/msgs/quor_msgs/log.h"
#include "quor/node/node_handle_base.h"
#include "quor/runtime/thread_pool.h"

namespace testsupport {

class FakeNode : public quor::NodeHandleBase {
 public:
  explicit FakeNode(quor::NodeType type = quor::NODE_DDS) { node_type_ = type; }

  bool initNode(const std::string& name, const std::string& ip) override {
    init_calls.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mutex);
      last_name = name;
      last_ip = ip;
    }
    if (fail_init) return false;
    // Other threads read the name once the node is up (the statistics
    // publication): only the first start sets it, as a real node must.
    if (!inited_.load()) {
      node_name_ = name;
      ip_addr_ = ip;
    }
    inited_ = true;
    return true;
  }

  void exit() override {
    exit_calls.fetch_add(1);
    if (print_exit) {
      std::printf("FAKE NODE EXIT\n");
      std::fflush(stdout);
    }
    if (block_exit) {
      std::unique_lock<std::mutex> lock(mutex);
      exit_started = true;
      cv.notify_all();
      cv.wait(lock, [this] { return release_exit; });
    }
    exited_ = true;
  }

  // Up from start (or markInited) until exit, unless the test sets `down`.
  bool ok() override {
    if (on_ok) on_ok();
    return inited_.load() && !exited_.load() && !down.load();
  }

  int spin() override {
    spin_calls.fetch_add(1);
    return 0;
  }

  bool publishTopicStatisticsInfo() override {
    statistics_calls.fetch_add(1);
    return NodeHandleBase::publishTopicStatisticsInfo();
  }

  // The agent's road: what is handed over is kept (read the lists once
  // the publishing threads are done), the result is the test's.
  int publish(unsigned int topic_id, const unsigned char*, int length, const std::string& caller_id) override {
    std::lock_guard<std::mutex> guard(records_mutex_);
    raw_calls.push_back({topic_id, length, caller_id});
    return agent_result;
  }
  int publish(unsigned int topic_id, const quor::Msg* message) override {
    std::lock_guard<std::mutex> guard(records_mutex_);
    message_calls.push_back({topic_id, message});
    return agent_result;
  }

  // Keeps the record, then runs `on_log` (outside the fake's own lock), as
  // a transport that sends it would.
  void log(const std::shared_ptr<const quor::quor_msgs::Log>& record) override {
    {
      std::lock_guard<std::mutex> guard(records_mutex_);
      records_.push_back(record);
    }
    if (on_log) on_log(*record);
  }
  std::vector<std::shared_ptr<const quor::quor_msgs::Log>> records() {
    std::lock_guard<std::mutex> guard(records_mutex_);
    return records_;
  }

  // Tables and flags, for arranging and checking.
  void markInited(const std::string& name) {
    node_name_ = name;
    inited_ = true;
  }
  void putSubscriber(uint32_t id, quor::SubscriberBase* sub) {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    subscribers_by_id_[id] = sub;
  }
  void putPublisher(uint32_t id, quor::Publisher* pub) {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    publishers_by_id_[id] = pub;
  }
  void putPool(uint32_t id, std::shared_ptr<quor::ThreadPool> pool) {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    pools_by_id_[id] = std::move(pool);
  }
  bool hasSubscriber(uint32_t id) {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    return subscribers_by_id_.count(id) != 0;
  }
  bool hasPublisher(uint32_t id) {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    return publishers_by_id_.count(id) != 0;
  }
  bool hasPool(uint32_t id) {
    std::lock_guard<std::recursive_mutex> lock(node_mutex_);
    return pools_by_id_.count(id) != 0;
  }
  std::recursive_mutex& nodeLock() { return node_mutex_; }

  void releaseExit() {
    std::lock_guard<std::mutex> lock(mutex);
    release_exit = true;
    cv.notify_all();
  }
  bool exitStarted() {
    std::lock_guard<std::mutex> lock(mutex);
    return exit_started;
  }

  struct RawCall {
    unsigned int topic_id;
    int length;
    std::string caller_id;
  };
  struct MessageCall {
    unsigned int topic_id;
    const quor::Msg* message;
  };

  std::atomic<int> init_calls{0};
  std::atomic<int> exit_calls{0};
  std::atomic<int> spin_calls{0};
  std::atomic<int> statistics_calls{0};
  std::atomic<bool> down{false};
  bool fail_init = false;
  bool print_exit = false;
  bool block_exit = false;
  int agent_result = 0;
  std::vector<RawCall> raw_calls;
  std::vector<MessageCall> message_calls;
  // Set before the fake is installed; run on the calling thread.
  std::function<void()> on_ok;
  std::function<void(const quor::quor_msgs::Log&)> on_log;
  std::mutex mutex;
  std::condition_variable cv;
  bool exit_started = false;
  bool release_exit = false;
  std::string last_name;
  std::string last_ip;

 private:
  std::mutex records_mutex_;
  std::vector<std::shared_ptr<const quor::quor_msgs::Log>> records_;
};

}  // namespace testsupport
