#include "quor/runtime/timer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quor/runtime/callback_queue.h"
#include "quor/runtime/log.h"
#include "quor/runtime/timer_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/latch.h"
#include "tests/support/process_probe.h"

namespace {

using quor::Duration;
using quor::Time;
using quor::tf::CallbackQueue;
using quor::tf::createTimer;
using quor::tf::Timer;
using quor::tf::TimerEvent;
using quor::tf::TimerOptions;
using testsupport::waitFor;

constexpr auto kBound = std::chrono::seconds(10);

// The process clock of a case, with the simulated time it starts from;
// restored when the case ends.
class ClockScope {
 public:
  explicit ClockScope(quor::TimeType type, Time sim_start = Time()) : saved_(Time::getType()) {
    Time::setType(type);
    Time::setTime(sim_start);
  }
  ~ClockScope() {
    Time::setType(saved_);
    Time::setTime(Time());
  }

 private:
  quor::TimeType saved_;
};

// What a timer's callback saw, in order, with an optional action run inside
// the callback after the event is recorded.
class Recorder {
 public:
  std::function<void(const TimerEvent&)> callback(std::function<void(const TimerEvent&)> action = {}) {
    return [this, action](const TimerEvent& e) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
        count_ = static_cast<int>(events_.size());
      }
      if (action) action(e);
    };
  }
  int count() const { return count_.load(); }
  std::vector<TimerEvent> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<Time> expected() {
    std::vector<Time> out;
    for (const auto& e : events()) out.push_back(e.current_expected);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<TimerEvent> events_;
  std::atomic<int> count_{0};
};

// A callback queue drained by its own threads, as the callback-queue thread
// drains the process's queue. Declared before the timers that use it, so
// they are removed before it goes.
class Drainer {
 public:
  explicit Drainer(int threads = 1) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load()) queue.runAvailable(Duration(0, 10000000));
      });
    }
  }
  ~Drainer() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  CallbackQueue queue;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

Timer timerOn(CallbackQueue& queue, Duration period, std::function<void(const TimerEvent&)> callback,
              bool oneshot = false) {
  TimerOptions options(period, std::move(callback), &queue, oneshot);
  return createTimer(options);
}

// Drains `queue` on the calling thread until `cond` holds or the bound passes.
bool drainUntil(CallbackQueue& queue, const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    queue.runAvailable(Duration(0, 5000000));
  }
  return true;
}

