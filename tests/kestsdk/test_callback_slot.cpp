#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kestsdk/callback_slot.h"
#include "kestsdk/data_types.h"
#include "tests/support/child_process.h"

namespace {

using Slot = kestsdk::CallbackSlot<kestsdk::RobotStateCallback>;
using StatePtr = std::shared_ptr<const kestsdk::RobotState>;

StatePtr freshState() { return std::make_shared<kestsdk::RobotState>(); }

TEST(CallbackSlot, AnEmptySlotCallsNothingAndBuildsNoValue) {
  Slot sut;
  bool built = false;

  const bool called = sut.deliver([&] {
    built = true;
    return freshState();
  });

  EXPECT_FALSE(called);
  EXPECT_FALSE(built);
  EXPECT_TRUE(sut.empty());
}

TEST(CallbackSlot, AnEmptyFunctionEmptiesTheSlot) {
  Slot sut;
  sut.set([](const StatePtr&) {});
  ASSERT_FALSE(sut.empty());

  sut.set(nullptr);

  EXPECT_TRUE(sut.empty());
  EXPECT_FALSE(sut.deliver(freshState));
}

TEST(CallbackSlot, ACopyTakesTheCallbackAndStaysIndependent) {
  int calls = 0;
  Slot original;
  original.set([&calls](const StatePtr&) { ++calls; });

  Slot sut(original);
  original.set(nullptr);

  EXPECT_TRUE(sut.deliver(freshState));
  EXPECT_EQ(calls, 1);
}

TEST(CallbackSlot, ACallbackMayReplaceItselfAndFinishesWithItsOwnCaptures) {
  Slot sut;
  auto witness = std::make_shared<int>(7);
  int seen = 0;
  sut.set([&sut, witness, &seen](const StatePtr&) {
    sut.set(nullptr);  // must not wait for this very call
    seen = *witness;
  });
  witness.reset();

  sut.deliver(freshState);

  EXPECT_EQ(seen, 7);
  EXPECT_TRUE(sut.empty());
}

// Once set() returns, the replaced callback runs nowhere: what it captured
// may be destroyed right after.
TEST(CallbackSlot, ReplacingWaitsForARunningCallOfTheOldCallback) {
  Slot sut;
  std::atomic<bool> entered{false}, release{false}, finished{false}, replaced{false};
  sut.set([&](const StatePtr&) {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  });
  std::thread caller([&] { sut.deliver(freshState); });
  ASSERT_TRUE(testsupport::waitFor([&] { return entered.load(); }));

  std::thread replacer([&] {
    sut.set(nullptr);
    replaced = true;
  });
  // The replacement must still be waiting while the old call runs.
  for (int i = 0; i < 50 && !replaced; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool replaced_early = replaced.load();
  release = true;
  caller.join();
  replacer.join();

  EXPECT_FALSE(replaced_early);
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(replaced.load());
}

TEST(CallbackSlot, ReplacementRacingWithCallsAlwaysRunsAWholeCallback) {
  Slot sut;
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0}, calls{0};
  std::thread caller([&] {
    while (!stop) {
      if (sut.deliver([] { return StatePtr(); })) ++calls;
    }
  });
  for (int i = 0; i < 20000; ++i) {
    auto tag = std::make_shared<std::vector<int>>(64, i);
    sut.set([tag, i, &bad](const StatePtr&) {
      for (int v : *tag) {
        if (v != i) ++bad;
      }
    });
  }
  const bool any = testsupport::waitFor([&] { return calls.load() > 0; });
  stop = true;
  caller.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(any);
}

}  // namespace
