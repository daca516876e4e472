#pragma once
// The registry of the process's timers and the thread that watches them.
//
// The timer thread ("quor_timer", started with the first timer) sleeps until
// the earliest due time; when a timer falls due it queues one expiry of it into
// the timer's callback queue. The expiry runs on whatever thread drains that
// queue, calls the user's callback and only then puts the timer back among the
// waiting ones, so a timer never has more than one expiry queued or running.
// With no timer waiting (none registered, or only one-shots that have fired)
// the thread sleeps until a timer is added. On the simulated clock it sleeps
// until a timer is added or the clock is set to the due time it waits for
// (or back below its last reading): the clock moves only when it is set, and
// Time::setTime tells the manager.
//
// Due times are read on the process clock (Time::now()): the monotonic
// counter by default, the wall clock or the simulated clock when start-up
// chose one. When that clock goes back (the wall clock set back, a simulation
// restarted), timers last due later than the new reading are re-armed from it.
//
// One lock, the timers mutex, guards every record and the waiting list.
// The simulated clock's lock (read by Time::now()) comes after it; the
// clock's setter lets its lock go before it tells the manager. User code
// runs with no lock of the manager held: the callbacks; a program's own
// callback queue, which the thread hands each expiry with the lock let go;
// and the log sink, which gets the manager's lines once the lock is let go.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quor/runtime/callback_queue.h"
#include "quor/runtime/time.h"
#include "quor/runtime/export.h"

namespace quor {
namespace tf {

// What a timer callback learns about the expiry it runs for. Times are on the
// process clock; the previous run's duration is measured on the steady counter.
struct QUOR_EXPORT TimerEvent {
  Time last_expected;
  Time last_real;
  Time current_expected;
  Time current_real;
  Duration last_duration;
};

template <class T, class D, class E>
class QUOR_EXPORT TimerManager : public std::enable_shared_from_this<TimerManager<T, D, E>> {
 public:
  using Callback = std::function<void(const E&)>;

  // The process-wide manager, made on first use; its thread ends at exit.
  static std::shared_ptr<TimerManager> global();

  ~TimerManager();
  TimerManager(const TimerManager&) = delete;
  TimerManager& operator=(const TimerManager&) = delete;

  // Registers a timer first due one period from now and returns its handle,
  // or -1 without a queue or a callback, or when the timer thread cannot be
  // started. `queue` must stay alive until the timer is removed. A tracked
  // object, when there is one, must still exist for the callback to run.
  int add(const D& period, const Callback& callback, CallbackQueueInterface* queue,
          const std::weak_ptr<const void>& tracked_object, bool has_tracked_object, bool oneshot);
  // Once this returns, the timer's callback is not running on another thread
  // and never runs again, and the timer thread is not handing an expiry of
  // it to the queue (so the queue may go), also when the timer was removed
  // already (by another thread at the same time, or from inside its own
  // callback, which may run on). Called from inside that callback, or from
  // the queue's addCallback for it, it does not wait for that call itself.
  // Unknown handles are ignored.
  void remove(int handle);

 private:
  struct TimerInfo;
  class TimerQueueCallback;
  using InfoPtr = std::shared_ptr<TimerInfo>;

  // Expiries reach their manager through a weak reference, so a manager
  // always lives in a shared pointer.
  TimerManager() = default;
  static std::shared_ptr<TimerManager> create();

  static bool dueBefore(const InfoPtr& a, const InfoPtr& b);
  // The members below marked "locked" expect the timers mutex held.
  int takeHandle();                          // locked
  void insertWaiting(const InfoPtr& info);   // locked
  void rearmAfterJumpBack(const T& current);  // locked
  void waitForDue(std::unique_lock<std::mutex>& lock, const T& current);
  // The simulated clock was set to `now`: wakes the thread when that ends
  // its wait.
  void simClockSet(const T& now);
  void threadFunc();
  // Hands one expiry of a due timer to its queue, with the lock (held on
  // entry and on return) let go meanwhile.
  void handOver(std::unique_lock<std::mutex>& lock, const InfoPtr& info);
  // One run of `info` (a hand-over or an expiry) has ended.
  void endRun(const InfoPtr& info);  // locked
  // One expiry of `info`: the user's callback, then the timer's next due time.
  // Returns the callback queue's result code.
  int runExpiry(const InfoPtr& info, E event);
  // Its tail, run however the callback ended: the run's figures, then the
  // timer's next due time.
  void finishExpiry(const InfoPtr& info, const E& event, const D& took);

  std::vector<InfoPtr> timers_;
  std::mutex timers_mutex_;
  std::condition_variable timers_cond_;
  bool new_timer_ = false;
  // The thread's wait on the simulated clock, and whether a setting ended it.
  struct SimWait {
    bool active = false;
    T until;  // the due time waited for
    T seen;   // the reading of the thread's pass; below it the clock went back
  };
  SimWait sim_wait_;
  bool clock_moved_ = false;
  std::vector<InfoPtr> waiting_;  // earliest next due time first
  // Removed timers whose callback still runs (removed from inside it, or
  // while another thread ran it), or whose expiry the thread is still
  // handing to the queue; each leaves when its last run ends.
  std::vector<InfoPtr> removed_running_;
  int next_handle_ = 0;
  std::thread thread_;
  bool thread_started_ = false;
  bool quit_ = false;
};

extern template class TimerManager<Time, Duration, TimerEvent>;

}  // namespace tf
}  // namespace quor
