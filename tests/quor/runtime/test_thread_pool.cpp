/*
 * Tests for ThreadPool: named worker threads that take scheduled tasks from a queue, where
 * schedule() takes a count bound and, optionally, a task size and a byte bound that drop the
 * oldest waiting tasks. Most tests first tie up the one worker with a Gate, so later tasks stay
 * queued where size() and the drop rules can be seen. They then open the gate and read from RunLog
 * which tasks ran, in what order. Tests that check log output, timeouts or a worker that ends in
 * an unusual way run in a child process through runInChild, with the logging environment set, and
 * compare its stdout. wait_completed, shutdown and shutdownAll take a bound in seconds; the tests
 * expect a "Blocked" warning that names the pool when the bound runs out while work is still
 * going.
 */
#include "quor/runtime/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quor/runtime/time.h"
#include "tests/support/child_process.h"
#include "tests/support/process_probe.h"

namespace {

using testsupport::ChildResult;
using testsupport::kUnset;
using testsupport::runInChild;
using testsupport::threadsNamed;
using testsupport::waitFor;

// A task that holds its worker until the gate opens (at most 10 s).
struct Gate {
  // Set by the test to let the blocked worker go.
  std::atomic<bool> open{false};
  // Set once the worker is inside the task, so the test knows the worker is busy before it
  // schedules more.
  std::atomic<bool> entered{false};
  std::function<void()> blocker() {
    // The task captures this, so the Gate must outlive it. Tests whose task may outlive the test's
    // scope keep the Gate in a shared_ptr that the task holds.
    return [this] {
      entered = true;
      // The wait is bounded, so a failed test cannot hold a worker for ever.
      waitFor([this] { return open.load(); }, std::chrono::seconds(10));
    };
  }
};

// Ids of the tasks that ran, in order.
struct RunLog {
  // Guards ids: workers append to it while the test thread reads it.
  std::mutex mutex;
  std::vector<int> ids;
  std::function<void()> task(int id) {
    // Captures this, so the RunLog must outlive every task it hands out.
    return [this, id] {
      std::lock_guard<std::mutex> guard(mutex);
      ids.push_back(id);
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(mutex);
    return ids.size();
  }
  std::vector<int> snapshot() {
    std::lock_guard<std::mutex> guard(mutex);
    // Returns a copy taken under the lock, so the caller can inspect it while workers still run.
    return ids;
  }
};

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search starts again one character after each match, so overlapping matches count: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ThreadPoolTest, QueueBoundDropsOldestTasks) {
  struct Case {
    int max_queue;
    int scheduled;
    int want_kept;
  };
  // With a positive bound n the queue keeps the newest n: {2, 3, 2} keeps ids 1 and 2. With -1 a
  // default bound of 10000 applies, so 10005 tasks leave 10000. With 0 or -5 nothing is dropped,
  // even at 12000 tasks.
  const Case kCases[] = {
      {2, 3, 2}, {1, 3, 1}, {5, 3, 3}, {3, 3, 3}, {-1, 10005, 10000}, {0, 12000, 12000}, {-5, 12000, 12000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "max_queue " << c.max_queue << ", scheduled " << c.scheduled);
    Gate gate;
    RunLog ran;
    quor::ThreadPool sut(1, "boundpool");
    // The only worker is held first, so every later task stays queued and size() shows exactly
    // what the bound kept.
    sut.schedule(gate.blocker(), 0);
    ASSERT_TRUE(waitFor([&] { return gate.entered.load(); }));

    for (int id = 0; id < c.scheduled; ++id) sut.schedule(ran.task(id), c.max_queue);

    // The count is read before the gate opens, while nothing can leave the queue.
    EXPECT_EQ(sut.size(), static_cast<unsigned int>(c.want_kept));
    gate.open = true;
    ASSERT_TRUE(waitFor([&] { return ran.count() == static_cast<size_t>(c.want_kept); }));
    ASSERT_TRUE(waitFor([&] { return sut.empty(); }));
    std::vector<int> ids = ran.snapshot();
    ASSERT_EQ(ids.size(), static_cast<size_t>(c.want_kept));
    for (int i = 0; i < c.want_kept; ++i) {
      // Kept ids are the last want_kept scheduled. For {2, 3, 2}, ids[0] must be 3 - 2 + 0 = 1,
      // and ids[1] must be 2.
      ASSERT_EQ(ids[i], c.scheduled - c.want_kept + i) << "at " << i;
    }
  }
}

// Tasks that say what they hold are also bound by the bytes waiting: the
// oldest go, the newest always stays, and only the drops for the bytes are
// counted in the result.
TEST(ThreadPoolTest, ByteBoundDropsOldestTasks) {
  struct Case {
    const char* name;
    int max_queue;
    size_t max_bytes;
    std::vector<size_t> sizes;
    std::vector<int> want_ran;
    size_t want_dropped;
  };
  // "one over": three tasks of 10 against 25 make 30, so id 0 goes, leaving 20. "larger than the
  // bound": 10 + 10 + 40 = 60, so ids 0 and 1 go and the 40 stays alone. Default count bound with
  // byte bound 100: 60 + 30 + 30 = 120, so id 0 goes. Count bound 2: only ids 2 and 3 are kept, 20
  // bytes, so no byte drop is counted.
  const Case kCases[] = {
      {"no byte bound", 0, 0, {10, 10, 10}, {0, 1, 2}, 0},
      {"exactly at the bound", 0, 30, {10, 10, 10}, {0, 1, 2}, 0},
      {"one over", 0, 25, {10, 10, 10}, {1, 2}, 1},
      {"a task larger than the bound stays alone", 0, 25, {10, 10, 40}, {2}, 2},
      {"the default count bound leaves the bytes to bind", -1, 100, {60, 30, 30}, {1, 2}, 1},
      {"the count bound drops first, uncounted", 2, 25, {10, 10, 10, 10}, {2, 3}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    RunLog ran;
    quor::ThreadPool sut(1, "bytepool");
    sut.schedule(gate.blocker(), 0);
    ASSERT_TRUE(waitFor([&] { return gate.entered.load(); }));

    size_t dropped = 0;
    for (size_t id = 0; id < c.sizes.size(); ++id) {
      // schedule() returns how many tasks it dropped for the byte bound; the sum over all calls is
      // compared with want_dropped.
      dropped += sut.schedule(ran.task(static_cast<int>(id)), c.max_queue, c.sizes[id], c.max_bytes);
    }

    EXPECT_EQ(dropped, c.want_dropped);
    EXPECT_EQ(sut.size(), c.want_ran.size());
    gate.open = true;
    // Waits for the count and for an empty queue together, so the snapshot cannot miss a task
    // still running.
    ASSERT_TRUE(waitFor([&] { return ran.count() == c.want_ran.size() && sut.empty(); }));
    EXPECT_EQ(ran.snapshot(), c.want_ran);
  }
}

// Several pools with stuck tasks stopped together cost one bound, and each
// stuck one warns; an idle pool among them does not. Releasing them then
// waits no more: they have had their bound.
TEST(ThreadPoolTest, ShutdownAllSharesOneBound) {
  ChildResult r = runInChild(
      [] {
        // Held by shared_ptr, captured by value in each task, so the gate stays alive for tasks
        // still stuck when the child's function returns.
        auto gate = std::make_shared<Gate>();
        std::atomic<int> entered{0};
        std::vector<std::shared_ptr<quor::ThreadPool>> pools;
        for (int i = 0; i < 3; ++i) {
          pools.push_back(std::make_shared<quor::ThreadPool>(1, "stuck" + std::to_string(i)));
          pools.back()->schedule(
              [gate, &entered] {
                ++entered;
                gate->blocker()();
              },
              0);
        }
        pools.push_back(std::make_shared<quor::ThreadPool>(1, "idlepool"));
        // Exit code 2 marks a failure to get all three workers stuck, apart from a failure of the
        // checks.
        if (!waitFor([&] { return entered.load() == 3; })) return 2;
        const quor::Time t0 = quor::Time::monotonic();
        // Three stuck pools at a 1 s bound must take about one second in all (0.9 to 2.0 s), not
        // one second each.
        quor::ThreadPool::shutdownAll(pools, 1);
        // Destroying the pools falls inside the timed span, so a second wait on release would push
        // the time past the accepted window.
        pools.clear();
        const double waited = (quor::Time::monotonic() - t0).toSec();
        // A verdict is printed in place of the raw time, so stdout can be compared exactly.
        std::printf("returned after %s\n", waited >= 0.9 && waited < 2.0 ? "one bound" : "a wrong time");
        // The stuck tasks are let go only after the timing is taken.
        gate->open = true;
        return 0;
      },
      std::chrono::seconds(20), {{"QUOR_LOG_SCREEN", kUnset}});

  ASSERT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << ": " << r.err;
  EXPECT_EQ(r.out,
            "Warning: Blocked - stuck0 wait_completed timeout=1s\n"
            "Warning: Blocked - stuck1 wait_completed timeout=1s\n"
            "Warning: Blocked - stuck2 wait_completed timeout=1s\n"
            "returned after one bound\n");
}

TEST(ThreadPoolTest, TasksRunInScheduleOrderOnOneWorker) {
  RunLog ran;
  quor::ThreadPool sut(1, "orderpool");

  // One worker takes tasks in the order they were queued, so ids must come back as 0 to 99.
  for (int id = 0; id < 100; ++id) sut.schedule(ran.task(id), 0);

  ASSERT_TRUE(waitFor([&] { return ran.count() == 100; }));
  std::vector<int> ids = ran.snapshot();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ids[i], i);
}

TEST(ThreadPoolTest, ZeroThreadPoolQueuesButNeverRuns) {
  ChildResult r = runInChild(
      [] {
        std::atomic<int> runs{0};
        {
          quor::ThreadPool sut(0, "idlepool");
          // A bound of -1 applies the default count bound, far above three tasks, so all three
          // stay queued.
          for (int i = 0; i < 3; ++i) sut.schedule([&runs] { ++runs; }, -1);
          std::printf("size=%u\n", sut.size());
          // With no worker, nothing counts as busy, so this must return without a Blocked warning.
          sut.wait_completed(1);
          std::printf("runs=%d\n", runs.load());
        }
        std::printf("runs=%d\n", runs.load());
        return 0;
      },
      std::chrono::seconds(20), {{"QUOR_LOG_SCREEN", "1"}});

  ASSERT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << ": " << r.err;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("size=3\n"), std::string::npos) << r.out;
  // "runs=0" must appear twice: once before the pool is destroyed and once after, so destroying it
  // does not run what was queued.
  EXPECT_EQ(countOf(r.out, "runs=0\n"), 2u) << r.out;
  EXPECT_EQ(r.out.find("Blocked"), std::string::npos) << r.out;
}