// Moves the simulated clock forward in small steps, draining meanwhile, until
// `cond` holds: the timer thread sees every step whatever its timing.
bool walkSimClockUntil(CallbackQueue& queue, const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Time::setTime(Time::now() + Duration(0, 100000000));
    queue.runAvailable(Duration(0, 2000000));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Firing on the steady and the wall clock

struct ClockCase {
  const char* label;
  quor::TimeType type;
};
const ClockCase kRealClocks[] = {{"monotonic", quor::MONOTONIC_TIME}, {"wall", quor::WALL_TIME}};

TEST(TimerTest, PeriodicTimerFiresOnScheduleOnEachRealClock) {
  const Duration period(0, 10000000);
  const Duration first_run(0, 20000000);
  for (const auto& c : kRealClocks) {
    SCOPED_TRACE(c.label);
    ClockScope clock(c.type);
    Drainer drainer;
    Recorder rec;
    const Time before = Time::now();

    Timer sut = timerOn(drainer.queue, period, rec.callback([&](const TimerEvent&) {
      if (rec.count() == 1) first_run.wallSleep();
    }));

    ASSERT_TRUE(sut.isValid());
    ASSERT_TRUE(waitFor([&] { return rec.count() >= 5; }, kBound));
    sut = Timer();
    const Time after = Time::now();
    const auto events = rec.events();
    EXPECT_GE(events[0].current_expected, before + period);
    EXPECT_LE(events.back().current_real, after);
    EXPECT_GE(events[1].last_duration, first_run);
    for (size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_GE(events[i].current_real, events[i].current_expected);
      if (i == 0) continue;
      // Never sooner than a period after the previous due time, whatever the
      // catch-up did, and the previous run is reported as it was.
      EXPECT_GE(events[i].current_expected, events[i - 1].current_expected + period);
      EXPECT_EQ(events[i].last_real, events[i - 1].current_real);
      EXPECT_EQ(events[i].last_expected, events[i - 1].current_expected);
    }
  }
}

TEST(TimerTest, OneShotTimerFiresOnceAndNoMore) {
  const Duration kPeriods[] = {Duration(0, 10000000), Duration(), Duration(-1, 0),
                               Duration(std::numeric_limits<double>::quiet_NaN())};
  for (const auto& period : kPeriods) {
    SCOPED_TRACE(testing::Message() << period);
    Drainer drainer;
    Recorder once;
    Recorder witness;

    Timer sut = timerOn(drainer.queue, period, once.callback(), true);
    ASSERT_TRUE(sut.isValid());
    ASSERT_TRUE(waitFor([&] { return once.count() == 1; }, kBound));
    Timer w = timerOn(drainer.queue, Duration(0, 2000000), witness.callback());
    ASSERT_TRUE(waitFor([&] { return witness.count() >= 5; }, kBound));

    EXPECT_EQ(once.count(), 1);
  }
}

TEST(TimerTest, RefusesPeriodicTimerWithoutPositivePeriodOrCallback) {
  struct Case {
    const char* label;
    Duration period;
    bool with_callback;
  };
  const Case kCases[] = {
      {"zero", Duration(), true},
      {"minus one nanosecond", Duration(0, -1), true},
      {"minus one second", Duration(-1, 0), true},
      {"NaN", Duration(std::numeric_limits<double>::quiet_NaN()), true},
      {"minus infinity", Duration(-std::numeric_limits<double>::infinity()), true},
      {"no callback", Duration(0, 10000000), false},
  };
  CallbackQueue queue;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const quor::tf::TimerCallback callback =
        c.with_callback ? quor::tf::TimerCallback([](const TimerEvent&) {}) : quor::tf::TimerCallback();
    TimerOptions options(c.period, callback, &queue);

    Timer sut = createTimer(options);

    EXPECT_FALSE(sut.isValid());
  }
  EXPECT_TRUE(queue.empty());
}

TEST(TimerTest, ThrowingCallbackKeepsItsTimerFiring) {
  Drainer drainer;
  Recorder rec;

  Timer sut = timerOn(drainer.queue, Duration(0, 2000000),
                      rec.callback([](const TimerEvent&) { throw std::runtime_error("callback failed"); }));

  EXPECT_TRUE(waitFor([&] { return rec.count() >= 3; }, kBound));
}

// pthread_exit, as a cancellation or an interpreter ending its threads does:
// the unwind passes through the expiry (caught there, it aborts the
// process), and the timer keeps firing on the threads that remain.
TEST(TimerTest, CallbackThatEndsItsThreadEndsOnlyThatThread) {
  // A forked copy has none of its parent's threads, the timer thread included.
  if (testsupport::threadsNamed("quor_timer") != 0) GTEST_SKIP() << "needs a process of its own, as under ctest";
  const auto r = testsupport::runInChild([] {
    CallbackQueue queue;
    Recorder rec;
    Timer sut = timerOn(queue, Duration(0, 1000000), rec.callback([&](const TimerEvent&) {
      if (rec.count() == 1) pthread_exit(nullptr);
    }));

    const bool ended = testsupport::runOnThreadThatMayEnd([&] { drainUntil(queue, [&] { return rec.count() >= 1; }); });

    CHILD_CHECK(ended, 2);
    CHILD_CHECK(drainUntil(queue, [&] { return rec.count() >= 3; }), 3);
    return 0;
  });

  EXPECT_TRUE(r.exited && r.exit_code == 0) << testsupport::describe(r);
}

// ---------------------------------------------------------------------------
// The simulated clock, driven by the test; the test drains the queue itself.

class TimerSimClock : public testing::Test {
 protected:
  TimerSimClock() : clock_(quor::SIM_TIME, Time(100, 0)) {}
  ClockScope clock_;
  CallbackQueue queue;
};

