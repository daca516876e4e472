// What a thread pays while it waits for a callback still running on another
// thread, and how soon it goes on once that callback has returned, next to
// the same wait on a plain std::condition_variable, measured in the same run.
//
// Run (from the repository root, after building):
//   cmake --build build -j4 --target callback_wait && build/bench/callback_wait
// Optional arguments: seconds of the long callback (default 2.5: a wait
// that lasts 3 s warns, which only adds its line to the output), waits for
// the short callback (default 100) and its length in ms (default 20), e.g.
// build/bench/callback_wait 5 200 20.
//
// Every library wait for a running callback goes through the record of
// calls (quor/runtime/call_record.h); two of its users are timed here, by
// their public calls only, so the program measures whatever way that wait
// waits:
//   - queue: a thread drains a quor::tf::CallbackQueue with runAvailable and
//     runs the callback; the measured thread calls removeById on its id;
//   - slot: a thread calls deliver on a kestsdk::CallbackSlot; the measured
//     thread empties the slot with set(nullptr);
//   - reference: a thread runs the callback, which sets a flag under a mutex
//     at its end and notifies a std::condition_variable; the measured thread
//     waits on it for the flag.
// In every road the measured thread starts its wait once the callback has
// said it started, so the wait is always for a callback in progress.
//
// 1. Long wait: the callback sleeps for the given seconds. The figures are
//    the measured thread's own CPU time over its wait (its thread CPU
//    clock), as a percentage of one core, and its voluntary plus involuntary
//    context switches (getrusage RUSAGE_THREAD) per second of waiting.
// 2. Return delay: the callback sleeps ~20 ms and reads the steady clock as
//    its last act; the measured thread reads it right after its wait
//    returns. The figures are p50, p99 and max of the difference, in ms;
//    "measured" counts the waits whose callback started and ended within
//    the program's bounds.
// The reference row is the figure each library row is compared with.
// 3. Nested calls while watched: a robot callback runs pairs of nested calls
//    (entered and left, of another object, as an in-process publish from a
//    callback makes them) for a second while the measured thread waits for
//    that callback (the slot emptied). The figures are the cost of a nested
//    pair while watched, next to the same loop on the same thread while no
//    one waits (the reference), and the waiting thread's own CPU.
//
// 4. Nested calls of the awaited object itself: a thread inside a call of an
//    object (id 1) runs nested pairs of calls of the same object and id (an
//    in-process subscriber whose callback publishes on its own topic while
//    the subscriber is torn down) while the measured thread waits for every
//    call of that object (ids 0 to the last, as a teardown waits). Rows for
//    the awaited call made at depth 1 and from inside 300 calls of another
//    object; figures as in 3, the reference being the same loop on the same
//    thread inside the same calls before anyone waits.
// 5. Calls with nobody waiting: the cost of a pair of calls entered and left
//    by a thread held on one CPU, at depth 1 (inside no other call) and at
//    depth 300 (inside 299 others).
//
// Goals the library's wait is held to (the program prints, it does not
// judge; it always exits 0): at most 1 % of one core over a multi-second
// wait, a p99 return delay of at most 1 ms, a nested pair while watched
// within 1 ns of an unwatched one, and the pairs with nobody waiting no
// slower than the record they are compared with (run this program built
// against each).
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kestsdk/callback_slot.h"
#include "quor/runtime/call_record.h"
#include "quor/runtime/callback_queue.h"
#include "quor/runtime/time.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the measured thread waits for a callback to say it started, and
// how long the reference waits beyond the callback's own length: a road
// that never runs its callback must not hold the program forever.
constexpr auto kStartBound = std::chrono::seconds(5);
constexpr auto kReferenceSlack = std::chrono::seconds(10);

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long threadSwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// What one callback reports to the measured thread.
struct Marks {
  std::atomic<bool> started{false};
  std::atomic<int64_t> ended_ns{0};
};

// The callback every road runs: it says it started, sleeps `length`, and
// reads the clock as its last act.
std::function<void()> makeBody(Marks* marks, std::chrono::microseconds length) {
  return [marks, length] {
    marks->started.store(true);
    std::this_thread::sleep_for(length);
    marks->ended_ns.store(nowNs());
  };
}

// One way of running a callback on another thread and waiting for it.
class Road {
 public:
  virtual ~Road() = default;
  virtual const char* name() const = 0;
  // Has `body` run on another thread soon.
  virtual void start(std::function<void()> body) = 0;
  // The measured wait: returns once the running body has returned.
  virtual void wait() = 0;
  // Leaves the road ready for the next start.
  virtual void finish() {}
};

