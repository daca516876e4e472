/*
 * Tests for Rate, which paces a loop at a fixed period: it is built from a frequency or a period,
 * and each sleep() waits for start plus expectedCycle, then moves start on and records how long
 * the cycle took, read through cycleTime(). The tests write start directly to fake a late cycle or
 * a clock that went back, and read start, expectedCycle and cycle back as public fields. sleep()
 * returns true when it really waited for the deadline, and false when the cycle was already late
 * or the period is not positive.
 */
#include "quor/runtime/rate.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using quor::Duration;
using quor::Rate;
using quor::Time;

// The period is 1/hz: 10 Hz gives 0.1 s and 0.5 Hz gives 2 s. 1/0.0 is +inf and saturates to the
// largest Duration. 1/-0.0 is -inf and saturates to the smallest. 1/inf is 0. NaN gives zero.
// 1e-12 Hz would need 1e12 s, so it saturates to the largest Duration.
TEST(RateTest, PeriodFromFrequency) {
  struct Case { double hz; int32_t want_sec, want_nsec; };
  const double kInf = std::numeric_limits<double>::infinity();
  const Case kCases[] = {
      {10.0, 0, 100000000},
      {3.0, 0, 333333333},
      {0.5, 2, 0},
      // Not meaningful rates must still give a defined period.
      {0.0, 2147483647, 999999999},
      {-0.0, -2147483647 - 1, 0},
      {kInf, 0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0},
      {1e-12, 2147483647, 999999999},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.hz);
    const Rate sut(c.hz);
    EXPECT_EQ(sut.expectedCycleTime(), Duration(c.want_sec, c.want_nsec));
    // A new Rate has not measured a cycle yet, so cycleTime() starts at zero.
    EXPECT_TRUE(sut.cycleTime().isZero());
  }
}

TEST(RateTest, PeriodFromDurationIsNormalised) {
  Duration period;
  period.sec = 0;
  // 1.5e9 ns is out of range for the nanosecond field; building the Rate must carry it into 1 s
  // plus 0.5 s.
  period.nsec = 1500000000;
  const Rate sut(period);
  EXPECT_EQ(sut.expectedCycleTime(), Duration(1, 500000000));
}

TEST(RateTest, OnTimeCycleSleepsToTheDeadline) {
  // A period long enough that a loaded machine still reaches sleep() on time.
  Rate sut(Duration(0, 200000000));
  // The deadline is taken before sleep() because sleep() moves start.
  const Time deadline = sut.start + sut.expectedCycle;
  EXPECT_TRUE(sut.sleep());
  EXPECT_GE(Time::monotonic(), deadline);
  // On time, start moves by exactly one period, not to the moment of waking, so small wake-up
  // delays do not build up over cycles.
  EXPECT_EQ(sut.start, deadline);
  EXPECT_LT(sut.cycleTime(), Duration(0, 200000000));
}

TEST(RateTest, LateByLessThanAPeriodKeepsTheSchedule) {
  Rate sut(Duration(1, 0));
  // The cycle began 1.5 periods ago: half a period late.
  const Time began = Time::monotonic() - Duration(1, 500000000);
  // With a 1 s period and start 1.5 s ago, the deadline passed 0.5 s ago. That is less than one
  // period late, so sleep() does not wait and start moves by exactly one period.
  sut.start = began;
  EXPECT_FALSE(sut.sleep());
  EXPECT_EQ(sut.start, began + Duration(1, 0));
  // The measured cycle runs from the old start, so it is at least 1.5 s.
  EXPECT_GE(sut.cycleTime(), Duration(1, 500000000));
}

TEST(RateTest, LateByMoreThanAPeriodRestartsFromNow) {
  Rate sut(Duration(0, 100000000));
  // 250 ms behind with a 100 ms period is more than one period late. start must then jump to the
  // present, between the two clock reads around sleep().
  const Time began = Time::monotonic() - Duration(0, 250000000);
  sut.start = began;
  const Time before = Time::monotonic();
  EXPECT_FALSE(sut.sleep());
  EXPECT_GE(sut.start, before);
  EXPECT_LE(sut.start, Time::monotonic());
}

TEST(RateTest, CounterBehindTheStartSchedulesFromThePresent) {
  Rate sut(Duration(0, 20000000));
  // A start in the future looks like a counter that went back.
  sut.start = Time::monotonic() + Duration(3600, 0);
  const Time before = Time::monotonic();
  // A start an hour ahead must not make sleep() wait an hour. It waits one period from now and
  // moves start close to the present.
  EXPECT_TRUE(sut.sleep());
  EXPECT_GE(Time::monotonic(), before + Duration(0, 20000000));
  EXPECT_LT(sut.start, before + Duration(60, 0));
}

TEST(RateTest, NonPositivePeriodNeverSleeps) {
  // Both a zero period and a negative period are covered.
  for (const Duration& period : {Duration(), Duration(-1, 0)}) {
    SCOPED_TRACE(testing::Message() << period);
    Rate sut(period);
    EXPECT_FALSE(sut.sleep());
  }
}

TEST(RateTest, ResetRestartsTheCycleNow) {
  Rate sut(Duration(1, 0));
  // Time(0, 0) is far in the past; reset() must put the current monotonic time in its place.
  sut.start = Time(0, 0);
  const Time before = Time::monotonic();
  sut.reset();
  EXPECT_GE(sut.start, before);
}

TEST(RateTest, CopyKeepsAllFields) {
  Rate source(Duration(0, 100000000));
  // An odd cycle value, and a target built at another rate, make every field differ before the
  // assignment, so a field the assignment skipped would show.
  source.cycle = Duration(0, 7);
  Rate sut(1.0);
  sut = source;
  EXPECT_EQ(sut.start, source.start);
  EXPECT_EQ(sut.expectedCycle, source.expectedCycle);
  EXPECT_EQ(sut.cycle, source.cycle);
}

}  // namespace
