#pragma once
// A callback queue with a thread of its own that drains it, as the
// process's callback-queue thread drains the process's queue: for timers in
// tests that do not run start-up. The thread ends with the object.
#include <atomic>
#include <thread>

#include "quor/runtime/callback_queue.h"
#include "quor/runtime/time.h"

namespace testsupport {

class DrainedQueue {
 public:
  DrainedQueue()
      : thread_([this] {
          while (draining_) queue_.runAvailable(quor::Duration(0, 10000000));
        }) {}
  ~DrainedQueue() {
    draining_ = false;
    thread_.join();
  }
  DrainedQueue(const DrainedQueue&) = delete;
  DrainedQueue& operator=(const DrainedQueue&) = delete;

  quor::tf::CallbackQueue* queue() { return &queue_; }

 private:
  quor::tf::CallbackQueue queue_;
  std::atomic<bool> draining_{true};
  std::thread thread_;
};

}  // namespace testsupport
