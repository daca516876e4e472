#include "quor/runtime/timer_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <exception>
#include <optional>
#include <string>

#include "platform/process.h"
#include "quor/runtime/call_record.h"
#include "quor/runtime/contain.h"
#include "quor/runtime/log.h"
#include "quor/runtime/thread_pool.h"

namespace quor {
namespace tf {

namespace {

constexpr const char* kSource = "tf/timer_manager";

// Callback-queue result of an expiry whose timer is gone.
constexpr int kInvalid = 2;

// The wall clock can be set forward or back during a wait: it is read again
// at least this often.
constexpr int64_t kWallClockCheckNs = 1000000000;
// Longest single wait on the steady counter, and on the simulated clock
// between two settings of it; a due time further away is reached in several
// waits.
constexpr int64_t kSteadyLongestWaitNs = 3600LL * 1000000000LL;

// Every timer of the process gets its own removal id, never reused: an id
// taken from an address could stop another timer that later lives at the
// same address.
std::atomic<uint64_t> g_next_timer_id{1};

int64_t nanosOf(const Time& t) { return static_cast<int64_t>(t.toNsec()); }

// t + span, held at TIME_MAX instead of wrapping round to an early time; a
// negative span counts as zero.
Time dueAfter(const Time& t, const Duration& span) {
  if (span <= Duration()) return t;
  const uint64_t sum = t.toNsec() + span.toNsec();
  if (sum / 1000000000u > 4294967295u) return TIME_MAX;
  return Time(static_cast<uint32_t>(sum / 1000000000u), static_cast<uint32_t>(sum % 1000000000u));
}

int64_t longestWaitNs() {
  return Time::getType() == WALL_TIME ? kWallClockCheckNs : kSteadyLongestWaitNs;
}

}  // namespace

template <class T, class D, class E>
struct TimerManager<T, D, E>::TimerInfo {
  int handle = -1;
  uint64_t id = 0;
  D period;
  Callback callback;
  CallbackQueueInterface* queue = nullptr;
  std::weak_ptr<const void> tracked_object;
  bool has_tracked_object = false;
  bool oneshot = false;
  // Under the timers mutex: read by the timer thread while expiries write them.
  D last_cb_duration;
  T last_expected;
  T next_expected;
  T last_real;
  bool removed = false;
  // Expiries that passed the removed test and have not finished, and the
  // thread's hand-over of one to the queue: while one runs, a removed timer
  // is kept among the removed ones still running.
  int running = 0;
};

template <class T, class D, class E>
class TimerManager<T, D, E>::TimerQueueCallback : public CallbackInterface {
 public:
  TimerQueueCallback(std::weak_ptr<TimerManager> manager, std::weak_ptr<TimerInfo> info, const E& event)
      : manager_(std::move(manager)), info_(std::move(info)), event_(event) {}

  int call() override {
    const std::shared_ptr<TimerManager> manager = manager_.lock();
    const InfoPtr info = info_.lock();
    if (!manager || !info) return kInvalid;
    return manager->runExpiry(info, event_);
  }

