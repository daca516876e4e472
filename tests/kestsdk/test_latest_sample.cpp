#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kestsdk/latest_sample.h"
#include "quor/msgs/controller_msgs/joint_state.h"
#include "tests/support/child_process.h"

namespace {

using quor::controller_msgs::JointState;

JointState stateNumbered(uint32_t n, unsigned motors) {
  JointState msg;
  msg.header.stamp = quor::Time(n, 0);
  msg.header.seq = n;
  msg.na = motors;
  msg.q.assign(motors, static_cast<float>(n));
  msg.v.assign(motors, static_cast<float>(n));
  msg.vd.assign(motors, static_cast<float>(n));
  msg.tau.assign(motors, static_cast<float>(n));
  return msg;
}

// True when every element of the state carries the same number as its
// header: nothing of another message got mixed in.
bool isWhole(const JointState& msg) {
  const float n = static_cast<float>(msg.header.seq);
  if (msg.header.stamp.sec != msg.header.seq) return false;
  for (const auto* v : {&msg.q, &msg.v, &msg.vd, &msg.tau}) {
    for (float x : *v) {
      if (x != n) return false;
    }
  }
  return true;
}

TEST(LatestSample, NothingToTakeUntilSomethingIsPut) {
  kestsdk::LatestSample<JointState> sut(stateNumbered(0, 6));
  JointState out;

  EXPECT_FALSE(sut.take(&out));
}

TEST(LatestSample, KeepsOnlyTheNewestAndHandsItOutOnce) {
  kestsdk::LatestSample<JointState> sut(stateNumbered(0, 6));
  JointState out;

  sut.put(stateNumbered(1, 6));
  sut.put(stateNumbered(2, 6));
  ASSERT_TRUE(sut.take(&out));

  EXPECT_EQ(out.header.seq, 2u);
  EXPECT_FALSE(sut.take(&out));
}

TEST(WorkerWake, ANotifyBeforeTheWaitIsNotLost) {
  kestsdk::WorkerWake sut;
  std::atomic<bool> returned{false};

  sut.notify();
  std::thread waiter([&] {
    sut.wait();
    returned = true;
  });

  EXPECT_TRUE(testsupport::waitFor([&] { return returned.load(); }, std::chrono::seconds(10)));
  waiter.join();
}

// An idle worker sleeps: without a notify the wait does not return on its
// own, however long it is given; a notify then ends it. Each notify ends one
// wait only.
TEST(WorkerWake, AWaitReturnsOnlyAfterANotify) {
  kestsdk::WorkerWake sut;
  std::atomic<int> returned{0};

  std::thread waiter([&] {
    for (int i = 0; i < 2; ++i) {
      sut.wait();
      ++returned;
    }
  });
  const bool woke_alone =
      testsupport::waitFor([&] { return returned.load() != 0; }, std::chrono::milliseconds(300));
  sut.notify();
  const bool woke_once = testsupport::waitFor([&] { return returned.load() == 1; });
  const bool woke_twice =
      testsupport::waitFor([&] { return returned.load() == 2; }, std::chrono::milliseconds(300));
  sut.notify();
  waiter.join();

  EXPECT_FALSE(woke_alone);
  EXPECT_TRUE(woke_once);
  EXPECT_FALSE(woke_twice);
  EXPECT_EQ(returned.load(), 2);
}

// States at about 2 kHz into a worker whose callback takes 5 ms: every
// state it sees is whole and newer than the one before, and the last one
// put is the last one seen.
TEST(LatestSample, CoalescesAFastStreamForASlowConsumer) {
  constexpr unsigned kMotors = 16;
  constexpr uint32_t kCount = 1000;
  kestsdk::LatestSample<JointState> sut(stateNumbered(0, kMotors));
  kestsdk::WorkerWake wake;
  std::atomic<uint32_t> last_seen{0};
  std::atomic<long> torn{0}, out_of_order{0}, seen{0};

  std::thread worker([&] {
    JointState msg;
    // The last state put is followed by a notify: the worker sees it.
    while (last_seen.load() != kCount) {
      wake.wait();
      if (!sut.take(&msg)) continue;
      if (!isWhole(msg)) ++torn;
      if (msg.header.seq <= last_seen.load()) ++out_of_order;
      last_seen = msg.header.seq;
      ++seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (uint32_t i = 1; i <= kCount; ++i) {
    sut.put(stateNumbered(i, kMotors));
    wake.notify();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ASSERT_TRUE(
      testsupport::waitFor([&] { return last_seen.load() == kCount; }, std::chrono::seconds(20)));
  worker.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_GT(seen.load(), 0);
  EXPECT_LT(seen.load(), static_cast<long>(kCount));
}

}  // namespace
