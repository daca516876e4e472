#pragma once
// A latch the test owns: the code under test, at the point the test wants
// it held (a callback, a sink), calls hold() and stays there until the test
// opens the latch; the test learns with waitHeld() that it got there. Both
// waits are bounded, so a fault cannot keep a test process for good.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

class Latch {
 public:
  void hold(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, bound, [this] { return open_; });
  }
  bool waitHeld(std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return held_; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

}  // namespace testsupport