TEST(ThreadPoolTest, NegativeThreadCountStartsNoWorker) {
  std::atomic<int> runs{0};
  // A negative thread count acts like zero: the task stays queued and no thread takes the pool's
  // name.
  quor::ThreadPool sut(-3, "negpool");

  sut.schedule([&runs] { ++runs; }, 0);

  EXPECT_EQ(sut.size(), 1u);
  EXPECT_EQ(threadsNamed("negpool"), 0);
}

TEST(ThreadPoolTest, ScheduleAfterShutdownDropsTheTask) {
  std::atomic<int> runs{0};
  quor::ThreadPool sut(1, "stoppedpool");
  sut.shutdown(3);

  // Once shut down, the pool takes no more tasks: the task is not queued and never runs.
  sut.schedule([&runs] { ++runs; }, 0);

  EXPECT_EQ(sut.size(), 0u);
  EXPECT_TRUE(sut.empty());
  EXPECT_EQ(runs.load(), 0);
}

TEST(ThreadPoolTest, ClearDropsPendingTasks) {
  Gate gate;
  RunLog ran;
  quor::ThreadPool sut(1, "clearpool");
  sut.schedule(gate.blocker(), 0);
  ASSERT_TRUE(waitFor([&] { return gate.entered.load(); }));
  for (int id = 0; id < 3; ++id) sut.schedule(ran.task(id), 0);

  // clear() removes only queued tasks; the blocker already running is not affected.
  sut.clear();

  EXPECT_EQ(sut.size(), 0u);
  sut.schedule(ran.task(99), 0);
  gate.open = true;
  ASSERT_TRUE(waitFor([&] { return ran.count() >= 1; }));
  // Exactly {99}: none of the three cleared tasks ran after the gate opened.
  EXPECT_EQ(ran.snapshot(), std::vector<int>{99});
}