 private:
  std::weak_ptr<TimerManager> manager_;
  std::weak_ptr<TimerInfo> info_;
  E event_;  // the expected and real times known when the expiry was queued
};

template <class T, class D, class E>
std::shared_ptr<TimerManager<T, D, E>> TimerManager<T, D, E>::global() {
  static const std::shared_ptr<TimerManager> instance = [] {
    const std::shared_ptr<TimerManager> manager = create();
    // Never destroyed: the thread that feeds the simulated clock may still
    // set it while the process's statics go, and then finds no manager.
    static const auto* const listened = new std::weak_ptr<TimerManager>(manager);
    setSimClockListener([](const Time& now) {
      if (const std::shared_ptr<TimerManager> m = listened->lock()) m->simClockSet(now);
    });
    return manager;
  }();
  return instance;
}

template <class T, class D, class E>
std::shared_ptr<TimerManager<T, D, E>> TimerManager<T, D, E>::create() {
  return std::shared_ptr<TimerManager>(new TimerManager());
}

template <class T, class D, class E>
TimerManager<T, D, E>::~TimerManager() {
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    quit_ = true;
  }
  timers_cond_.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

template <class T, class D, class E>
bool TimerManager<T, D, E>::dueBefore(const InfoPtr& a, const InfoPtr& b) {
  return a->next_expected < b->next_expected;
}

template <class T, class D, class E>
int TimerManager<T, D, E>::takeHandle() {
  // Handles count up and start again from 0 after INT_MAX, passing over the
  // ones still registered; the loop ends because far fewer than INT_MAX
  // timers can exist at once.
  for (;;) {
    const int handle = next_handle_;
    next_handle_ = next_handle_ == INT_MAX ? 0 : next_handle_ + 1;
    // A removed timer whose callback still runs keeps its handle until it
    // ends: a later remove of that handle must find it, not a new timer.
    const auto has = [handle](const InfoPtr& t) { return t->handle == handle; };
    const bool taken = std::any_of(timers_.begin(), timers_.end(), has) ||
                       std::any_of(removed_running_.begin(), removed_running_.end(), has);
    if (!taken) return handle;
  }
}

template <class T, class D, class E>
void TimerManager<T, D, E>::insertWaiting(const InfoPtr& info) {
  // After the timers due at the same time, so equal due times keep their order.
  waiting_.insert(std::upper_bound(waiting_.begin(), waiting_.end(), info, dueBefore), info);
}

template <class T, class D, class E>
void TimerManager<T, D, E>::rearmAfterJumpBack(const T& current) {
  for (const InfoPtr& info : timers_) {
    if (!(info->last_expected > current)) continue;
    info->last_expected = current;
    info->next_expected = dueAfter(current, info->period);
  }
  std::stable_sort(waiting_.begin(), waiting_.end(), dueBefore);
}

template <class T, class D, class E>
int TimerManager<T, D, E>::add(const D& period, const Callback& callback, CallbackQueueInterface* queue,
                               const std::weak_ptr<const void>& tracked_object, bool has_tracked_object,
                               bool oneshot) {
  if (queue == nullptr || !callback) return -1;
  auto info = std::make_shared<TimerInfo>();
  info->id = g_next_timer_id.fetch_add(1);
  info->period = period;
  info->callback = callback;
  info->queue = queue;
  info->tracked_object = tracked_object;
  info->has_tracked_object = has_tracked_object;
  info->oneshot = oneshot;
  info->last_expected = T::now();
  info->next_expected = dueAfter(info->last_expected, period);
  std::string refused;
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    if (!thread_started_) {
      try {
        thread_ = std::thread(&TimerManager::threadFunc, this);
        thread_started_ = true;
      } catch (const std::exception& e) {
        refused = e.what();
      }
    }
    if (thread_started_) {
      info->handle = takeHandle();
      timers_.push_back(info);
      insertWaiting(info);
      new_timer_ = true;
    }
  }
  if (info->handle < 0) {
    // Logged with the lock let go: the sink is user code, and may itself
    // create or remove a timer.
    mtrace(8, kSource, 184, "add", false, "Cannot start the timer thread: %s", refused.c_str());
    return -1;
  }
  timers_cond_.notify_all();
  return info->handle;
}

template <class T, class D, class E>
void TimerManager<T, D, E>::remove(int handle) {
  const auto has = [handle](const InfoPtr& t) { return t->handle == handle; };
  InfoPtr info;
  bool registered = false;
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    auto it = std::find_if(timers_.begin(), timers_.end(), has);
    if (it != timers_.end()) {
      info = *it;
      registered = true;
      info->removed = true;
      timers_.erase(it);
      auto w = std::find(waiting_.begin(), waiting_.end(), info);
      if (w != waiting_.end()) waiting_.erase(w);
      // An expiry that runs now finishes after this returns unless waited
      // for, and another remover (or this one, from inside that very
      // callback) must still find it: the timer is kept until it ends.
      if (info->running > 0) removed_running_.push_back(info);
    } else {
      // Removed already, by another thread at this moment or from inside its
      // own callback, which may run on.
      auto kept = std::find_if(removed_running_.begin(), removed_running_.end(), has);
      if (kept == removed_running_.end()) return;
      info = *kept;
    }
  }
  // The thread hands no new expiry of a removed timer to its queue. Every
  // removal waits for the running expiries and for a hand-over under way,
  // and says which timer it waits for when that lasts; the first removal
  // then drops the queued expiry, also one that hand-over queued. The queue
  // may be gone once the timer was removed: the wait names the calls by its
  // address and the timer's id without touching it.
  detail::LongWaitReport report(
      [handle] { ThreadPool::reportBlocked("timer " + std::to_string(handle), detail::kLongWaitSeconds); });
  detail::waitForOthers(info->queue, info->id, info->id);
  if (registered) info->queue->removeById(info->id);
}

