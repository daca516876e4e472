#pragma once
// Periodic and one-shot timers for programs built on the middleware. A
// timer's callback runs on the thread that drains its callback queue: by
// default the process's queue, which the callback-queue thread drains once
// start-up has run. Before start-up, timers left on the default queue are
// registered but their callbacks never run.
#include <functional>
#include <memory>

#include "quor/runtime/callback_queue.h"
#include "quor/runtime/time.h"
#include "quor/runtime/timer_manager.h"
#include "quor/runtime/export.h"

namespace quor {
namespace tf {

using TimerCallback = std::function<void(const TimerEvent&)>;

struct QUOR_EXPORT TimerOptions {
  TimerOptions() = default;
  TimerOptions(Duration period, TimerCallback callback, CallbackQueueInterface* callback_queue = nullptr,
               bool oneshot = false, bool autostart = true);

  Duration period;
  TimerCallback callback;
  // Null: the process's queue (set here by createTimer). Must outlive the timer.
  CallbackQueueInterface* callback_queue = nullptr;
  // When set, the callback runs only while this object exists, and the object
  // is kept alive while it runs.
  std::weak_ptr<const void> tracked_object;
  bool oneshot = false;
  bool autostart = true;
};

// A registered timer, shared by its copies; the last copy to go removes it.
// Removal waits for a callback of the timer that runs on another thread, and
// once it returns the callback never runs again. Destroying a timer inside its
// own callback is allowed; the callback is then not run again.
class QUOR_EXPORT Timer {
 public:
  Timer() = default;

  // False for a default-constructed timer and for one createTimer refused.
  bool isValid() const { return impl_ != nullptr; }

  class Impl;

 private:
  explicit Timer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  friend Timer createTimer(TimerOptions& options);

  std::shared_ptr<Impl> impl_;
};

// A periodic timer is first due one period after creation. A one-shot timer
// fires once, a period after creation (at once for a period of zero or less),
// and stays registered until its Timer goes. Refused (an invalid Timer and an
// ERROR line) without a callback, or for a periodic timer whose period is not
// positive.
QUOR_EXPORT Timer createTimer(TimerOptions& options);
QUOR_EXPORT Timer createTimer(Duration period, const TimerCallback& callback, bool oneshot = false, bool autostart = true);

}  // namespace tf
}  // namespace quor