TEST(ThreadPoolTest, WorkersCarryThePoolName) {
  struct Case {
    std::string name;
    std::string want;
  };
  // Thread names are cut to 15 characters, the Linux limit of 16 bytes with the terminator, so the
  // long name appears as "a_rather_long_p".
  const Case kCases[] = {{"namedpool", "namedpool"}, {"a_rather_long_pool_name", "a_rather_long_p"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    quor::ThreadPool sut(2, c.name);

    EXPECT_TRUE(waitFor([&] { return threadsNamed(c.want) == 2; }));

    sut.shutdown(3);
    // After shutdown no thread carries the name any more.
    EXPECT_TRUE(waitFor([&] { return threadsNamed(c.want) == 0; }));
  }
}

TEST(ThreadPoolTest, IdleWorkersCountAsBusyUntilShutdown) {
  ChildResult r = runInChild(
      [] {
        quor::ThreadPool sut(2, "busypool");
        // No task was scheduled, yet the test expects a warning here: live workers count as busy
        // until shutdown.
        sut.wait_completed(1);
        std::printf("after wait\n");
        std::fflush(stdout);
        sut.shutdown(3);
        std::printf("after shutdown\n");
        return 0;
      },
      std::chrono::seconds(20), {{"QUOR_LOG_SCREEN", kUnset}});

  ASSERT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << ": " << r.err;
  // shutdown(3) must then return without a second warning.
  EXPECT_EQ(r.out, "Warning: Blocked - busypool wait_completed timeout=1s\nafter wait\nafter shutdown\n");
}

TEST(ThreadPoolTest, ShutdownWithStuckTaskReturnsAfterItsBoundAndWarns) {
  ChildResult r = runInChild(
      [] {
        auto gate = std::make_shared<Gate>();
        quor::ThreadPool sut(1, "stuckpool");
        // The gate is captured by shared_ptr because the task is still stuck when the child's
        // function returns.
        sut.schedule([gate] { gate->blocker()(); }, 0);
        if (!waitFor([&] { return gate->entered.load(); })) return 2;
        quor::Time t0 = quor::Time::monotonic();
        sut.shutdown(1);
        double waited = (quor::Time::monotonic() - t0).toSec();
        // The upper end is generous so a loaded machine does not fail the check; the lower end
        // proves the bound was waited for.
        std::printf("returned after %s\n", waited >= 0.9 && waited < 6.0 ? "its bound" : "a wrong time");
        gate->open = true;
        return 0;
      },
      std::chrono::seconds(20), {{"QUOR_LOG_SCREEN", "1"}, {"QUOR_LOG_LEVEL", kUnset}});

  ASSERT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << ": " << r.err;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("returned after its bound\n"), std::string::npos) << r.out;
  // The leading newline makes the short warning start its own line.
  EXPECT_NE(r.out.find("\nWarning: Blocked - stuckpool wait_completed timeout=1s\n"), std::string::npos) << r.out;
  std::regex warn(R"( W/[^(]*\(\d+/\d+\): threadpool\(57\) clk\(\d+\.\d+\) Blocked - stuckpool wait_completed timeout=1s\n)");
  EXPECT_TRUE(std::regex_search(r.out, warn)) << r.out;
}

