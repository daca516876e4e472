#pragma once
// A node handle for tests of start-up and of the node-handle base: initNode
// succeeds (unless told not to), exit is counted, and the protected tables
// and flags are reachable.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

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

  bool ok() override { return inited_.load() && !exited_.load(); }

  int spin() override {
    spin_calls.fetch_add(1);
    return 0;
  }

  bool publishTopicStatisticsInfo() override {
    statistics_calls.fetch_add(1);
    return NodeHandleBase::publishTopicStatisticsInfo();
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

  std::atomic<int> init_calls{0};
  std::atomic<int> exit_calls{0};
  std::atomic<int> spin_calls{0};
  std::atomic<int> statistics_calls{0};
  bool fail_init = false;
  bool print_exit = false;
  bool block_exit = false;
  std::mutex mutex;
  std::condition_variable cv;
  bool exit_started = false;
  bool release_exit = false;
  std::string last_name;
  std::string last_ip;
};

}  // namespace testsupport