TEST_F(TimerSimClock, LateQueueGetsOneCatchUpExpiryNotABurst) {
  Recorder rec;
  Timer sut = timerOn(queue, Duration(1, 0), rec.callback());

  // Each step: the clock is set, then the queue drained until the step's
  // expiries have run.
  struct Step {
    Time clock;
    int total_calls;
  };
  const Step kSteps[] = {{Time(101, 0), 1}, {Time(103, 500000000), 3}, {Time(110, 0), 5}, {Time(111, 0), 6}};
  for (const auto& s : kSteps) {
    Time::setTime(s.clock);
    ASSERT_TRUE(drainUntil(queue, [&] { return rec.count() >= s.total_calls; })) << s.clock.toSec();
  }

  // 103.5: 102 is late but within a period, so 103 follows it on schedule.
  // 110: 104 is more than a period behind, so the next is due at once (110)
  // instead of 105 to 109 in a row.
  const std::vector<Time> want = {Time(101, 0), Time(102, 0), Time(103, 0),
                                  Time(104, 0), Time(110, 0), Time(111, 0)};
  EXPECT_EQ(rec.expected(), want);
  const auto events = rec.events();
  EXPECT_EQ(events[4].last_expected, Time(104, 0));
  EXPECT_EQ(events[4].current_real, Time(110, 0));
}

TEST_F(TimerSimClock, SlowCallbackIsFollowedByOneRunThenTheSchedule) {
  Recorder rec;
  // The first run takes 250 ms of a 100 ms period.
  Timer sut = timerOn(queue, Duration(0, 100000000), rec.callback([&](const TimerEvent&) {
    if (rec.count() == 1) Time::setTime(Time(100, 350000000));
  }));

  Time::setTime(Time(100, 100000000));
  ASSERT_TRUE(drainUntil(queue, [&] { return rec.count() >= 2; }));
  Time::setTime(Time(100, 450000000));
  ASSERT_TRUE(drainUntil(queue, [&] { return rec.count() >= 3; }));

  const std::vector<Time> want = {Time(100, 100000000), Time(100, 350000000), Time(100, 450000000)};
  EXPECT_EQ(rec.expected(), want);
}

TEST_F(TimerSimClock, ClockGoingBackRearmsPeriodicTimersFromTheNewReading) {
  Recorder rec;
  Timer sut = timerOn(queue, Duration(1, 0), rec.callback());
  Time::setTime(Time(101, 0));
  ASSERT_TRUE(drainUntil(queue, [&] { return rec.count() == 1; }));

  Time::setTime(Time(50, 0));
  // Without the re-arm the next expiry would wait for the clock to reach 102.
  ASSERT_TRUE(walkSimClockUntil(queue, [&] { return rec.count() == 2; }));

  const auto events = rec.events();
  EXPECT_LT(events[1].current_expected, Time(60, 0));
  EXPECT_LE(events[1].current_expected, events[1].current_real);
}