TEST(ThreadPoolTest, NonPositiveTimeoutWarnsAtOnceOnlyWhenBusy) {
  struct Case {
    int threads;
    int timeout;
    bool want_warning;
  };
  // With no workers, a zero or negative timeout gives no warning. With one idle worker it warns at
  // once, echoing the timeout as given, for example "timeout=-2s".
  const Case kCases[] = {{0, 0, false}, {0, -2, false}, {1, 0, true}, {1, -2, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, timeout " << c.timeout);
    int threads = c.threads, timeout = c.timeout;
    ChildResult r = runInChild(
        [threads, timeout] {
          quor::ThreadPool sut(threads, "zeropool");
          // Waits until the worker thread exists, so it is surely counted as busy when
          // wait_completed runs.
          if (threads > 0 && !waitFor([] { return threadsNamed("zeropool") == 1; })) return 2;
          sut.wait_completed(timeout);
          sut.shutdown(3);
          return 0;
        },
        std::chrono::seconds(20), {{"QUOR_LOG_SCREEN", kUnset}});
    ASSERT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << ": " << r.err;
    EXPECT_EQ(r.exit_code, 0);
    std::string want = "Warning: Blocked - zeropool wait_completed timeout=" + std::to_string(timeout) + "s\n";
    EXPECT_EQ(r.out, c.want_warning ? want : std::string()) << r.out;
  }
}

TEST(ThreadPoolTest, DestroyingThePoolWhileATaskRunsLeavesTheWorkerSafe) {
  ChildResult r = runInChild(
      [] {
        auto gate = std::make_shared<Gate>();
        // The sentinel is tied to the task's lifetime: it expires only when the task object is
        // destroyed.
        auto sentinel = std::make_shared<int>(7);
        std::weak_ptr<int> watch = sentinel;
        auto sut = std::make_unique<quor::ThreadPool>(1, "doomedpool");
        sut->schedule([gate, sentinel] { gate->blocker()(); }, 0);
        // From here on, the task's copy is the only owner, so watch expires only once the worker
        // releases the finished task.
        sentinel.reset();
        if (!waitFor([&] { return gate->entered.load(); })) return 2;
        // Leaves a second task queued behind the stuck one when the pool is destroyed.
        sut->schedule([] {}, 0);

        sut.reset();  // waits 3 s for the stuck task, then lets go of the pool

        gate->open = true;
        // After the pool is gone, the worker must still finish the task and release it (3), then
        // end its thread (4).
        if (!waitFor([&] { return watch.expired(); })) return 3;
        if (!waitFor([] { return threadsNamed("doomedpool") == 0; })) return 4;
        return 0;
      },
      std::chrono::seconds(30), {{"QUOR_LOG_SCREEN", kUnset}});

  ASSERT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << ": " << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Exactly one warning: the destructor's 3 s bound, and nothing after the worker finishes on its
  // own.
  EXPECT_EQ(r.out, "Warning: Blocked - doomedpool wait_completed timeout=3s\n");
}

TEST(ThreadPoolTest, TaskThatDestroysItsOwnPoolDoesNotWaitForItself) {
  ChildResult r = runInChild(
      [] {
        std::atomic<bool> scheduled{false};
        std::atomic<bool> done{false};
        quor::ThreadPool* sut = new quor::ThreadPool(1, "selfpool");
        sut->schedule(
            [sut, &scheduled, &done] {
              // The pool object must outlive the schedule call that posted us.
              waitFor([&] { return scheduled.load(); });
              // The pool's destructor runs on the pool's own worker, so waiting for that worker
              // would never end. The test expects no Blocked warning and the thread to exit
              // afterwards.
              delete sut;
              done = true;
            },
            0);
        scheduled = true;
        if (!waitFor([&] { return done.load(); })) return 2;
        if (!waitFor([] { return threadsNamed("selfpool") == 0; })) return 3;
        return 0;
      },
      std::chrono::seconds(20), {{"QUOR_LOG_SCREEN", kUnset}});

  ASSERT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << ": " << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("Blocked"), std::string::npos) << r.out;
}

