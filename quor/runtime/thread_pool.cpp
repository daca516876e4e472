#include "quor/runtime/thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/process.h"
#include "quor/runtime/contain.h"
#include "quor/runtime/log.h"
#include "quor/runtime/throttled_report.h"
#include "quor/runtime/time.h"

namespace quor {

namespace {

constexpr int kDefaultBound = 10000;
constexpr double kSlowTaskMs = 50.0;

// The slow-task warning of every pool in the process, at most once a
// wall-clock second. Detached workers may still finish slow tasks while the
// process exits, so it must have nothing to destroy.
ThrottledReport slow_warning;
static_assert(std::is_trivially_destructible<ThrottledReport>::value,
              "the slow-task throttle is used by workers during exit");

// A task's exception, like a subscriber callback's, at most once a
// wall-clock second for all pools.
ThrottledReport throw_report;

void reportThrow(const std::string& pool, const char* what) {
  if (!throw_report.dueOnWallClock()) return;
  mtrace(8, "os/threadpool", __LINE__, "thread_loop", false, "Task of pool %s threw: %s", pool.c_str(), what);
}

size_t boundOf(int max_queue) {
  if (max_queue >= 1) return static_cast<size_t>(max_queue);
  if (max_queue == -1) return kDefaultBound;
  return 0;  // no bound
}

}  // namespace

struct ThreadPool::State {
  State(const std::string& pool_name, int threads) : name(pool_name), thread_count(threads) {}