TEST_F(TimerSimClock, FiredOneShotIsNeverDueAgain) {
  struct Case {
    const char* label;
    Time start;
    Time then;  // the clock is set here after the one-shot fired, then walked on
  };
  const Case kCases[] = {
      {"clock goes back", Time(100, 0), Time(50, 0)},
      {"clock passes 2^31 seconds", Time(2147483600, 0), Time(2147483647, 500000000)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Time::setTime(c.start);
    Recorder once;
    Recorder witness;
    Timer sut = timerOn(queue, Duration(0, 500000000), once.callback(), true);
    Timer w = timerOn(queue, Duration(1, 0), witness.callback());
    ASSERT_TRUE(walkSimClockUntil(queue, [&] { return once.count() == 1; }));

    Time::setTime(c.then);
    const int seen = witness.count();
    ASSERT_TRUE(walkSimClockUntil(queue, [&] { return witness.count() >= seen + 3; }));

    EXPECT_EQ(once.count(), 1);
  }
}

TEST_F(TimerSimClock, LongPeriodLateInTheClockRangeDoesNotWrapToEarlyDueTime) {
  Time::setTime(Time(3000000000u, 0));
  Recorder longest;
  Recorder witness;
  Timer sut = timerOn(queue, quor::DURATION_MAX, longest.callback());
  Timer w = timerOn(queue, Duration(1, 0), witness.callback());

  ASSERT_TRUE(walkSimClockUntil(queue, [&] { return witness.count() >= 3; }));

  EXPECT_EQ(longest.count(), 0);
}

// ---------------------------------------------------------------------------
// Removal

TEST(TimerRemoval, DestroyingTimerWithQueuedExpiryPreventsThatRun) {
  CallbackQueue queue;
  Recorder rec;
  Timer sut = timerOn(queue, Duration(0, 1000000), rec.callback());
  ASSERT_TRUE(waitFor([&] { return !queue.empty(); }, kBound));

  sut = Timer();
  queue.runAvailable();

  EXPECT_EQ(rec.count(), 0);
}

TEST(TimerRemoval, DestroyingTimerWaitsForItsRunningCallbackThenItNeverRunsAgain) {
  Drainer drainer;
  Recorder rec;
  Recorder witness;
  std::atomic<bool> release{false};
  auto sut = std::make_shared<Timer>(timerOn(drainer.queue, Duration(0, 1000000), rec.callback([&](const TimerEvent&) {
    waitFor([&] { return release.load(); }, kBound);
  })));
  ASSERT_TRUE(waitFor([&] { return rec.count() == 1; }, kBound));

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    sut.reset();
    destroyed = true;
  });
  const bool returned_early = waitFor([&] { return destroyed.load(); }, std::chrono::milliseconds(100));
  release = true;
  destroyer.join();
  const int at_removal = rec.count();
  Timer w = timerOn(drainer.queue, Duration(0, 1000000), witness.callback());
  ASSERT_TRUE(waitFor([&] { return witness.count() >= 5; }, kBound));

  EXPECT_FALSE(returned_early);
  EXPECT_EQ(at_removal, 1);
  EXPECT_EQ(rec.count(), 1);
}

TEST(TimerRemoval, TimerDestroyedInsideItsOwnCallbackStops) {
  Drainer drainer;
  Recorder rec;
  Recorder witness;
  auto holder = std::make_shared<Timer>();
  std::atomic<bool> armed{false};  // the holder is assigned before the callback touches it
  *holder = timerOn(drainer.queue, Duration(0, 1000000), rec.callback([&](const TimerEvent&) {
    if (waitFor([&] { return armed.load(); }, kBound)) *holder = Timer();
  }));
  armed = true;

  ASSERT_TRUE(waitFor([&] { return rec.count() >= 1; }, kBound));
  Timer w = timerOn(drainer.queue, Duration(0, 1000000), witness.callback());
  ASSERT_TRUE(waitFor([&] { return witness.count() >= 5; }, kBound));

  EXPECT_EQ(rec.count(), 1);
  EXPECT_FALSE(holder->isValid());
}

TEST(TimerRemoval, TimerStopsOnceItsTrackedObjectIsGone) {
  Drainer drainer;
  Recorder witness;
  auto tracked = std::make_shared<int>(7);
  const std::weak_ptr<int> watch = tracked;
  std::atomic<int> runs{0};
  std::atomic<int> runs_without_object{0};
  TimerOptions options(Duration(0, 1000000), [&](const TimerEvent&) {
    ++runs;
    if (!watch.lock()) ++runs_without_object;
  }, &drainer.queue);
  options.tracked_object = tracked;
  Timer sut = createTimer(options);
  ASSERT_TRUE(waitFor([&] { return runs.load() >= 2; }, kBound));

  tracked.reset();
  const int at_reset = runs.load();
  Timer w = timerOn(drainer.queue, Duration(0, 1000000), witness.callback());
  ASSERT_TRUE(waitFor([&] { return witness.count() >= 5; }, kBound));

  // One run may have held the object when it was let go.
  EXPECT_LE(runs.load(), at_reset + 1);
  EXPECT_EQ(runs_without_object.load(), 0);
}

// A queue that notes the removal id of every expiry it is given.
class IdNotingQueue : public quor::tf::CallbackQueueInterface {
 public:
  void addCallback(quor::tf::CallbackInterfacePtr callback, uint64_t removal_id) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ids_.push_back(removal_id);
    }
    inner_.addCallback(std::move(callback), removal_id);
  }
  void removeById(uint64_t removal_id) override { inner_.removeById(removal_id); }
  size_t added() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.size();
  }
  std::vector<uint64_t> ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }

 private:
  CallbackQueue inner_;
  std::mutex mutex_;
  std::vector<uint64_t> ids_;
};