TEST(ThreadPoolTest, SlowTasksWarnAtMostOnceAWallClockSecond) {
  ChildResult r = runInChild(
      [] {
        // 60 ms is above the 50 ms the log check requires as the minimum reported time.
        const quor::Duration slow(0, 60000000);
        {
          quor::ThreadPool sut(2, "slowpool");
          std::atomic<int> done{0};
          std::atomic<int> started{0};
          // Both tasks start their slow part together, so a loaded machine
          // cannot spread their ends over more than the warning interval.
          for (int i = 0; i < 2; ++i)
            sut.schedule(
                [&done, &started, slow] {
                  ++started;
                  waitFor([&] { return started.load() == 2; });
                  // wallSleep waits on real time, independent of any simulated clock setting.
                  slow.wallSleep();
                  ++done;
                },
                0);
          if (!waitFor([&] { return done.load() == 2; })) return 3;
          // Both slow tasks have finished, so the pool's warning for them was already decided
          // before it goes away.
          sut.shutdown(3);  // returns once both workers have left their pass
        }
        // 1.2 s is over the one-second spacing, so the later pool's slow task may warn again.
        quor::Duration(1, 200000000).wallSleep();
        {
          quor::ThreadPool sut(1, "laterpool");
          std::atomic<int> done{0};
          sut.schedule(
              [&done, slow] {
                slow.wallSleep();
                ++done;
              },
              0);
          if (!waitFor([&] { return done.load() == 1; })) return 4;
          sut.shutdown(3);
        }
        return 0;
      },
      std::chrono::seconds(20), {{"QUOR_LOG_SCREEN", "1"}, {"QUOR_LOG_LEVEL", kUnset}});

  ASSERT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << ": " << r.err;
  EXPECT_EQ(r.exit_code, 0);
  // The line's wall-clock stamp (the clk value prints its nanoseconds
  // without leading zeros, so it does not order readings).
  std::regex line(
      R"((\d\d):(\d\d):(\d\d)\.(\d{3}) W/[^\n]*threadpool\(117\) clk\(\d+\.\d+\) (\w+) timeescape (\d+\.\d\d) ms, remained task: (\d+)\n)");
  std::vector<std::string> pools;
  std::vector<double> stamps;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it) {
    // Turns HH:MM:SS.mmm into seconds since midnight, so gaps between lines can be taken.
    stamps.push_back(std::stoi((*it)[1]) * 3600.0 + std::stoi((*it)[2]) * 60.0 + std::stoi((*it)[3]) +
                     std::stoi((*it)[4]) / 1000.0);
    pools.push_back((*it)[5]);
    // Each reported time must cover most of the 60 ms sleep.
    EXPECT_GE(std::stod((*it)[6]), 50.0);
  }
  // The two slow tasks end together, so normally one warning covers both; a
  // worker held off the processor for over a second may earn a second one,
  // but never two within the same second. A line is stamped when it is
  // written, a little after the pool decided to warn, so the stamps' gaps
  // may come out somewhat under a second.
  ASSERT_GE(pools.size(), 2u) << r.out;
  EXPECT_EQ(pools.front(), "slowpool") << r.out;
  EXPECT_EQ(pools.back(), "laterpool") << r.out;
  // At most three lines: one or two for slowpool, one for laterpool.
  EXPECT_LE(pools.size(), 3u) << r.out;
  for (size_t i = 1; i < stamps.size(); ++i) {
    double gap = stamps[i] - stamps[i - 1];
    if (gap < 0) gap += 24 * 3600;  // midnight passed between the two lines
    // Half a second allows for lines written a little after the pool decided to warn.
    EXPECT_GE(gap, 0.5) << r.out;
  }
}

