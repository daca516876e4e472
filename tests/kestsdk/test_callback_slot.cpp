#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "kestsdk/callback_slot.h"
#include "kestsdk/data_types.h"
#include "quor/runtime/timer.h"
#include "tests/support/child_process.h"
#include "tests/support/drained_queue.h"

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

// A slot made where a destroyed one stood (its memory reused) by a call of
// the destroyed slot's callback, which then waits for another thread to
// destroy the new slot: that destruction must not take the old slot's call,
// still running, for a call of its own.
TEST(CallbackSlot, ASlotMadeWhereADestroyedOneStoodWaitsForNoneOfItsCalls) {
  struct Case {
    const char* name;
    int sets;  // how often the new slot's callback is set before it goes
  };
  const Case kCases[] = {{"set once", 1}, {"set three times", 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    alignas(Slot) unsigned char storage[sizeof(Slot)];
    Slot* old_slot = new (storage) Slot();
    std::thread destroyer;
    std::atomic<bool> destroyed{false};
    bool in_time = false;
    old_slot->set([&](const StatePtr&) {
      old_slot->~Slot();  // from its own callback: waits for nothing
      Slot* sut = new (storage) Slot();
      for (int i = 0; i < c.sets; ++i) sut->set([](const StatePtr&) {});
      destroyer = std::thread([sut, &destroyed] {
        sut->~Slot();
        destroyed = true;
      });
      in_time = testsupport::waitFor([&] { return destroyed.load(); }, std::chrono::seconds(10));
    });

    std::thread caller([&] { old_slot->deliver(freshState); });
    caller.join();
    destroyer.join();  // once the call has left, nothing can hold it

    EXPECT_TRUE(in_time);
  }
}

// A callback that replaces another slot's callback while that callback,
// running at the same moment, replaces this one's (or removes a timer whose
// callback replaces this one's): each waits for the other's running call.
// Both finish; neither waits for good.
TEST(CallbackSlot, CallbacksReplacingEachOthersSlotBothFinish) {
  struct Case {
    const char* name;
    bool other_is_timer;
  };
  const Case kCases[] = {{"slot and slot", false}, {"slot and timer", true}};
  constexpr int kRounds = 20;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = testsupport::runInChild(
        [c] {
          testsupport::DrainedQueue drained;
          for (int round = 0; round < kRounds; ++round) {
            Slot mine;
            Slot other;
            std::unique_ptr<quor::tf::Timer> timer;
            std::atomic<int> entered{0};
            std::atomic<int> finished{0};
            std::atomic<bool> armed{false};
            std::atomic<bool> acted{false};
            auto meet = [&entered] {
              ++entered;
              testsupport::waitFor([&entered] { return entered.load() >= 2; }, std::chrono::seconds(5));
            };
            // The other party: replaces mine's callback.
            auto other_acts = [&] {
              if (!armed || acted.exchange(true)) return;
              meet();
              mine.set(nullptr);
              ++finished;
            };
            if (c.other_is_timer) {
              quor::tf::TimerOptions options(
                  quor::Duration(0, 1000000), [&](const quor::tf::TimerEvent&) { other_acts(); }, drained.queue());
              timer = std::make_unique<quor::tf::Timer>(quor::tf::createTimer(options));
            } else {
              other.set([&](const StatePtr&) { other_acts(); });
            }
            mine.set([&](const StatePtr&) {
              meet();
              if (c.other_is_timer) {
                timer.reset();
              } else {
                other.set(nullptr);
              }
              ++finished;
            });
            armed = true;
            std::thread first([&] { mine.deliver(freshState); });
            std::thread second([&] {
              if (!c.other_is_timer) other.deliver(freshState);
            });
            if (!testsupport::waitFor([&] { return finished.load() == 2; }, std::chrono::seconds(20))) {
              std::_Exit(13);  // stuck for good: nothing can be joined
            }
            first.join();
            second.join();
          }
          return 0;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(result.exited) << result.out << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  }
}

}  // namespace