TEST(TimerRemoval, RemovalIdsAreNeverReusedByLaterTimers) {
  IdNotingQueue queue;
  constexpr size_t kTimers = 200;

  // Each timer is gone, its record freed, before the next one is made.
  for (size_t i = 0; i < kTimers; ++i) {
    TimerOptions options(Duration(), [](const TimerEvent&) {}, &queue, true);
    Timer t = createTimer(options);
    ASSERT_TRUE(waitFor([&] { return queue.added() == i + 1; }, kBound));
  }

  std::vector<uint64_t> ids = queue.ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

// ---------------------------------------------------------------------------
// Removal through the manager, by several removers or after the callback
// removed its own timer: no remove returns while the callback runs.

using Manager = quor::tf::TimerManager<Time, Duration, TimerEvent>;


struct RemoverCase {
  const char* name;
  int draining_threads;
  // The run of the callback that is held (1: the first; later ones come
  // after the timer's fresh expiries have run on every draining thread).
  int held_run;
  // The held run removes its own timer first (which does not wait for it).
  bool removes_itself;
  int removers;
};

TEST(TimerManagerRemoval, NoRemoveReturnsWhileTheCallbackRunsOnAnotherThread) {
  const RemoverCase kCases[] = {
      {"two removers at once", 1, 1, false, 2},
      {"the callback removed its timer and runs on, then another thread removes it", 1, 1, true, 1},
      {"the callback removed its timer, then two threads remove it at once", 1, 1, true, 2},
      {"three removers while fresh expiries run on three threads", 3, 20, false, 3},
  };
  const std::shared_ptr<Manager> manager = Manager::global();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Drainer drainer(c.draining_threads);
    testsupport::Latch latch;
    std::atomic<int> runs{0};
    std::atomic<bool> held_run_done{false};
    std::atomic<int> handle{-1};
    const int sut = manager->add(
        Duration(0, 1000000),
        [&](const TimerEvent&) {
          if (++runs != c.held_run) return;
          if (c.removes_itself) {
            waitFor([&] { return handle.load() >= 0; }, kBound);
            manager->remove(handle.load());
          }
          latch.hold();
          held_run_done = true;
        },
        &drainer.queue, std::weak_ptr<const void>(), false, false);
    ASSERT_GE(sut, 0);
    handle = sut;
    ASSERT_TRUE(latch.waitHeld());

    std::atomic<int> returned{0};
    std::atomic<int> returned_early{0};
    std::vector<std::thread> removers;
    for (int i = 0; i < c.removers; ++i) {
      removers.emplace_back([&] {
        manager->remove(sut);
        if (!held_run_done.load()) ++returned_early;
        ++returned;
      });
    }
    // The window in which a remover that does not wait returns.
    waitFor([&] { return returned.load() == c.removers; }, std::chrono::milliseconds(300));
    latch.open();
    for (auto& t : removers) t.join();
    const int at_removal = runs.load();
    Recorder witness;
    Timer w = timerOn(drainer.queue, Duration(0, 1000000), witness.callback());
    ASSERT_TRUE(waitFor([&] { return witness.count() >= 5; }, kBound));

    EXPECT_EQ(returned_early.load(), 0);
    EXPECT_EQ(runs.load(), at_removal) << "the callback ran after its removal";
  }
}

// ---------------------------------------------------------------------------
// The manager's lines reach the log sink with no lock of the manager held:
// a sink may create or remove a timer when it gets one.

// What the sink of a case does when it gets the line it waits for; set by
// the child before it installs the sink.
const char* g_line_acted_on = nullptr;
std::function<void()> g_sink_action;
std::atomic<bool> g_sink_acted{false};

void actingSink(const quor::LogLine& line) {
  if (g_line_acted_on == nullptr || std::string(line.text) != g_line_acted_on) return;
  if (g_sink_acted.load()) return;
  g_sink_action();
  g_sink_acted = true;
}