TEST(ThreadPoolTest, SlowTaskWarningCountsTheTasksLeftWaiting) {
  ChildResult r = runInChild(
      [] {
        auto gate = std::make_shared<Gate>();
        std::atomic<int> done{0};
        quor::ThreadPool sut(1, "backlogpool");
        sut.schedule(
            [gate] {
              // The slow part runs after the gate opens, when the three counting tasks are already
              // queued behind it.
              gate->blocker()();
              quor::Duration(0, 60000000).wallSleep();
            },
            0);
        if (!waitFor([&] { return gate->entered.load(); })) return 2;
        for (int i = 0; i < 3; ++i) sut.schedule([&done] { ++done; }, 0);
        gate->open = true;
        if (!waitFor([&] { return done.load() == 3; })) return 3;
        sut.shutdown(3);
        return 0;
      },
      std::chrono::seconds(20), {{"QUOR_LOG_SCREEN", "1"}, {"QUOR_LOG_LEVEL", kUnset}});

  ASSERT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << ": " << r.err;
  // "remained task: 3" means the warning counts the tasks still waiting when the slow one
  // finished.
  std::regex line(R"( W/[^(]*\(\d+/\d+\): threadpool\(117\) clk\(\d+\.\d+\) backlogpool timeescape \d+\.\d\d ms, remained task: 3\n)");
  EXPECT_TRUE(std::regex_search(r.out, line)) << r.out;
}