template <class T, class D, class E>
void TimerManager<T, D, E>::threadFunc() {
  platform::setThreadName("quor_timer");
  std::unique_lock<std::mutex> lock(timers_mutex_);
  T previous;
  bool first_pass = true;
  while (!quit_) {
    T current = T::now();
    if (!first_pass && current < previous) {
      // Logged with the lock let go, as every line of the manager: the sink
      // is user code, and may itself create or remove a timer. The clock is
      // read again after it.
      lock.unlock();
      mtrace(1, kSource, 429, "threadFunc", false, "Time jumped backward, resetting timers");
      lock.lock();
      if (quit_) break;
      current = T::now();
      rearmAfterJumpBack(current);
    }
    first_pass = false;
    previous = current;

    std::vector<InfoPtr> due;
    while (!waiting_.empty() && !(current < waiting_.front()->next_expected)) {
      due.push_back(waiting_.front());
      waiting_.erase(waiting_.begin());
      current = T::now();
    }
    for (const InfoPtr& info : due) handOver(lock, info);

    waitForDue(lock, current);
    new_timer_ = false;
  }
}

template <class T, class D, class E>
void TimerManager<T, D, E>::handOver(std::unique_lock<std::mutex>& lock, const InfoPtr& info) {
  // Removed since it fell due: not handed at all.
  if (info->removed) return;
  E event;
  event.last_expected = info->last_expected;
  event.last_real = info->last_real;
  event.current_expected = info->next_expected;
  // The queue's addCallback is the program's code when the queue is the
  // program's own: it runs with the lock let go, so that it (or a sink that
  // gets its lines) may create or remove timers. Meanwhile the hand-over
  // counts as a run of the timer and is a call of its queue and id in the
  // record, both under the lock that a removal takes: a removal either
  // comes first, and then nothing is handed, or keeps the timer and waits
  // for the hand-over, so no removal returns while the queue may still be
  // in use for the timer. An expiry handed while a removal ran is skipped
  // when it runs (runExpiry reads the removed mark).
  ++info->running;
  {
    detail::InsideCall handing(info->queue, info->id);
    lock.unlock();
    runContained(
        [&] {
          info->queue->addCallback(std::make_shared<TimerQueueCallback>(this->weak_from_this(), info, event),
                                   info->id);
        },
        [](const char* what) {
          mtrace(8, kSource, __LINE__, "threadFunc", false, "Timer expiry not queued: its callback queue threw: %s",
                 what);
        });
  }
  lock.lock();
  endRun(info);
}

template <class T, class D, class E>
void TimerManager<T, D, E>::endRun(const InfoPtr& info) {
  // A removed timer whose last run this was is no longer kept, so what
  // removes and creates timers for hours keeps no trace of them.
  if (--info->running == 0 && info->removed) {
    auto kept = std::find(removed_running_.begin(), removed_running_.end(), info);
    if (kept != removed_running_.end()) removed_running_.erase(kept);
  }
}