// A CallbackQueue drained by a thread of its own; each callback has a
// removal id of its own.
class QueueRoad : public Road {
 public:
  QueueRoad() {
    drainer_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "bench_drain");
      // A bounded wait for work, so the stop flag is seen.
      while (!stop_.load()) queue_.runAvailable(quor::Duration(0, 10000000));
    });
  }
  ~QueueRoad() override {
    stop_.store(true);
    queue_.disable();
    drainer_.join();
  }
  const char* name() const override { return "queue.removeById"; }
  void start(std::function<void()> body) override {
    ++id_;
    queue_.addCallback(std::make_shared<Callback>(std::move(body)), id_);
  }
  void wait() override { queue_.removeById(id_); }

 private:
  class Callback : public quor::tf::CallbackInterface {
   public:
    explicit Callback(std::function<void()> body) : body_(std::move(body)) {}
    int call() override {
      body_();
      return 0;
    }

   private:
    std::function<void()> body_;
  };

  quor::tf::CallbackQueue queue_;
  std::atomic<bool> stop_{false};
  std::thread drainer_;
  uint64_t id_ = 0;
};

// A CallbackSlot that a thread of each start delivers through once.
class SlotRoad : public Road {
 public:
  using Fn = std::function<void(int)>;
  ~SlotRoad() override { finish(); }
  const char* name() const override { return "slot.set(nullptr)"; }
  void start(std::function<void()> body) override {
    slot_.set([body](int) { body(); });
    deliverer_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "bench_deliver");
      slot_.deliver([] { return 0; });
    });
  }
  void wait() override { slot_.set(nullptr); }
  void finish() override {
    if (deliverer_.joinable()) deliverer_.join();
  }

 private:
  kestsdk::CallbackSlot<Fn> slot_;
  std::thread deliverer_;
};

// The reference: a flag set at the callback's end, under a mutex, and a
// condition variable notified after it.
class ReferenceRoad : public Road {
 public:
  explicit ReferenceRoad(std::chrono::microseconds length) : bound_(length + kReferenceSlack) {}
  ~ReferenceRoad() override { finish(); }
  const char* name() const override { return "reference (cv)"; }
  void start(std::function<void()> body) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = false;
    }
    runner_ = std::thread([this, body] {
      pthread_setname_np(pthread_self(), "bench_cv_run");
      body();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
      }
      condition_.notify_all();
    });
  }
  void wait() override {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait_for(lock, bound_, [this] { return done_; });
  }
  void finish() override {
    if (runner_.joinable()) runner_.join();
  }

 private:
  const std::chrono::microseconds bound_;
  std::mutex mutex_;
  std::condition_variable condition_;
  bool done_ = false;
  std::thread runner_;
};