TEST(ThreadPoolTest, ManyProducersAndWorkersRunEveryTask) {
  std::atomic<int> runs{0};
  quor::ThreadPool sut(3, "crowdpool");
  std::vector<std::thread> producers;

  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      // 4 producers times 1000 tasks: all 4000 must run, none lost to schedule() calls made at the
      // same time.
      for (int i = 0; i < 1000; ++i) sut.schedule([&runs] { ++runs; }, 0);
    });
  }
  for (auto& t : producers) t.join();

  EXPECT_TRUE(waitFor([&] { return runs.load() == 4000; }));
  sut.shutdown(3);
}

TEST(ThreadPoolTest, ThrowingTaskIsLoggedAndThePoolGoesOn) {
  ChildResult r = runInChild(
      [] {
        std::atomic<bool> after{false};
        quor::ThreadPool sut(1, "throwpool");
        sut.schedule([] { throw std::runtime_error("boom"); }, 0);
        // One std::exception and one plain int are thrown, so both kinds must be caught.
        sut.schedule([] { throw 42; }, 0);
        sut.schedule([&after] { after = true; }, 0);
        if (!waitFor([&] { return after.load(); })) return 2;
        // The single worker must survive both throws; exit code 3 means it did not.
        return threadsNamed("throwpool") == 1 ? 0 : 3;
      },
      std::chrono::seconds(20), {{"QUOR_LOG_SCREEN", "1"}, {"QUOR_LOG_LEVEL", kUnset}});

  ASSERT_TRUE(r.exited) << "signal " << r.signal << ": " << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The std::exception's what() text appears in the error line.
  std::regex line(R"( E/[^(]*\(\d+/\d+\): threadpool\(\d+\) clk\(\d+\.\d+\) Task of pool throwpool threw: boom\n)");
  EXPECT_TRUE(std::regex_search(r.out, line)) << r.out;
}

// A worker ended from inside a task (pthread_exit, or the Python interpreter
// ending a thread while it finalises) leaves the pool; it must not count as
// busy for ever, nor may the pool swallow the unwind that ends it.
TEST(ThreadPoolTest, WorkerEndedInsideATaskNoLongerCountsAsBusy) {
  ChildResult r = runInChild(
      [] {
        quor::ThreadPool sut(1, "endedpool");
        // pthread_exit ends the worker from inside the task.
        sut.schedule([] { pthread_exit(nullptr); }, 0);
        if (!waitFor([] { return threadsNamed("endedpool") == 0; })) return 2;
        // Must not warn: the ended worker no longer counts as busy.
        sut.shutdown(1);
        return 0;
      },
      std::chrono::seconds(20), {{"QUOR_LOG_SCREEN", kUnset}});

  // Checks the child exited rather than being killed by a signal.
  ASSERT_TRUE(r.exited) << "signal " << r.signal << ": " << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Blocked"), std::string::npos) << r.out;
}

}  // namespace