template <class T, class D, class E>
void TimerManager<T, D, E>::waitForDue(std::unique_lock<std::mutex>& lock, const T& current) {
  if (waiting_.empty()) {
    // Nothing can fall due before a timer is added or an expiry puts its
    // timer back: no reason to wake up before then.
    timers_cond_.wait(lock, [this] { return new_timer_ || quit_; });
    return;
  }
  const T sleep_end = waiting_.front()->next_expected;
  while (!new_timer_ && !quit_) {
    const T now = T::now();
    if (!(now < sleep_end)) return;
    if (now < current) {
      lock.unlock();
      mtrace(1, kSource, 492, "threadFunc", false, "Time jumped backwards, breaking out of sleep");
      lock.lock();
      return;
    }
    if (Time::getType() == SIM_TIME) {
      // The simulated clock stands still between two settings, and the one
      // setting that ends this wait wakes it (simClockSet): with no clock
      // fed, the thread sleeps.
      sim_wait_ = SimWait{true, sleep_end, current};
      clock_moved_ = false;
      timers_cond_.wait_for(lock, std::chrono::nanoseconds(kSteadyLongestWaitNs),
                            [this] { return clock_moved_ || new_timer_ || quit_; });
      sim_wait_.active = false;
      continue;
    }
    const int64_t wait_ns = std::min(nanosOf(sleep_end) - nanosOf(now), longestWaitNs());
    timers_cond_.wait_for(lock, std::chrono::nanoseconds(wait_ns));
  }
}

template <class T, class D, class E>
void TimerManager<T, D, E>::simClockSet(const T& now) {
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    // Only a reading that ends the thread's wait wakes it: one at or past the
    // due time, or one back below the thread's last reading (a restarted
    // simulation, whose timers are re-armed). A clock fed at 1 kHz then
    // wakes the thread as often as its timers fall due.
    if (!sim_wait_.active || (now < sim_wait_.until && !(now < sim_wait_.seen))) return;
    clock_moved_ = true;
  }
  timers_cond_.notify_all();
}

template <class T, class D, class E>
int TimerManager<T, D, E>::runExpiry(const InfoPtr& info, E event) {
  // The tracked object stays alive while the callback runs.
  std::shared_ptr<const void> tracked;
  if (info->has_tracked_object) {
    tracked = info->tracked_object.lock();
    if (!tracked) return kInvalid;
  }
  // The callback's run is a call of the timer's queue and id in the record
  // of running calls, as the queue names it, so a remover that finds the
  // timer removed already can wait for it whatever the queue. Entered under
  // the lock that a removal takes: a removal either comes first, and then
  // this run does not happen, or sees it running.
  std::optional<detail::InsideCall> inside;
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    if (info->removed) return kInvalid;
    event.last_duration = info->last_cb_duration;
    ++info->running;
    inside.emplace(info->queue, info->id);
  }
  event.current_real = T::now();
  // The timer goes back among the waiting ones on every way out of the
  // callback: also when the callback ends its thread (pthread_exit, a
  // cancellation, an interpreter ending its threads), whose unwind must pass
  // on, and would otherwise take the timer's future expiries with it.
  struct Rearm {
    TimerManager& manager;
    const InfoPtr& info;
    const E& event;
    const T started = T::monotonic();
    ~Rearm() { manager.finishExpiry(info, event, T::monotonic() - started); }
  } rearm{*this, info, event};
  runContained([&] { info->callback(event); },
               [](const char* what) { mtrace(8, kSource, __LINE__, "call", false, "Timer callback threw: %s", what); });
  return 0;
}

template <class T, class D, class E>
void TimerManager<T, D, E>::finishExpiry(const InfoPtr& info, const E& event, const D& took) {
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    info->last_cb_duration = took;
    info->last_real = event.current_real;
    // The callback has returned.
    endRun(info);
    if (info->removed || info->oneshot) return;
    const T now = T::now();
    if (!(now < info->next_expected)) {
      info->last_expected = info->next_expected;
      info->next_expected = dueAfter(info->next_expected, info->period);
    }
    // More than a period behind (a slow callback, a queue drained late):
    // due again now, once, instead of a burst of expiries to catch up.
    if (dueAfter(info->next_expected, info->period) < now) info->next_expected = now;
    insertWaiting(info);
    new_timer_ = true;
  }
  timers_cond_.notify_one();
}

template class TimerManager<Time, Duration, TimerEvent>;

}  // namespace tf
}  // namespace quor