// Waits, with a bound, for the callback to say it started.
bool awaitStart(const Marks& marks) {
  const auto deadline = Clock::now() + kStartBound;
  while (!marks.started.load()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

struct LongWait {
  bool ok = false;
  double wall_s = 0;
  double cpu_percent = 0;
  double switches_per_s = 0;
};

LongWait measureLongWait(Road& road, std::chrono::microseconds length) {
  Marks marks;
  LongWait out;
  road.start(makeBody(&marks, length));
  if (!awaitStart(marks)) {
    road.wait();
    road.finish();
    return out;
  }
  const long switches0 = threadSwitches();
  const double cpu0 = threadCpuSeconds();
  const auto t0 = Clock::now();
  road.wait();
  const auto t1 = Clock::now();
  const double cpu1 = threadCpuSeconds();
  const long switches1 = threadSwitches();
  road.finish();
  out.wall_s = std::chrono::duration<double>(t1 - t0).count();
  if (out.wall_s <= 0) return out;
  out.ok = marks.ended_ns.load() != 0;
  out.cpu_percent = 100.0 * (cpu1 - cpu0) / out.wall_s;
  out.switches_per_s = static_cast<double>(switches1 - switches0) / out.wall_s;
  return out;
}

struct Delays {
  int measured = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
};

// The nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::max<size_t>(1, std::min(rank, sorted.size()));
  return sorted[rank - 1];
}

Delays measureDelays(Road& road, int waits, std::chrono::microseconds length) {
  std::vector<double> delays;
  for (int i = 0; i < waits; ++i) {
    Marks marks;
    road.start(makeBody(&marks, length));
    const bool started = awaitStart(marks);
    road.wait();
    const int64_t returned = nowNs();
    road.finish();
    const int64_t ended = marks.ended_ns.load();
    if (started && ended != 0) delays.push_back(static_cast<double>(returned - ended) * 1e-6);
  }
  std::sort(delays.begin(), delays.end());
  Delays out;
  out.measured = static_cast<int>(delays.size());
  out.p50_ms = percentile(delays, 0.50);
  out.p99_ms = percentile(delays, 0.99);
  out.max_ms = delays.empty() ? 0 : delays.back();
  return out;
}

const char kOtherObject = 0;

// Runs nested pairs of calls of `object` for `span` and returns the ns of
// one pair; the ids are `id`, or 0 to 999 in turn when `id` is negative.
double nestedPairNs(std::chrono::microseconds span, const void* object, int64_t id) {
  constexpr int kBatch = 1000;
  const auto t0 = Clock::now();
  const auto end = t0 + span;
  int64_t pairs = 0;
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      quor::detail::InsideCall inner(object, static_cast<quor::detail::CallId>(id < 0 ? i : id));
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    pairs += kBatch;
    if (Clock::now() >= end) break;
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(pairs);
}

// The median of `rounds` measurements of `span / rounds` each: a round that
// a migration or an interrupt slowed does not move the figure.
double medianNestedPairNs(std::chrono::microseconds span, int rounds,
                          const void* object = &kOtherObject, int64_t id = -1) {
  std::vector<double> figures;
  for (int i = 0; i < rounds; ++i) figures.push_back(nestedPairNs(span / rounds, object, id));
  std::sort(figures.begin(), figures.end());
  return figures[figures.size() / 2];
}

// Holds the calling thread on the CPU it runs on.
void holdOnThisCpu() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// Calls `body` from inside `depth` nested calls of another object.
void insideCalls(int depth, const std::function<void()>& body) {
  if (depth == 0) {
    body();
    return;
  }
  quor::detail::InsideCall filler(&kOtherObject, static_cast<quor::detail::CallId>(depth));
  insideCalls(depth - 1, body);
}

struct Nested {
  bool ok = false;
  double unwatched_ns = 0;
  double watched_ns = 0;
  double waiter_cpu_percent = 0;
};

// Once the runner has started, times `wait` on this thread (its CPU over
// its wall time), then joins the runner.
void timeTheWait(Marks& marks, std::thread& runner, const std::function<void()>& wait, Nested& out) {
  if (awaitStart(marks)) {
    const double cpu0 = threadCpuSeconds();
    const auto t0 = Clock::now();
    wait();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu1 = threadCpuSeconds();
    out.ok = marks.ended_ns.load() != 0 && wall > 0;
    if (wall > 0) out.waiter_cpu_percent = 100.0 * (cpu1 - cpu0) / wall;
  }
  runner.join();
}

constexpr int kNestedRounds = 9;

// One thread, held on one CPU, measures the unwatched loop, then runs it
// again inside a slot's callback while the measured thread empties the slot
// and waits.
Nested measureNested(std::chrono::microseconds span) {
  Nested out;
  kestsdk::CallbackSlot<std::function<void(int)>> slot("nested");
  Marks marks;
  std::atomic<double> unwatched{0};
  std::atomic<double> watched{0};
  slot.set([&](int) {
    marks.started.store(true);
    // The measured thread is asleep in its wait by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    watched.store(medianNestedPairNs(span, kNestedRounds));
    marks.ended_ns.store(nowNs());
  });
  std::thread runner([&] {
    pthread_setname_np(pthread_self(), "bench_nested");
    // One CPU for both loops, so they differ in the watch alone.
    holdOnThisCpu();
    unwatched.store(medianNestedPairNs(span, kNestedRounds));
    slot.deliver([] { return 0; });
  });
  timeTheWait(marks, runner, [&] { slot.set(nullptr); }, out);
  out.unwatched_ns = unwatched.load();
  out.watched_ns = watched.load();
  return out;
}

// The thread, held on one CPU, makes the awaited call (`kAwaited`, 1) from
// inside `depth` calls of another object and measures nested pairs of the
// same call, first before and then while the measured thread waits for
// every call of the object.
Nested measureNestedOfTheAwaited(std::chrono::microseconds span, int depth) {
  static const char kAwaited = 0;
  Nested out;
  Marks marks;
  std::atomic<double> unwatched{0};
  std::atomic<double> watched{0};
  std::thread runner([&] {
    pthread_setname_np(pthread_self(), "bench_nested");
    holdOnThisCpu();
    insideCalls(depth, [&] {
      quor::detail::InsideCall awaited(&kAwaited, 1);
      unwatched.store(medianNestedPairNs(span, kNestedRounds, &kAwaited, 1));
      marks.started.store(true);
      // The measured thread is asleep in its wait by then.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      watched.store(medianNestedPairNs(span, kNestedRounds, &kAwaited, 1));
      marks.ended_ns.store(nowNs());
    });
  });
  timeTheWait(marks, runner, [] { quor::detail::waitForOthers(&kAwaited, 0, quor::detail::kLastCallId); }, out);
  out.unwatched_ns = unwatched.load();
  out.watched_ns = watched.load();
  return out;
}

// A pair of calls with nobody waiting, made by a thread held on one CPU
// from inside `depth - 1` calls.
double unwatchedPairNs(std::chrono::microseconds span, int depth) {
  double figure = 0;
  std::thread runner([&] {
    pthread_setname_np(pthread_self(), "bench_pairs");
    holdOnThisCpu();
    insideCalls(depth - 1, [&] { figure = medianNestedPairNs(span, kNestedRounds); });
  });
  runner.join();
  return figure;
}

void printNested(const char* row, const Nested& n) {
  if (!n.ok) {
    std::printf("%-26s the callback did not run to its end within the bounds\n", row);
  } else {
    std::printf("%-26s %12.2f %12.2f %14.3f\n", row, n.watched_ns, n.unwatched_ns, n.waiter_cpu_percent);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double long_s = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 2.5;
  const int waits = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  const double short_ms = argc > 3 ? std::max(1.0, std::atof(argv[3])) : 20.0;
  const auto long_length = std::chrono::microseconds(static_cast<int64_t>(long_s * 1e6));
  const auto short_length = std::chrono::microseconds(static_cast<int64_t>(short_ms * 1e3));
  pthread_setname_np(pthread_self(), "bench_waiter");

  QueueRoad queue;
  SlotRoad slot;
  ReferenceRoad reference_long(long_length);
  ReferenceRoad reference_short(short_length);

  std::printf("long wait: a callback of %.1f s; the waiting thread's own CPU and context switches\n",
              long_s);
  std::printf("%-18s %8s %10s %12s\n", "road", "wait s", "CPU %core", "switches/s");
  Road* long_roads[] = {&queue, &slot, &reference_long};
  LongWait long_results[3];
  for (int r = 0; r < 3; ++r) long_results[r] = measureLongWait(*long_roads[r], long_length);
  for (int r = 0; r < 3; ++r) {
    const LongWait& w = long_results[r];
    if (!w.ok) {
      std::printf("%-18s the callback did not run to its end within the bounds\n",
                  long_roads[r]->name());
      continue;
    }
    std::printf("%-18s %8.3f %10.3f %12.1f\n", long_roads[r]->name(), w.wall_s, w.cpu_percent,
                w.switches_per_s);
  }
  std::fflush(stdout);

  std::printf("\nreturn delay after the awaited callback ends: %d waits of a %.0f ms callback, ms\n",
              waits, short_ms);
  std::printf("%-18s %8s %9s %9s %9s\n", "road", "measured", "p50", "p99", "max");
  Road* short_roads[] = {&queue, &slot, &reference_short};
  for (Road* road : short_roads) {
    const Delays d = measureDelays(*road, waits, short_length);
    std::printf("%-18s %8d %9.3f %9.3f %9.3f\n", road->name(), d.measured, d.p50_ms, d.p99_ms,
                d.max_ms);
    std::fflush(stdout);
  }

  const auto nested_span = std::chrono::microseconds(1000000);
  std::printf("\nnested calls in a callback that a thread waits for: ns per nested pair, median of 9 rounds within 1 s\n");
  std::printf("%-26s %12s %12s %14s\n", "road", "watched", "reference", "waiter %core");
  printNested("nested pairs", measureNested(nested_span));
  printNested("same object, depth 1", measureNestedOfTheAwaited(nested_span, 0));
  printNested("same object, depth 300", measureNestedOfTheAwaited(nested_span, 300));

  std::printf("\ncalls with nobody waiting: ns per pair entered and left, median of 9 rounds within 1 s\n");
  std::printf("%-26s %12s\n", "depth", "ns per pair");
  for (int depth : {1, 300}) {
    std::printf("%-26d %12.2f\n", depth, unwatchedPairNs(nested_span, depth));
    std::fflush(stdout);
  }
  return 0;
}