TEST(TimerManagerLog, ASinkThatCreatesOrRemovesATimerWhenTheSimulatedClockGoesBackFinishes) {
  // A forked copy has none of its parent's threads, the timer thread included.
  if (testsupport::threadsNamed("quor_timer") != 0) GTEST_SKIP() << "needs a process of its own, as under ctest";
  struct Case {
    const char* line;
    bool creates;  // else removes
  };
  const Case kCases[] = {
      {"Time jumped backward, resetting timers", true},
      {"Time jumped backward, resetting timers", false},
      {"Time jumped backwards, breaking out of sleep", true},
      {"Time jumped backwards, breaking out of sleep", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.line << (c.creates ? ": creates a timer" : ": removes a timer"));
    const auto r = testsupport::runInChild(
        [&c] {
          ClockScope clock(quor::SIM_TIME, Time(100, 0));
          CallbackQueue queue;
          // Fires at 101; the other keeps the timer thread waiting on the
          // simulated clock once that expiry is queued.
          Timer due = timerOn(queue, Duration(1, 0), [](const TimerEvent&) {});
          Timer waiting = timerOn(queue, Duration(1000, 0), [](const TimerEvent&) {});
          static Timer made;
          static Timer removed = timerOn(queue, Duration(1000, 0), [](const TimerEvent&) {});
          g_line_acted_on = c.line;
          g_sink_action = c.creates ? std::function<void()>([&queue] {
            made = timerOn(queue, Duration(1, 0), [](const TimerEvent&) {});
          })
                                    : std::function<void()>([] { removed = Timer(); });
          quor::setLogSink(actingSink);
          Time::setTime(Time(101, 0));
          CHILD_CHECK(waitFor([&] { return !queue.empty(); }, kBound), 2);

          Time::setTime(Time(50, 0));

          // A sink that stays stuck on the manager's lock keeps the timer
          // thread and every later use of the manager, the exit included.
          if (!waitFor([] { return g_sink_acted.load(); }, kBound)) std::_Exit(3);
          Timer after = timerOn(queue, Duration(1, 0), [](const TimerEvent&) {});
          CHILD_CHECK(after.isValid(), 4);
          CHILD_CHECK(made.isValid() == c.creates, 5);
          quor::setLogSink(nullptr);
          // Before the queue they use goes.
          made = Timer();
          removed = Timer();
          return 0;
        },
        std::chrono::seconds(30), {{"QUOR_LOG_LEVEL", "1"}});

    EXPECT_TRUE(r.exited && r.exit_code == 0) << testsupport::describe(r);
  }
}

// ---------------------------------------------------------------------------
// The timer thread hands each expiry to the timer's queue with no lock of
// the manager held: a program's own queue is the program's code.

// A program's own queue: its callbacks go to a queue drained by its own
// thread, after `on_first_add` ran on the first expiry it is handed.
class ProgramQueue : public quor::tf::CallbackQueueInterface {
 public:
  explicit ProgramQueue(std::function<void()> on_first_add) : on_first_add_(std::move(on_first_add)) {}
  void addCallback(quor::tf::CallbackInterfacePtr callback, uint64_t removal_id) override {
    if (!entered_.exchange(true)) {
      // Noted also when the action throws.
      struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = true; }
      } done{first_add_done_};
      on_first_add_();
    }
    drainer_.queue.addCallback(std::move(callback), removal_id);
  }
  void removeById(uint64_t removal_id) override { drainer_.queue.removeById(removal_id); }
  bool firstAddDone() const { return first_add_done_.load(); }
  CallbackQueue& drained() { return drainer_.queue; }

 private:
  std::function<void()> on_first_add_;
  std::atomic<bool> entered_{false};
  std::atomic<bool> first_add_done_{false};
  Drainer drainer_;
};

