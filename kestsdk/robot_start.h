#pragma once
// The start-up every robot and simulator class goes through: one init per
// class and process, the node on the given address list, a named worker
// that sleeps until it is woken, and the line that tells a user init() was
// never called.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "quor/runtime/throttled_report.h"

namespace kestsdk {

class WorkerWake;

class RobotStart {
 public:
  // `class_name` is the node's name and the name in the missing-init line.
  explicit RobotStart(const char* class_name) : class_name_(class_name) {}
  RobotStart(const RobotStart&) = delete;
  RobotStart& operator=(const RobotStart&) = delete;

  // The first call starts the node with `ip_list` as its address list, then
  // runs `attach` (subscriptions, publishers, worker); every later call
  // returns false. After a shutdown of the process's middleware the first
  // call prints why it refuses and starts nothing. A throw from the start-up
  // or from `attach` (a thread that cannot be started, memory) reaches the
  // caller, and the class counts as started all the same: a second start-up
  // of the node would not be sound. True when the node runs afterwards.
  bool startOnce(const std::string& ip_list, const std::function<void()>& attach);

  // True once startOnce has been entered for this class.
  bool done() const { return done_.load(); }

  // Prints the class's missing-init line when `throttle` allows.
  void reportMissingInit(quor::ThrottledReport* throttle) const;

  // Starts the detached worker thread named `name` (at most 15 characters):
  // it waits on `wake` and runs `step` after each wake-up while the node
  // runs. The node's end wakes it too, so it does not sleep through it.
  static void startWorker(const char* name, WorkerWake* wake, std::function<void()> step);

 private:
  const char* const class_name_;
  // Guards done_'s transition only.
  std::mutex mutex_;
  std::atomic<bool> done_{false};
};

}  // namespace kestsdk
