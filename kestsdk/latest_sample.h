#pragma once
// Hand-over of received messages from the middleware's delivery threads to
// a robot's worker thread.
//
// LatestSample keeps only the newest message: one that arrives before the
// worker took the previous one replaces it. Messages are copied in and out
// whole under the buffer's lock, so the worker never sees a mixture of two.
// WorkerWake lets the worker sleep until something arrives or the node
// stops (both notify it) instead of polling: an idle robot costs no CPU.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace kestsdk {

class WorkerWake {
 public:
  void notify() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  // Returns once notify has been called since the last wait returned; a
  // notify that comes first is kept, so none is lost between the worker's
  // check of its buffers and its next wait.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return pending_; });
    pending_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
};

template <class T>
class LatestSample {
 public:
  explicit LatestSample(T initial) : msg_(std::move(initial)) {}

  // Replaces the buffered message; the ready flag goes up after the copy.
  void put(const T& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    msg_ = msg;
    ready_.store(true, std::memory_order_release);
  }

  // Copies out the message put since the last take; false when there is
  // none. The flag comes down before the copy.
  bool take(T* out) {
    if (!ready_.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) return false;
    ready_.store(false, std::memory_order_relaxed);
    *out = msg_;
    return true;
  }

 private:
  std::mutex mutex_;
  T msg_;
  std::atomic<bool> ready_{false};
};

}  // namespace kestsdk
