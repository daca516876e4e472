#include "quor/runtime/callback_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quor/runtime/log.h"
#include "tests/support/child_process.h"
#include "tests/support/latch.h"
#include "tests/support/process_probe.h"

// Counts the allocations of the calling thread that are still alive, while a
// test asks for it: what a queue keeps after its work is done. The whole
// family of plain (not over-aligned) forms is replaced, so every such block,
// also one the DDS library takes, is freed the way it was taken.
namespace {
thread_local bool t_counting = false;
thread_local long t_live = 0;

void* countedAlloc(std::size_t size) noexcept {
  void* p = std::malloc(size != 0 ? size : 1);
  if (p != nullptr && t_counting) ++t_live;
  return p;
}

void* countedAllocOrThrow(std::size_t size) {
  void* p = countedAlloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Out of line: the compiler must not pair the free with the new it sees.
__attribute__((noinline)) void countedFree(void* p) noexcept {
  if (p != nullptr && t_counting) --t_live;
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return countedAllocOrThrow(size); }
void* operator new[](std::size_t size) { return countedAllocOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }

namespace {

using quor::Duration;
using quor::tf::CallbackInterface;
using quor::tf::CallbackQueue;
using testsupport::waitFor;

class FnCallback : public CallbackInterface {
 public:
  explicit FnCallback(std::function<int()> fn) : fn_(std::move(fn)) {}
  int call() override { return fn_(); }

 private:
  std::function<int()> fn_;
};

std::shared_ptr<CallbackInterface> cb(std::function<int()> fn) {
  return std::make_shared<FnCallback>(std::move(fn));
}

std::shared_ptr<CallbackInterface> cbVoid(std::function<void()> fn) {
  return cb([fn] {
    fn();
    return 0;
  });
}

TEST(CallbackQueue, DisabledQueueDropsNewCallbacks) {
  CallbackQueue sut(false);
  int runs = 0;

  sut.addCallback(cbVoid([&] { ++runs; }), 1);

  EXPECT_TRUE(sut.empty());
  sut.enable();
  sut.runAvailable();
  EXPECT_EQ(runs, 0);
}

TEST(CallbackQueue, NullCallbackIsIgnored) {
  CallbackQueue sut(true);

  sut.addCallback(nullptr, 1);

  EXPECT_TRUE(sut.empty());
}

TEST(CallbackQueue, RunsQueuedCallbacksInOrderOnTheCallingThread) {
  CallbackQueue sut(true);
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 5; ++i) {
    sut.addCallback(cbVoid([&order, &threads, i] {
                      order.push_back(i);
                      threads.push_back(std::this_thread::get_id());
                    }),
                    static_cast<uint64_t>(i % 2));
  }

  sut.runAvailable();

  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_TRUE(sut.empty());
}

TEST(CallbackQueue, EmptyQueueWaitsForTheTimeout) {
  CallbackQueue sut(true);
  const auto start = std::chrono::steady_clock::now();

  sut.runAvailable(Duration(0, 200000000));

  // Only a lower bound: the wait must not be skipped.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST(CallbackQueue, WaitingRunnerRunsACallbackAddedMeanwhile) {
  CallbackQueue sut(true);
  std::atomic<bool> ran{false};
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    while (!ran.load()) sut.runAvailable(Duration(5, 0));
    returned = true;
  });

  sut.addCallback(cbVoid([&] { ran = true; }), 3);

  EXPECT_TRUE(testsupport::waitFor([&] { return returned.load(); }, std::chrono::seconds(10)));
  runner.join();
}

TEST(CallbackQueue, DisableWakesAWaitingRunner) {
  CallbackQueue sut(true);
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    sut.runAvailable(Duration(60, 0));
    returned = true;
  });

  sut.disable();

  EXPECT_TRUE(testsupport::waitFor([&] { return returned.load(); }, std::chrono::seconds(10)));
  runner.join();
  EXPECT_FALSE(sut.isEnabled());
}

TEST(CallbackQueue, ClearDropsQueuedCallbacks) {
  CallbackQueue sut(true);
  int runs = 0;
  sut.addCallback(cbVoid([&] { ++runs; }), 1);

  sut.clear();
  sut.runAvailable();

  EXPECT_EQ(runs, 0);
}