TEST(TimerHandOver, AProgramsQueueMayUseTimersWhenHandedAnExpiry) {
  // A forked copy has none of its parent's threads, the timer thread included.
  if (testsupport::threadsNamed("quor_timer") != 0) GTEST_SKIP() << "needs a process of its own, as under ctest";
  enum class Does { kCreatesATimer, kLogsToASinkThatCreatesATimer, kThrows };
  struct Case {
    const char* label;
    Does does;
  };
  const Case kCases[] = {
      {"the queue creates a timer", Does::kCreatesATimer},
      {"the queue logs a line, the sink creates a timer", Does::kLogsToASinkThatCreatesATimer},
      {"the queue throws", Does::kThrows},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const auto r = testsupport::runInChild(
        [&c] {
          Drainer other;
          static Timer made;
          const auto make = [&other] { made = timerOn(other.queue, Duration(0, 1000000), [](const TimerEvent&) {}); };
          g_line_acted_on = "handed an expiry";
          g_sink_action = make;
          quor::setLogSink(actingSink);
          ProgramQueue queue([&c, &make] {
            switch (c.does) {
              case Does::kCreatesATimer: make(); return;
              case Does::kLogsToASinkThatCreatesATimer:
                quor::mtrace(2, __FILE__, __LINE__, "addCallback", false, "handed an expiry");
                return;
              case Does::kThrows: throw std::runtime_error("the queue refuses");
            }
          });
          TimerOptions options(Duration(0, 1000000), [](const TimerEvent&) {}, &queue);
          Timer sut = createTimer(options);

          // A queue stuck on the manager's lock keeps the timer thread and
          // every later use of the manager, the exit included.
          if (!waitFor([&] { return queue.firstAddDone(); }, kBound)) std::_Exit(3);
          Recorder witness;
          Timer after = timerOn(other.queue, Duration(0, 1000000), witness.callback());
          CHILD_CHECK(after.isValid(), 4);
          CHILD_CHECK(waitFor([&] { return witness.count() >= 3; }, kBound), 5);
          CHILD_CHECK(made.isValid() == (c.does != Does::kThrows), 6);
          quor::setLogSink(nullptr);
          // Before the queue it uses goes.
          made = Timer();
          return 0;
        },
        std::chrono::seconds(30), {{"QUOR_LOG_LEVEL", "2"}});

    EXPECT_TRUE(r.exited && r.exit_code == 0) << testsupport::describe(r);
  }
}

// A removal that meets the thread inside the queue's addCallback for its
// timer waits until the hand-over ends (the program may destroy the queue
// once the timer is removed), and the expiry handed meanwhile never runs.
TEST(TimerHandOver, NoRemoveReturnsWhileTheThreadHandsAnExpiryToTheQueue) {
  const std::shared_ptr<Manager> manager = Manager::global();
  for (int removers : {1, 2}) {
    SCOPED_TRACE(testing::Message() << removers << " removers");
    testsupport::Latch latch;
    ProgramQueue queue([&latch] { latch.hold(); });
    Recorder rec;
    const int sut = manager->add(Duration(0, 1000000), rec.callback(), &queue, std::weak_ptr<const void>(), false,
                                 false);
    ASSERT_GE(sut, 0);
    const bool handing = latch.waitHeld();

    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < removers; ++i) {
      threads.emplace_back([&] {
        manager->remove(sut);
        ++returned;
      });
    }
    // The window in which a remover that does not wait returns.
    const bool returned_early = waitFor([&] { return returned.load() > 0; }, std::chrono::milliseconds(300));
    latch.open();
    for (auto& t : threads) t.join();
    Recorder witness;
    Timer w = timerOn(queue.drained(), Duration(0, 1000000), witness.callback());
    ASSERT_TRUE(waitFor([&] { return witness.count() >= 5; }, kBound));

    EXPECT_TRUE(handing);
    EXPECT_FALSE(returned_early);
    EXPECT_EQ(rec.count(), 0) << "the expiry handed during the removal ran";
  }
}

// ---------------------------------------------------------------------------
// Many timers made and removed while others fire

