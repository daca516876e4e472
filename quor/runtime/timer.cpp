#include "quor/runtime/timer.h"

#include "quor/runtime/log.h"

namespace quor {
namespace tf {

namespace {

constexpr const char* kSource = "tf/timer";

using Manager = TimerManager<Time, Duration, TimerEvent>;

// The queue of timers created before start-up made the process's queue:
// never drained, never deleted (its pointer may sit in a caller's options).
CallbackQueueInterface* undrainedQueue() {
  static CallbackQueue* const queue = new CallbackQueue(true);
  return queue;
}

// Tells a weak reference that was never set from one whose object is gone.
bool isSet(const std::weak_ptr<const void>& ref) {
  const std::weak_ptr<const void> none;
  return ref.owner_before(none) || none.owner_before(ref);
}

}  // namespace

class Timer::Impl {
 public:
  explicit Impl(const TimerOptions& options)
      : period_(options.period),
        callback_(options.callback),
        callback_queue_(options.callback_queue),
        tracked_object_(options.tracked_object),
        has_tracked_object_(isSet(options.tracked_object)),
        oneshot_(options.oneshot) {}

  ~Impl() {
    mtrace(1, kSource, 121, "~Impl", false, "Timer deregistering callbacks.");
    if (!started_) return;
    started_ = false;
    // At exit the manager may already be gone, and its timers with it.
    if (const std::shared_ptr<Manager> manager = manager_.lock()) manager->remove(timer_handle_);
    timer_handle_ = -1;
  }

  bool start() {
    const std::shared_ptr<const void> tracked = tracked_object_.lock();
    const std::shared_ptr<Manager> manager = Manager::global();
    timer_handle_ = manager->add(period_, callback_, callback_queue_, tracked_object_, has_tracked_object_, oneshot_);
    if (timer_handle_ < 0) return false;
    manager_ = manager;
    started_ = true;
    return true;
  }

 private:
  bool started_ = false;
  int timer_handle_ = -1;
  Duration period_;
  TimerCallback callback_;
  CallbackQueueInterface* callback_queue_;
  std::weak_ptr<const void> tracked_object_;
  bool has_tracked_object_;
  bool oneshot_;
  std::weak_ptr<Manager> manager_;
};

TimerOptions::TimerOptions(Duration period, TimerCallback callback, CallbackQueueInterface* callback_queue,
                           bool oneshot, bool autostart)
    : period(period), callback(std::move(callback)), callback_queue(callback_queue), oneshot(oneshot),
      autostart(autostart) {}

Timer createTimer(TimerOptions& options) {
  if (!options.callback) {
    mtrace(8, kSource, __LINE__, "createTimer", false, "Timer not created: no callback");
    return Timer();
  }
  if (!options.oneshot && options.period <= Duration()) {
    mtrace(8, kSource, __LINE__, "createTimer", false,
           "Timer not created: a periodic timer needs a positive period, not (sec: %d, nsec: %d)",
           options.period.sec, options.period.nsec);
    return Timer();
  }
  if (options.callback_queue == nullptr) {
    const CallbackQueuePtr process_queue = processQueue();
    // The process's queue is never deleted, so its raw pointer stays good.
    options.callback_queue = process_queue ? process_queue.get() : undrainedQueue();
  }
  auto impl = std::make_shared<Timer::Impl>(options);
  if (options.autostart && !impl->start()) return Timer();
  return Timer(std::move(impl));
}

Timer createTimer(Duration period, const TimerCallback& callback, bool oneshot, bool autostart) {
  TimerOptions options(period, callback, nullptr, oneshot, autostart);
  return createTimer(options);
}

}  // namespace tf
}  // namespace quor
