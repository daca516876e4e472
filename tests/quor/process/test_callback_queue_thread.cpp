// The callback-queue thread start-up runs: it drains the process queue, the
// default queue of timers.
#include "quor/process/callback_queue_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "quor/process/init.h"
#include "quor/runtime/time.h"
#include "quor/runtime/timer.h"
#include "tests/support/fake_node.h"
#include "tests/support/child_process.h"

namespace {

using quor::Duration;
using quor::tf::createTimer;
using quor::tf::Timer;
using quor::tf::TimerEvent;
using testsupport::waitFor;

// Upper bound for waiting on three runs of the late timer. If it passes, the child returns 2 and
// the exit-code assertion fails.
constexpr auto kBound = std::chrono::seconds(10);

TEST(TimerProcessQueue, DefaultQueueIsDrainedByTheCallbackQueueThreadOnceStarted) {
  auto r = testsupport::runInChild([] {
    std::atomic<int> before_init{0};
    // Made before quor::init. The expected EARLY=0 means this callback must not have run by the
    // time the late timer has fired three times.
    Timer early = createTimer(Duration(0, 1000000), [&](const TimerEvent&) { ++before_init; });

    // Static and never deleted, so the handle stays valid for threads that still use it while the
    // child ends.
    static testsupport::FakeNode* node = new testsupport::FakeNode();
    quor::detail::setTestNodeHandle(node);
    quor::init("timers", {}, quor::NODE_DDS, "", false);
    std::mutex mutex;
    std::string thread_name;
    std::atomic<int> runs{0};
    Timer late = createTimer(Duration(0, 1000000), [&](const TimerEvent&) {
      char name[16] = {};
      // The buffer is 16 bytes because pthread thread names hold at most 15 characters plus the
      // terminator. The parent expects the name to read quor_cbqueue.
      pthread_getname_np(pthread_self(), name, sizeof(name));
      std::lock_guard<std::mutex> lock(mutex);
      thread_name = name;
      ++runs;
    });
    // Both the name and the count are read under the same mutex the callback writes them under, so
    // the printed pair comes from one consistent run.
    if (!waitFor([&] { return runs.load() >= 3; }, kBound)) return 2;
    std::lock_guard<std::mutex> lock(mutex);
    std::printf("THREAD=[%s] EARLY=%d\n", thread_name.c_str(), before_init.load());
    std::fflush(stdout);
    return 0;
  });

  ASSERT_TRUE(r.exited && r.exit_code == 0) << testsupport::describe(r);
  EXPECT_NE(r.out.find("THREAD=[quor_cbqueue] EARLY=0"), std::string::npos) << r.out;
}

}  // namespace