TEST(TimerStress, ChurnOfShortTimersLeavesTheSurvivorAndNewTimersFiring) {
  Drainer drainer(2);
  Recorder survivor;
  Timer keep = timerOn(drainer.queue, Duration(0, 1000000), survivor.callback());
  std::atomic<int> runs_after_removal{0};
  std::atomic<int> never_fired{0};

  auto churn = [&](int iterations) {
    for (int i = 0; i < iterations; ++i) {
      auto removed = std::make_shared<std::atomic<bool>>(false);
      auto fired = std::make_shared<std::atomic<bool>>(false);
      Timer t = timerOn(drainer.queue, Duration(0, 1000000), [removed, fired, &runs_after_removal](const TimerEvent&) {
        if (removed->load()) ++runs_after_removal;
        *fired = true;
      });
      // Every other timer lives until it has fired once: a removal of another
      // timer must never take away its expiry.
      if (i % 2 == 0 && !waitFor([&] { return fired->load(); }, kBound)) ++never_fired;
      t = Timer();
      *removed = true;
    }
  };
  const int before = survivor.count();
  std::thread a(churn, 200);
  std::thread b(churn, 200);
  a.join();
  b.join();
  const int during = survivor.count();
  ASSERT_TRUE(waitFor([&] { return survivor.count() >= during + 5; }, kBound));

  EXPECT_EQ(runs_after_removal.load(), 0);
  EXPECT_EQ(never_fired.load(), 0);
  EXPECT_GT(during, before);
}

// ---------------------------------------------------------------------------
// The timer thread when nothing waits

// Voluntary context switches of the thread named `name`: one per wake-up from
// a wait. -1 when no such thread exists.
long wakeUpsOf(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  long result = -1;
  while (dirent* entry = readdir(dir)) {
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string thread_name;
    if (!std::getline(comm, thread_name) || thread_name != name) continue;
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) result = std::stol(line.substr(24));
    }
  }
  closedir(dir);
  return result;
}

TEST(TimerThread, SleepsWithoutWakingUpWhenNoTimerIsWaiting) {
  struct Case {
    const char* label;
    quor::TimeType type;
    bool oneshot;
  };
  const Case kCases[] = {
      {"periodic timer removed", quor::MONOTONIC_TIME, false},
      {"one-shot timer fired", quor::MONOTONIC_TIME, true},
      {"one-shot timer fired on the simulated clock", quor::SIM_TIME, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ClockScope clock(c.type, Time(100, 0));
    Drainer drainer;
    Recorder rec;
    Timer sut = timerOn(drainer.queue, Duration(0, 5000000), rec.callback(), c.oneshot);
    if (c.type == quor::SIM_TIME) Time::setTime(Time(101, 0));
    ASSERT_TRUE(waitFor([&] { return rec.count() >= 1; }, kBound));
    if (!c.oneshot) sut = Timer();

    const long start = wakeUpsOf("quor_timer");
    Duration(1, 0).wallSleep();  // the span over which wake-ups are counted
    const long end = wakeUpsOf("quor_timer");

    ASSERT_GE(start, 0);
    EXPECT_LE(end - start, 3);
  }
}

// The simulated clock moves only when it is set: a timer waiting on it must
// not have the thread look at it over and over, whether nothing feeds the
// clock (no agent, a silent one) or the clock is fed short of the due time.
TEST(TimerThread, SleepsOnTheSimulatedClockUntilItReachesTheDueTime) {
  struct Case {
    const char* label;
    bool fed;
  };
  const Case kCases[] = {{"clock not fed", false}, {"clock fed a thousand times short of the due time", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ClockScope clock(quor::SIM_TIME, Time(100, 0));
    Drainer drainer;
    Recorder rec;
    Timer sut = timerOn(drainer.queue, Duration(1, 0), rec.callback());
    ASSERT_TRUE(waitFor([] { return wakeUpsOf("quor_timer") >= 0; }, kBound));

    const long start = wakeUpsOf("quor_timer");
    for (int i = 1; i <= 1000; ++i) {  // about a second, over which wake-ups are counted
      if (c.fed) Time::setTime(Time(100, static_cast<uint32_t>(i) * 500000u));
      Duration(0, 1000000).wallSleep();
    }
    const long end = wakeUpsOf("quor_timer");
    Time::setTime(Time(101, 0));

    EXPECT_TRUE(waitFor([&] { return rec.count() == 1; }, kBound));
    EXPECT_LE(end - start, 3);
    EXPECT_EQ(rec.expected(), std::vector<Time>{Time(101, 0)});
  }
}

}  // namespace