TEST(CallbackQueue, TryAgainRunsOnTheNextPassNotTheCurrentOne) {
  CallbackQueue sut(true);
  int runs = 0;
  sut.addCallback(cb([&] { return ++runs < 3 ? CallbackInterface::TryAgain : 0; }), 9);

  sut.runAvailable();
  EXPECT_EQ(runs, 1);
  sut.runAvailable();
  EXPECT_EQ(runs, 2);
  sut.runAvailable();
  EXPECT_EQ(runs, 3);
  sut.runAvailable();

  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(sut.empty());
}

TEST(CallbackQueue, RemoveByIdDropsOnlyThatId) {
  CallbackQueue sut(true);
  std::vector<uint64_t> ran;
  for (uint64_t id : {1, 2, 1, 3}) sut.addCallback(cbVoid([&ran, id] { ran.push_back(id); }), id);

  sut.removeById(1);
  sut.runAvailable();

  EXPECT_EQ(ran, (std::vector<uint64_t>{2, 3}));
}

TEST(CallbackQueue, RemoveOfUnknownIdChangesNothing) {
  CallbackQueue sut(true);
  int runs = 0;
  sut.addCallback(cbVoid([&] { ++runs; }), 1);

  sut.removeById(42);
  sut.runAvailable();

  EXPECT_EQ(runs, 1);
}

TEST(CallbackQueue, RemoveFromInsideOwnCallbackReturnsAndSkipsTakenEntries) {
  CallbackQueue sut(true);
  int later_runs = 0;
  int other_runs = 0;
  bool removed = false;
  // The first callback removes its own id while two more of that id have
  // already been taken into this thread's pass.
  sut.addCallback(cbVoid([&] {
                    sut.removeById(7);
                    removed = true;
                  }),
                  7);
  sut.addCallback(cbVoid([&] { ++later_runs; }), 7);
  sut.addCallback(cbVoid([&] { ++other_runs; }), 8);
  sut.addCallback(cbVoid([&] { ++later_runs; }), 7);

  sut.runAvailable();

  EXPECT_TRUE(removed);
  EXPECT_EQ(later_runs, 0);
  EXPECT_EQ(other_runs, 1);
}

TEST(CallbackQueue, SelfRemovingTryAgainCallbackIsNotRequeued) {
  CallbackQueue sut(true);
  int runs = 0;
  sut.addCallback(cb([&] {
                    ++runs;
                    sut.removeById(5);
                    return CallbackInterface::TryAgain;
                  }),
                  5);

  sut.runAvailable();
  sut.runAvailable();

  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(sut.empty());
}

TEST(CallbackQueue, IdCanBeUsedAgainAfterRemoval) {
  CallbackQueue sut(true);
  int runs = 0;
  sut.addCallback(cbVoid([&] { ++runs; }), 4);
  sut.removeById(4);

  sut.addCallback(cbVoid([&] { ++runs; }), 4);
  sut.runAvailable();

  EXPECT_EQ(runs, 1);
}

// Several runner threads keep running callbacks of one id; once removeById
// returns, none of them may be running or start again.
TEST(CallbackQueue, NoCallbackOfARemovedIdRunsAfterRemoveReturns) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    CallbackQueue sut(true);
    std::atomic<int> running{0};
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    auto body = [&] {
      running.fetch_add(1);
      started.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      running.fetch_sub(1);
      return CallbackInterface::TryAgain;
    };
    for (int i = 0; i < 8; ++i) sut.addCallback(cb(body), 7);
    std::vector<std::thread> runners;
    for (int t = 0; t < 3; ++t) {
      runners.emplace_back([&] {
        while (!stop.load()) sut.runAvailable(Duration(0, 10000000));
      });
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return started.load() > 20; }));

    sut.removeById(7);

    EXPECT_EQ(running.load(), 0);
    const int after_remove = started.load();
    // Give the runners many more passes; none may start a callback of 7.
    for (int i = 0; i < 50; ++i) sut.addCallback(cbVoid([] {}), 100);
    ASSERT_TRUE(testsupport::waitFor([&] { return sut.empty(); }));
    EXPECT_EQ(started.load(), after_remove);
    stop = true;
    sut.disable();
    for (auto& r : runners) r.join();
  }
}