  struct Pending {
    std::function<void()> task;
    // What the task holds while it waits (0 when the caller did not say).
    size_t bytes;
  };
  // Lock order: queue_mutex is a leaf; no other lock is taken under it, and
  // no task is run or destroyed while it is held.
  std::deque<Pending> tasks;
  // Sum of the pending tasks' bytes.
  size_t held_bytes = 0;
  std::mutex queue_mutex;
  std::condition_variable queue_cond;
  // Mirror of tasks.size(), written under queue_mutex, so size() and empty()
  // can take their unlocked snapshot without a data race.
  std::atomic<size_t> pending{0};
  std::atomic<bool> running{true};
  // Workers inside one pass of their loop, waiting for a task or running one.
  std::atomic<int> busy{0};
  // A shutdown has already waited its bound for the tasks in progress.
  std::atomic<bool> waited{false};
  const std::string name;
  const int thread_count;
};

namespace {
// The pool whose worker is the calling thread, so that a task that stops or
// destroys its own pool does not wait for itself.
thread_local const void* current_pool_state = nullptr;
}  // namespace

ThreadPool::ThreadPool(int threads, const std::string& name)
    : state_(std::make_shared<State>(name, threads)) {
  for (int i = 0; i < threads; ++i) {
    // A worker counts as busy from here, not from when the system first runs
    // it: a wait right after construction sees the same count as one later.
    state_->busy.fetch_add(1);
    try {
      std::thread(&ThreadPool::thread_loop, state_, i).detach();
    } catch (const std::exception&) {
      // The system refused another thread: the pool runs with those it got.
      state_->busy.fetch_sub(1);
      break;
    }
  }
}

ThreadPool::~ThreadPool() {
  state_->running.store(false);
  clear();
  // After a shutdown the tasks in progress have had their bound: a second
  // one here would make stopping and releasing pools cost two.
  if (!state_->waited.load()) wait_completed(3);
  // state_ goes now; workers still inside a task keep their own share.
}

void ThreadPool::schedule(const std::function<void()>& task, int max_queue) {
  schedule(task, max_queue, 0, 0);
}

size_t ThreadPool::schedule(const std::function<void()>& task, int max_queue, size_t bytes, size_t max_bytes) {
  State& s = *state_;
  if (!s.running.load()) return 0;
  std::deque<State::Pending> dropped;
  size_t dropped_for_bytes = 0;
  {
    std::lock_guard<std::mutex> guard(s.queue_mutex);
    // Checked again under the lock: a shutdown that cleared the queue in the
    // meantime must not find a task that no worker will ever take.
    if (!s.running.load()) return 0;
    const size_t bound = boundOf(max_queue);
    const auto dropOldest = [&s, &dropped] {
      s.held_bytes -= s.tasks.front().bytes;
      dropped.push_back(std::move(s.tasks.front()));
      s.tasks.pop_front();
    };
    while (bound != 0 && s.tasks.size() >= bound) dropOldest();
    while (max_bytes != 0 && !s.tasks.empty() && s.held_bytes + bytes > max_bytes) {
      dropOldest();
      ++dropped_for_bytes;
    }
    s.tasks.push_back(State::Pending{task, bytes});
    s.held_bytes += bytes;
    s.pending.store(s.tasks.size());
  }
  s.queue_cond.notify_one();
  // Dropped tasks are destroyed here, outside the lock: their captures may
  // run code that schedules again.
  return dropped_for_bytes;
}

void ThreadPool::clear() { clearState(*state_); }

void ThreadPool::clearState(State& s) {
  std::deque<State::Pending> dropped;
  {
    std::lock_guard<std::mutex> guard(s.queue_mutex);
    dropped.swap(s.tasks);
    s.held_bytes = 0;
    s.pending.store(0);
  }
  s.queue_cond.notify_all();
}

void ThreadPool::shutdown(int timeout_s) { stopAndWait({state_.get()}, timeout_s); }

void ThreadPool::shutdownAll(const std::vector<std::shared_ptr<ThreadPool>>& pools, int timeout_s) {
  std::vector<State*> states;
  for (const auto& pool : pools) {
    if (pool) states.push_back(pool->state_.get());
  }
  // The pools are stopped together and waited for together: N blocked
  // pools cost one bound, not N.
  stopAndWait(states, timeout_s);
}

void ThreadPool::stopAndWait(const std::vector<State*>& states, int timeout_s) {
  for (State* s : states) {
    s->running.store(false);
    // clearState takes the queue lock before waking: a worker about to wait
    // sees running false under that lock and cannot miss the wake-up.
    clearState(*s);
  }
  waitIdle(states, timeout_s);
  for (State* s : states) s->waited.store(true);
}

void ThreadPool::releaseOnOwnWorker(std::shared_ptr<ThreadPool> pool) {
  if (!pool) return;
  ThreadPool* const worker = pool.get();
  // The queued task keeps the last share.
  worker->schedule([held = std::move(pool)]() mutable { held.reset(); }, 0);
}

void ThreadPool::wait_completed(int timeout_s) { waitIdle({state_.get()}, timeout_s); }

void ThreadPool::waitIdle(const std::vector<State*>& states, int timeout_s) {
  // A task of one of these pools that waits for them must not wait for itself.
  const auto busy = [](const State* s) { return s->busy.load() > (current_pool_state == s ? 1 : 0); };
  const auto anyBusy = [&] {
    for (const State* s : states) {
      if (busy(s)) return true;
    }
    return false;
  };
  const int64_t rounds = timeout_s > 0 ? static_cast<int64_t>(timeout_s) * 1000 : 0;
  const Duration pause(0, 1000000);
  for (int64_t i = 0; i < rounds; ++i) {
    if (!anyBusy()) return;
    pause.wallSleep();
  }
  for (const State* s : states) {
    if (busy(s)) reportBlocked(s->name, timeout_s);
  }
}

void ThreadPool::reportBlocked(const std::string& name, int timeout_s) {
  mtrace(4, "os/threadpool", 57, "wait_completed", false, "Blocked - %s wait_completed timeout=%ds",
         name.c_str(), timeout_s);
  const std::string line =
      "Warning: Blocked - " + name + " wait_completed timeout=" + std::to_string(timeout_s) + "s\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

unsigned int ThreadPool::size() { return static_cast<unsigned int>(state_->pending.load()); }

bool ThreadPool::empty() { return state_->pending.load() == 0; }

std::function<void()> ThreadPool::take(State& s) {
  std::unique_lock<std::mutex> lock(s.queue_mutex);
  s.queue_cond.wait(lock, [&s] { return !s.tasks.empty() || !s.running.load(); });
  if (!s.running.load() || s.tasks.empty()) return std::function<void()>();
  std::function<void()> task = std::move(s.tasks.front().task);
  s.held_bytes -= s.tasks.front().bytes;
  s.tasks.pop_front();
  s.pending.store(s.tasks.size());
  return task;
}

void ThreadPool::thread_loop(const std::shared_ptr<State>& state, int /*index*/) {
  // `state` is this thread's own share (the thread holds a copy): the pool
  // object may be gone long before the worker ends.
  State& s = *state;
  platform::setThreadName(s.name);
  current_pool_state = &s;
  // Counts this worker as busy while it is inside a pass. Also when the
  // thread is ended from inside a task (pthread_exit, or an interpreter that
  // ends threads while it finalises): a worker that is gone must not keep a
  // wait_completed waiting for it.
  struct BusyPass {
    State& s;
    bool inside = true;  // the constructor counted this worker's first pass
    void enter() {
      if (!inside) s.busy.fetch_add(1);
      inside = true;
    }
    void leave() {
      if (inside) s.busy.fetch_sub(1);
      inside = false;
    }
    ~BusyPass() {
      leave();
      current_pool_state = nullptr;
    }
  } pass{s};
  while (s.running.load()) {
    pass.enter();
    std::function<void()> task = take(s);
    if (s.running.load() && task) {
      Time t0 = Time::now();
      runContained(task, [&s](const char* what) { reportThrow(s.name, what); });
      long remaining = static_cast<long>(s.pending.load());
      double elapsed_ms = (Time::now() - t0).toMSec();
      if (elapsed_ms >= kSlowTaskMs && slow_warning.dueOnWallClock()) {
        mtrace(4, "os/threadpool", 117, "thread_loop", false, "%s timeescape %.2f ms, remained task: %ld",
               s.name.c_str(), elapsed_ms, remaining);
      }
    }
    // The task's captures are released before the worker stops counting as
    // busy, so wait_completed also covers their destructors.
    task = nullptr;
    pass.leave();
  }
}

}  // namespace quor
