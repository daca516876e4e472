#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "kestsdk/callback_slot.h"
#include "kestsdk/data_types.h"

namespace {

TEST(DataTypes, NewValuesAreZeroAndEmpty) {
  const kestsdk::RobotCmd cmd;
  const kestsdk::RobotState state;
  const kestsdk::ImuData imu;
  const kestsdk::SensorJoy joy;
  const kestsdk::DiagnosticValue diag;

  EXPECT_EQ(cmd.stamp, 0u);
  EXPECT_TRUE(cmd.mode.empty() && cmd.q.empty() && cmd.dq.empty() && cmd.tau.empty() &&
              cmd.Kp.empty() && cmd.Kd.empty());
  EXPECT_TRUE(state.tau.empty() && state.q.empty() && state.dq.empty());
  for (float v : imu.acc) EXPECT_EQ(v, 0.0f);
  for (float v : imu.gyro) EXPECT_EQ(v, 0.0f);
  for (float v : imu.quat) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(imu.stamp, 0u);
  EXPECT_TRUE(joy.axes.empty() && joy.buttons.empty());
  EXPECT_EQ(diag.level, 0);
  EXPECT_EQ(diag.code, 0);
  EXPECT_TRUE(diag.name.empty() && diag.message.empty());
}

using Slot = kestsdk::CallbackSlot<kestsdk::RobotStateCallback>;

TEST(CallbackSlot, StartsEmptyAndAnEmptyFunctionEmptiesIt) {
  Slot sut;
  EXPECT_EQ(sut.get(), nullptr);

  sut.set([](const std::shared_ptr<const kestsdk::RobotState>&) {});
  ASSERT_NE(sut.get(), nullptr);

  sut.set(kestsdk::RobotStateCallback());
  EXPECT_EQ(sut.get(), nullptr);
}

TEST(CallbackSlot, ACopyTakesTheCallbackAndStaysIndependent) {
  int calls = 0;
  Slot original;
  original.set([&calls](const std::shared_ptr<const kestsdk::RobotState>&) { ++calls; });

  Slot sut(original);
  original.set(kestsdk::RobotStateCallback());

  ASSERT_NE(sut.get(), nullptr);
  (*sut.get())(std::make_shared<kestsdk::RobotState>());
  EXPECT_EQ(calls, 1);
}

TEST(CallbackSlot, ADeliveryKeepsTheCallbackItStartedWithWhenReplaced) {
  // The replacement happens from inside the running callback: the running
  // one must stay whole (its captures alive) until it returns.
  Slot sut;
  auto witness = std::make_shared<int>(7);
  int seen = 0;
  sut.set([&sut, witness, &seen](const std::shared_ptr<const kestsdk::RobotState>&) {
    sut.set(kestsdk::RobotStateCallback());
    seen = *witness;
  });
  witness.reset();

  auto running = sut.get();
  (*running)(std::make_shared<kestsdk::RobotState>());

  EXPECT_EQ(seen, 7);
  EXPECT_EQ(sut.get(), nullptr);
}

TEST(CallbackSlot, ReplacementRacingWithCallsAlwaysRunsAWholeCallback) {
  Slot sut;
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      auto tag = std::make_shared<std::vector<int>>(64, i);
      sut.set([tag, i, &bad](const std::shared_ptr<const kestsdk::RobotState>&) {
        for (int v : *tag) {
          if (v != i) ++bad;
        }
      });
    }
    stop = true;
  });
  long calls = 0;
  while (!stop) {
    if (auto cb = sut.get()) {
      (*cb)(nullptr);
      ++calls;
    }
  }
  writer.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(calls, 0);
}

}  // namespace