// Removals of one id that meet while a runner has taken a callback of it
// and not yet begun it (the runner is still inside a callback of another
// id): the first removal is held by the test right after its hold of the id
// lock. A later removal finds the id gone; once it returns, the taken
// callback must not run.
testsupport::Latch* g_first_removal = nullptr;
std::atomic<int> g_removals_seen{0};

void holdFirstRemoval(uint64_t) {
  if (g_removals_seen.fetch_add(1) == 0) g_first_removal->hold();
}

TEST(CallbackQueueRemoval, NoRemovalReturnsBeforeATakenCallbackOfItsIdIsSkipped) {
  constexpr uint64_t kId = 7;
  constexpr uint64_t kOtherId = 8;
  for (int removers : {2, 3}) {
    SCOPED_TRACE(testing::Message() << removers << " removers");
    CallbackQueue sut(true);
    testsupport::Latch runner_held;
    testsupport::Latch first_removal;
    std::atomic<int> returned{0};
    std::atomic<int> ran_after_a_return{0};
    sut.addCallback(cbVoid([&] { runner_held.hold(); }), kOtherId);
    sut.addCallback(cbVoid([&] {
                      if (returned.load() > 0) ++ran_after_a_return;
                    }),
                    kId);
    std::thread runner([&] { sut.runAvailable(); });
    const bool runner_in = runner_held.waitHeld();
    g_first_removal = &first_removal;
    g_removals_seen = 0;
    quor::detail::setQueueRemovalSeam(holdFirstRemoval);

    std::vector<std::thread> threads;
    const auto remove = [&] {
      sut.removeById(kId);
      ++returned;
    };
    threads.emplace_back(remove);
    const bool first_held = first_removal.waitHeld();
    for (int i = 1; i < removers; ++i) threads.emplace_back(remove);
    // Nothing of the id runs: the later removals return while the first is
    // held and the callback is still only taken.
    const bool later_returned = waitFor([&] { return returned.load() == removers - 1; });
    runner_held.open();
    runner.join();
    first_removal.open();
    for (auto& t : threads) t.join();
    quor::detail::setQueueRemovalSeam(nullptr);

    EXPECT_TRUE(runner_in);
    EXPECT_TRUE(first_held);
    EXPECT_TRUE(later_returned);
    EXPECT_EQ(ran_after_a_return.load(), 0) << "the callback ran after a removal of its id returned";
  }
}

// Callbacks dropped unrun are destroyed with no lock of the queue held: a
// callback's destructor is the program's code, and may use the queue,
// directly or through a log sink that gets a line it logs.
CallbackQueue* g_dropping_queue = nullptr;

void sinkThatUsesTheQueue(const quor::LogLine& line) {
  if (std::string(line.text) == "dropped callback destroyed") g_dropping_queue->empty();
}

class UsesTheQueueWhenDestroyed : public CallbackInterface {
 public:
  explicit UsesTheQueueWhenDestroyed(bool through_sink) : through_sink_(through_sink) {}
  ~UsesTheQueueWhenDestroyed() override {
    if (through_sink_) {
      quor::mtrace(2, __FILE__, __LINE__, "~UsesTheQueueWhenDestroyed", false, "dropped callback destroyed");
    } else {
      g_dropping_queue->empty();
    }
  }
  int call() override { return 0; }

 private:
  const bool through_sink_;
};

TEST(CallbackQueueDrop, ADroppedCallbacksDestructorMayUseTheQueue) {
  struct Case {
    const char* label;
    bool clear;  // else removeById
    bool through_sink;
  };
  const Case kCases[] = {
      {"removeById, the destructor uses the queue", false, false},
      {"removeById, the destructor logs to a sink that uses the queue", false, true},
      {"clear, the destructor uses the queue", true, false},
      {"clear, the destructor logs to a sink that uses the queue", true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // A child: a destructor stuck on the queue's lock keeps its thread.
    const auto r = testsupport::runInChild(
        [&c] {
          CallbackQueue sut(true);
          g_dropping_queue = &sut;
          quor::setLogSink(sinkThatUsesTheQueue);
          sut.addCallback(std::make_shared<UsesTheQueueWhenDestroyed>(c.through_sink), 3);
          if (c.clear) {
            sut.clear();
          } else {
            sut.removeById(3);
          }
          quor::setLogSink(nullptr);
          CHILD_CHECK(sut.empty(), 2);
          return 0;
        },
        std::chrono::seconds(10), {{"QUOR_LOG_LEVEL", "2"}});

    EXPECT_TRUE(r.exited && r.exit_code == 0) << testsupport::describe(r);
  }
}

// Producers add callbacks of fresh ids while runners drain: every first
// callback of a new id is run exactly once.
TEST(CallbackQueue, ConcurrentAddsOfNewIdsAreNeverLost) {
  CallbackQueue sut(true);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  std::atomic<int> runs{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> runners;
  for (int t = 0; t < 2; ++t) {
    runners.emplace_back([&] {
      while (!stop.load()) sut.runAvailable(Duration(0, 10000000));
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        sut.addCallback(cbVoid([&] { runs.fetch_add(1); }),
                        static_cast<uint64_t>(p) * 1000000 + static_cast<uint64_t>(i));
      }
    });
  }
  for (auto& p : producers) p.join();

  EXPECT_TRUE(testsupport::waitFor([&] { return runs.load() == kProducers * kPerProducer; }));
  stop = true;
  sut.disable();
  for (auto& r : runners) r.join();
  EXPECT_EQ(runs.load(), kProducers * kPerProducer);
}

TEST(CallbackQueue, ThrowingCallbackDoesNotBlockRemovalOfItsId) {
  CallbackQueue sut(true);
  sut.addCallback(cb([]() -> int { throw std::runtime_error("boom"); }), 6);

  sut.runAvailable();
  sut.removeById(6);  // would hang if the throw had kept the shared hold

  EXPECT_TRUE(sut.empty());
}

TEST(CallbackQueue, DestroyingAQueueWithQueuedCallbacksIsClean) {
  auto sut = std::make_unique<CallbackQueue>(true);
  auto counter = std::make_shared<int>(0);
  sut->addCallback(cbVoid([counter] { ++*counter; }), 1);

  sut.reset();

  EXPECT_EQ(counter.use_count(), 1);
}

// Net allocations of the calling thread while `body` runs.
long liveAllocationsAfter(const std::function<void()>& body) {
  t_live = 0;
  t_counting = true;
  body();
  t_counting = false;
  return t_live;
}

TEST(CallbackQueue, NothingIsKeptForRefusedCallbacksOrFinishedWork) {
  auto callback = cbVoid([] {});
  // Arrange: this thread's first use of a queue sets up what any later use
  // shares.
  {
    CallbackQueue first(true);
    first.addCallback(callback, 1);
    first.runAvailable();
    first.removeById(1);
  }
  CallbackQueue disabled(false);

  const long refused = liveAllocationsAfter([&] {
    for (uint64_t id = 1; id <= 500; ++id) disabled.addCallback(callback, id);
  });
  const long drained = liveAllocationsAfter([&] {
    for (int i = 0; i < 200; ++i) {
      CallbackQueue sut(true);
      sut.addCallback(callback, 2);
      sut.runAvailable();
      sut.removeById(2);
    }
  });

  EXPECT_EQ(refused, 0);
  EXPECT_EQ(drained, 0);
}

// A thread ended from inside a callback (pthread_exit, or the Python
// interpreter ending a thread while it finalises) must unwind through the
// queue, and give up its hold on the callback's id on the way.
TEST(CallbackQueue, ThreadEndedInsideACallbackLeavesItsIdRemovable) {
  auto r = testsupport::runInChild(
      [] {
        CallbackQueue sut(true);
        sut.addCallback(cbVoid([] { pthread_exit(nullptr); }), 5);
        if (!testsupport::runOnThreadThatMayEnd([&] { sut.runAvailable(); })) return 2;
        sut.removeById(5);
        return 0;
      },
      std::chrono::seconds(20));

  ASSERT_TRUE(r.exited) << "signal " << r.signal << " timed out " << r.timed_out << ": " << r.err;
  EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
