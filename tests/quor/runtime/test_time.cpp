/*
 * Tests for quor's Time, a point held as unsigned 32-bit seconds plus nanoseconds, and Duration, a
 * signed span with 32-bit seconds. They cover the helpers that normalise second and nanosecond
 * pairs, conversion from doubles and nanoseconds, arithmetic that wraps, comparison and the sleep
 * calls. The clock type and the simulated time are process-wide, so tests that change them hold a
 * ClockTypeGuard. Simulated-clock tests also install FakeNodeUp as the node-up probe through
 * SimClockScope. A simulated sleep asks that probe each time it polls, so tests run the sleeper on
 * a BackgroundSleep thread and move the clock with Time::setTime only after waitForPolls shows the
 * sleeper has polled.
 */
#include "quor/runtime/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"

namespace {

using quor::Duration;
using quor::Time;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Restores the process clock after a test that changes it.
class ClockTypeGuard {
 public:
  // Saves the clock type in force when the guard is made.
  ClockTypeGuard() : saved_(Time::getType()) {}
  ~ClockTypeGuard() {
    Time::setType(saved_);
    // Also clears the simulated time, so a time one test set does not leak into the next.
    Time::setTime(Time());
  }

 private:
  quor::TimeType saved_;
};

// The "node is up" answer the test controls, installed as the runtime's
// probe. Counting its calls tells a test how far a simulated sleep has
// polled.
struct FakeNodeUp {
  static bool probe() {
    // Counted on every call, so tests can see how far a sleeper has polled.
    ++calls;
    return up.load();
  }
  // Waits until the probe has been asked `n` more times: the sleeper then
  // has run at least one whole poll after the caller's last clock change.
  bool waitForPolls(int n) {
    // The target counts from now, so polls made before the call do not count; the wait is bounded.
    const int target = calls.load() + n;
    return testsupport::waitFor([&] { return calls.load() >= target; });
  }
  // Static because the probe is a plain function with no object, so all instances share these
  // values.
  static std::atomic<bool> up;
  static std::atomic<int> calls;
};
std::atomic<bool> FakeNodeUp::up{true};
std::atomic<int> FakeNodeUp::calls{0};

// Installs FakeNodeUp, answering "up", as the probe for the scope.
class FakeNodeScope {
 public:
  FakeNodeScope() {
    FakeNodeUp::up = true;
    // Sets "up" before installing the probe, so the first poll never sees a down left over from an
    // earlier test.
    quor::setNodeUpProbe(&FakeNodeUp::probe);
  }
  // nullptr removes the probe again.
  ~FakeNodeScope() { quor::setNodeUpProbe(nullptr); }
  FakeNodeUp node;
};

// The simulated clock, set to `start`, with a node that is up,
// for the scope; the clock type is restored after it.
class SimClockScope {
 public:
  // guard_ is built before this body runs, so it saves the clock type in force before the scope.
  // On exit, members go in reverse: the probe is removed first, then the clock type is restored.
  explicit SimClockScope(Time start) {
    Time::setType(quor::SIM_TIME);
    Time::setTime(start);
  }
  FakeNodeUp& node() { return scope_.node; }

 private:
  ClockTypeGuard guard_;
  FakeNodeScope scope_;
};

// Runs a blocking sleep on its own thread.
class BackgroundSleep {
 public:
  explicit BackgroundSleep(std::function<bool()> sleep)
      : thread_([this, sleep] {
          result_ = sleep();
          done_ = true;
        }) {}
  ~BackgroundSleep() {
    // Joins even when ends() gave up, so the thread never outlives the atomics it writes; a sleep
    // that never ends blocks here.
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  // Waits, bounded, for the sleep to end; false when it did not.
  bool ends() {
    // On timeout it returns false without joining; the destructor then joins.
    if (!testsupport::waitFor([&] { return done(); })) return false;
    thread_.join();
    return true;
  }
  // What the sleep returned; meaningful once ends() said true.
  bool result() const { return result_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> result_{false};
  std::thread thread_;
};

TEST(NormalizeTest, Unsigned32CarriesAndWraps) {
  struct Case { uint32_t sec, nsec, want_sec, want_nsec; };
  // Nanoseconds carry into seconds in 32-bit unsigned arithmetic: 4294967295 s plus a carried
  // second wraps to 0. 4294967295 ns gives 4 s and 294967295 ns.
  const Case kCases[] = {
      {0, 1500000000u, 1, 500000000},
      {5, 999999999u, 5, 999999999},
      {4294967295u, 1000000000u, 0, 0},
      {0, 4294967295u, 4, 294967295},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.sec << "," << c.nsec);
    uint32_t sec = c.sec, nsec = c.nsec;
    quor::normalizeSecNSec(sec, nsec);
    EXPECT_EQ(sec, c.want_sec);
    EXPECT_EQ(nsec, c.want_nsec);
  }
}

// The 64-bit form keeps the 32-bit second range: 4294967295 s with 999999999 ns fits, but a carry
// or a larger second count throws.
TEST(NormalizeTest, Unsigned64ThrowsPastThirtyTwoBitSeconds) {
  uint64_t sec = 4294967295ull, nsec = 999999999ull;
  quor::normalizeSecNSec(sec, nsec);
  EXPECT_EQ(sec, 4294967295ull);

  struct Case { uint64_t sec, nsec; };
  const Case kBad[] = {
      {4294967295ull, 1000000000ull},
      {4294967296ull, 0},
      {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(testing::Message() << c.sec << "," << c.nsec);
    uint64_t s = c.sec, n = c.nsec;
    try {
      quor::normalizeSecNSec(s, n);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Time is out of dual 32-bit range");
    }
  }
}

TEST(NormalizeTest, SignedMovesWholeSecondsAndWraps) {
  struct Case { int32_t sec, nsec, want_sec, want_nsec; };
  // Negative nanoseconds borrow whole seconds: {0, -1500000000} gives -2 s plus 500000000 ns. At
  // the int32 ends the seconds wrap, and -2147483648 ns becomes -3 s plus 852516352 ns.
  const Case kCases[] = {
      {0, 1500000000, 1, 500000000},
      {0, 1000000000, 1, 0},
      {1, -1, 0, 999999999},
      {0, -1000000000, -1, 0},
      {0, -1500000000, -2, 500000000},
      {2147483647, 1000000000, -2147483647 - 1, 0},
      {-2147483647 - 1, -1, 2147483647, 999999999},
      {0, -2147483647 - 1, -3, 852516352},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.sec << "," << c.nsec);
    int32_t sec = c.sec, nsec = c.nsec;
    quor::normalizeSecNSecSigned(sec, nsec);
    EXPECT_EQ(sec, c.want_sec);
    EXPECT_EQ(nsec, c.want_nsec);
    // The Duration constructor must give the same result as the helper for every case.
    const Duration sut(c.sec, c.nsec);
    EXPECT_EQ(sut.sec, c.want_sec);
    EXPECT_EQ(sut.nsec, c.want_nsec);
  }
}

TEST(NormalizeTest, Signed64ToUnsignedRange) {
  struct Case { int64_t sec, nsec, want_sec, want_nsec; };
  // The result must land in the unsigned 32-bit range: {-5, 7000000000} carries 7 s to give 2 s. A
  // negative result, or seconds beyond 32 bits, throws.
  const Case kCases[] = {
      {1, -1, 0, 999999999},
      {0, 2500000000ll, 2, 500000000},
      {4294967295ll, 999999999, 4294967295ll, 999999999},
      {-5, 7000000000ll, 2, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.sec << "," << c.nsec);
    int64_t sec = c.sec, nsec = c.nsec;
    quor::normalizeSecNSecUnsigned(sec, nsec);
    EXPECT_EQ(sec, c.want_sec);
    EXPECT_EQ(nsec, c.want_nsec);
  }

  struct Bad { int64_t sec, nsec; };
  const Bad kBad[] = {
      {0, -1},
      {-1, 0},
      {4294967296ll, 0},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(testing::Message() << c.sec << "," << c.nsec);
    int64_t s = c.sec, n = c.nsec;
    EXPECT_THROW(quor::normalizeSecNSecUnsigned(s, n), std::runtime_error);
  }
}

TEST(TimeTest, ConstructionFromFields) {
  // 3 s plus 2.5 s of nanoseconds normalises to 5 s and 500000000 ns.
  const Time sut(3, 2500000000u);
  EXPECT_EQ(sut.sec, 5u);
  EXPECT_EQ(sut.nsec, 500000000u);
  EXPECT_TRUE(Time().isZero());
  EXPECT_EQ(quor::TIME_MAX, Time(4294967295u, 999999999u));
  // TIME_MIN is the smallest non-zero time, one nanosecond.
  EXPECT_EQ(quor::TIME_MIN, Time(0, 1));
}

TEST(TimeTest, FromDoubleRoundsFractionAndSaturates) {
  struct Case { double s; uint32_t want_sec, want_nsec; };
  // Negative values, -inf and NaN give zero. 2^32 s, 1e300 and +inf saturate to TIME_MAX. fromSec
  // must agree with the constructor in every case.
  const Case kCases[] = {
      {1.25, 1, 250000000},
      {1.9999999999, 1, 1000000000},  // rounded, not normalised
      {0.0, 0, 0},
      {-0.5, 0, 0},
      {-kInf, 0, 0},
      {kNaN, 0, 0},
      {4294967296.0, 4294967295u, 999999999},
      {1e300, 4294967295u, 999999999},
      {kInf, 4294967295u, 999999999},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.s);
    const Time sut(c.s);
    EXPECT_EQ(sut.sec, c.want_sec);
    EXPECT_EQ(sut.nsec, c.want_nsec);
    EXPECT_EQ(Time::fromSec(c.s), sut);
  }
}

TEST(TimeTest, FromNSec) {
  struct Case { int64_t ns; uint32_t want_sec, want_nsec; };
  // Negative nanosecond counts, down to the int64 minimum, give zero.
  const Case kCases[] = {
      {0, 0, 0},
      {1500000000ll, 1, 500000000},
      {999999999ll, 0, 999999999},
      {-1, 0, 0},
      {std::numeric_limits<int64_t>::min(), 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.ns);
    const Time sut = Time::fromNSec(c.ns);
    EXPECT_EQ(sut.sec, c.want_sec);
    EXPECT_EQ(sut.nsec, c.want_nsec);
  }
}

TEST(TimeTest, Conversions) {
  const Time sut(2, 500000000u);
  EXPECT_DOUBLE_EQ(sut.toSec(), 2.5);
  EXPECT_DOUBLE_EQ(sut.toMSec(), 2500.0);
  EXPECT_EQ(sut.toNsec(), 2500000000ull);
  // TIME_MAX in nanoseconds, 4294967295 * 1e9 + 999999999, still fits in a uint64.
  EXPECT_EQ(quor::TIME_MAX.toNsec(), 4294967295999999999ull);
}

TEST(TimeTest, ArithmeticWrapsWithoutError) {
  EXPECT_EQ(Time(10, 0) - Duration(0, 1), Time(9, 999999999));
  Time t(10, 0);
  t -= Duration(0, 1);
  EXPECT_EQ(t, Time(9, 999999999));

  // Seconds wrap modulo 2^32: TIME_MAX plus 1 ns is zero, and 0 minus 1 s is 4294967295 s.
  EXPECT_EQ(quor::TIME_MAX + Duration(0, 1), Time(0, 0));
  Time u(1, 900000000);
  u += Duration(0, 200000000);
  EXPECT_EQ(u, Time(2, 100000000));
  // Duration(-0.5) is -1 s plus 500000000 ns, so the sum is 4.5 s.
  EXPECT_EQ(Time(5, 0) + Duration(-0.5), Time(4, 500000000));
  EXPECT_EQ(Time(0, 0) - Duration(1, 0), Time(4294967295u, 0));
  // The most negative span must not overflow when negated.
  EXPECT_EQ(Time(0, 0) - quor::DURATION_MIN, Time(2147483648u, 0));
}

TEST(TimeTest, DifferenceIsNormalisedDuration) {
  struct Case { Time a, b; int32_t want_sec, want_nsec; };
  // 9.5 - 10 = -0.5 s, held as -1 s plus 500000000 ns. 4294967295 s minus 0 is taken in 32-bit
  // arithmetic and reads as -1 s.
  const Case kCases[] = {
      {Time(10, 0), Time(9, 500000000), 0, 500000000},
      {Time(9, 500000000), Time(10, 0), -1, 500000000},
      {Time(4294967295u, 0), Time(0, 0), -1, 0},  // 32-bit wrap
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.a.sec << "." << c.a.nsec << " - " << c.b.sec << "." << c.b.nsec);
    const Duration sut = c.a - c.b;
    EXPECT_EQ(sut.sec, c.want_sec);
    EXPECT_EQ(sut.nsec, c.want_nsec);
  }
}

TEST(TimeTest, ComparisonIsUnsigned) {
  // Unlike the difference, the comparison treats seconds as unsigned, so 4294967295 s is later
  // than 0.
  EXPECT_GT(Time(4294967295u, 0), Time(0, 0));
  EXPECT_LT(Time(1, 5), Time(1, 6));
  EXPECT_LE(Time(1, 5), Time(1, 5));
  EXPECT_GE(Time(2, 0), Time(1, 999999999));
  EXPECT_NE(Time(1, 0), Time(0, 1));
  EXPECT_FALSE(Time(1, 0) < Time(1, 0));
}

TEST(TimeTest, ClockTypeSelectsTheClock) {
  ClockTypeGuard guard;
  Time::setType(quor::SIM_TIME);
  Time::setTime(Time(42, 7));
  EXPECT_EQ(Time::getType(), quor::SIM_TIME);
  // Under SIM_TIME, now() returns exactly the time last set.
  EXPECT_EQ(Time::now(), Time(42, 7));

  Time::setType(quor::WALL_TIME);
  const Time wall = Time::now();
  EXPECT_GT(wall.sec, 1600000000u);  // after 2020, a plausible wall clock

  Time::setType(quor::MONOTONIC_TIME);
  const Time a = Time::now();
  const Time b = Time::monotonic();
  // now() is read first under MONOTONIC_TIME, so it cannot exceed a later monotonic() read.
  EXPECT_LE(a, b);
  EXPECT_LT(a.nsec, 1000000000u);
}

TEST(TimeTest, StringWallTimeForm) {
  // Wall time is printed as YYYY-MM-DD-HH:MM:SS, with .mmm added when asked for.
  const std::regex plain("^[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{2}:[0-9]{2}:[0-9]{2}$");
  const std::regex with_ms("^[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}$");
  EXPECT_TRUE(std::regex_match(Time::getStringWallTime(false), plain));
  EXPECT_TRUE(std::regex_match(Time::getStringWallTime(true), with_ms));
}

TEST(DurationTest, FromDoubleTruncatesAndSaturates) {
  struct Case { double s; int32_t want_sec, want_nsec; };
  // Seconds are floored so nanoseconds stay non-negative: -0.5 gives -1 s plus 500000000 ns.
  // 0.9999999999 gives 999999999 ns, not a carry. Infinities and out-of-range values saturate to
  // the ends, and NaN gives zero.
  const Case kCases[] = {
      {-0.5, -1, 500000000},
      {0.9999999999, 0, 999999999},
      {1.5, 1, 500000000},
      {-1.5, -2, 500000000},
      {0.0, 0, 0},
      {kNaN, 0, 0},
      {kInf, 2147483647, 999999999},
      {-kInf, -2147483647 - 1, 0},
      {3e9, 2147483647, 999999999},
      {-3e9, -2147483647 - 1, 0},
      {-2147483648.0, -2147483647 - 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.s);
    const Duration sut(c.s);
    EXPECT_EQ(sut.sec, c.want_sec);
    EXPECT_EQ(sut.nsec, c.want_nsec);
    EXPECT_EQ(Duration::fromSec(c.s), sut);
  }
}

TEST(DurationTest, FromNSec) {
  struct Case { int64_t ns; int32_t want_sec, want_nsec; };
  // Floors like the double form: -1 ns gives -1 s plus 999999999 ns.
  const Case kCases[] = {
      {1500000000ll, 1, 500000000},
      {-1, -1, 999999999},
      {-1500000000ll, -2, 500000000},
      {0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.ns);
    const Duration sut = Duration::fromNSec(c.ns);
    EXPECT_EQ(sut.sec, c.want_sec);
    EXPECT_EQ(sut.nsec, c.want_nsec);
  }
}

TEST(DurationTest, Conversions) {
  const Duration sut(-1.5);
  EXPECT_DOUBLE_EQ(sut.toSec(), -1.5);
  EXPECT_DOUBLE_EQ(sut.toMSec(), -1500.0);
  EXPECT_EQ(static_cast<int64_t>(sut.toNsec()), -1500000000ll);
}

TEST(DurationTest, ArithmeticNormalises) {
  EXPECT_EQ(Duration(0, 600000000) + Duration(0, 600000000), Duration(1, 200000000));
  EXPECT_EQ(Duration(1, 0) - Duration(0, 1), Duration(0, 999999999));
  Duration d(0, 1);
  d += Duration(0, 999999999);
  EXPECT_EQ(d, Duration(1, 0));
  d -= Duration(2, 0);
  EXPECT_EQ(d, Duration(-1, 0));
  // -0.5 s normalises to -1 s plus 500000000 ns.
  EXPECT_EQ(-Duration(0, 500000000), Duration(-1, 500000000));
  // Wraps instead of overflowing.
  EXPECT_EQ(quor::DURATION_MAX + Duration(0, 1), quor::DURATION_MIN);
  // Negating the most negative span wraps back to itself.
  EXPECT_EQ(-quor::DURATION_MIN, quor::DURATION_MIN);
}

TEST(DurationTest, MultiplyByDouble) {
  struct Case { Duration d; double k; int32_t want_sec, want_nsec; };
  // 0.1 s times 3 gives exactly 300000000 ns. NaN gives zero, and infinite or too-large products
  // saturate to DURATION_MAX or DURATION_MIN by sign. The in-place form must agree.
  const Case kCases[] = {
      {Duration(0.1), 3, 0, 300000000},
      {Duration(1, 0), -0.5, -1, 500000000},
      {Duration(1, 0), kNaN, 0, 0},
      {Duration(1, 0), kInf, 2147483647, 999999999},
      {Duration(-1, 0), kInf, -2147483647 - 1, 0},
      {quor::DURATION_MAX, 4.0, 2147483647, 999999999},
      {quor::DURATION_MIN, 4.0, -2147483647 - 1, 0},
      {Duration(), kInf, 0, 0},  // 0 x inf is NaN
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.d << " x " << c.k);
    const Duration sut = c.d * c.k;
    EXPECT_EQ(sut.sec, c.want_sec);
    EXPECT_EQ(sut.nsec, c.want_nsec);
    Duration in_place = c.d;
    in_place *= c.k;
    EXPECT_EQ(in_place, sut);
  }
}

TEST(DurationTest, ComparisonIsSigned) {
  EXPECT_LT(Duration(-1, 0), Duration(0, 0));
  EXPECT_GT(Duration(0, 1), Duration(0, 0));
  EXPECT_LE(Duration(-1, 500000000), Duration(-1, 500000000));
  EXPECT_GE(Duration(1, 0), Duration(0, 999999999));
  EXPECT_TRUE(Duration().isZero());
  EXPECT_FALSE(Duration(0, 1).isZero());
}

TEST(DurationTest, StreamForm) {
  std::ostringstream os;
  os << Duration(-1.5);
  // The stream shows the normalised fields, not the signed seconds value.
  EXPECT_EQ(os.str(), "(sec: -2, nsec: 500000000)");
}

TEST(DurationTest, WallSleepOfNoTimeReturnsAtOnce) {
  // Zero, negative and the most negative span must all return true without waiting.
  const Duration kCases[] = {Duration(), Duration(-1, 0), quor::DURATION_MIN};
  for (const auto& sut : kCases) {
    SCOPED_TRACE(testing::Message() << sut);
    const Time before = Time::monotonic();
    EXPECT_TRUE(sut.wallSleep());
    // Generous bound: only catches a sleep that did not return at once.
    EXPECT_LT((Time::monotonic() - before).toSec(), 5.0);
  }
}

TEST(DurationTest, WallSleepWaitsAtLeastTheSpan) {
  const Duration sut(0, 20000000);
  const Time before = Time::monotonic();
  EXPECT_TRUE(sut.wallSleep());
  // The elapsed time is measured on the monotonic clock, which wallSleep cannot move.
  EXPECT_GE(Time::monotonic() - before, sut);
}

TEST(DurationTest, SleepOnSteadyClocksWaitsAtLeastTheSpan) {
  ClockTypeGuard guard;
  for (const quor::TimeType type : {quor::MONOTONIC_TIME, quor::WALL_TIME}) {
    SCOPED_TRACE(type);
    Time::setType(type);
    const Duration sut(0, 10000000);
    const Time before = Time::monotonic();
    EXPECT_TRUE(sut.sleep());
    EXPECT_GE(Time::monotonic() - before, sut);
    // A negative span on a real clock still returns true.
    EXPECT_TRUE(Duration(-1, 0).sleep());
  }
}

TEST(DurationTest, SimSleepOfNoTimeReturnsAtOnceEvenBeforeTheClockStarts) {
  // The simulated clock at zero counts as not started, yet spans of no time must not wait for it.
  SimClockScope sim{Time()};
  for (const Duration& sut : {Duration(), Duration(-1, 0)}) {
    SCOPED_TRACE(testing::Message() << sut);
    EXPECT_TRUE(sut.sleep());
  }
}

TEST(DurationTest, SimSleepReturnsAtOnceWhenTheNodeIsDown) {
  SimClockScope sim{Time()};
  sim.node().up = false;
  // With the node down, a simulated sleep returns true at once even though the clock never moves.
  EXPECT_TRUE(Duration(1.0).sleep());
}

TEST(DurationTest, SimSleepWaitsForTheClockToStartThenOneSimulatedSpan) {
  SimClockScope sim{Time()};
  BackgroundSleep sleeper([] { return Duration(1.0).sleep(); });

  // Polling a clock that has not started.
  ASSERT_TRUE(sim.node().waitForPolls(2));
  EXPECT_FALSE(sleeper.done());
  // The clock starts: the wait of one second begins here.
  Time::setTime(Time(100, 0));
  ASSERT_TRUE(sim.node().waitForPolls(2));
  Time::setTime(Time(100, 500000000));
  ASSERT_TRUE(sim.node().waitForPolls(2));
  EXPECT_FALSE(sleeper.done());
  Time::setTime(Time(101, 100000000));
  EXPECT_TRUE(sleeper.ends());
  EXPECT_TRUE(sleeper.result());
}

TEST(DurationTest, SimSleepEndsAfterTheSpanOfARunningClock) {
  SimClockScope sim{Time(50, 0)};
  BackgroundSleep sleeper([] { return Duration(2.0).sleep(); });
  ASSERT_TRUE(sim.node().waitForPolls(2));
  Time::setTime(Time(51, 0));
  ASSERT_TRUE(sim.node().waitForPolls(2));
  EXPECT_FALSE(sleeper.done());
  // From 50 s, a 2 s sleep ends at 52 s; 51 s is not enough.
  Time::setTime(Time(52, 0));
  EXPECT_TRUE(sleeper.ends());
  EXPECT_TRUE(sleeper.result());
}

TEST(DurationTest, SimSleepReturnsFalseWhenTheClockGoesBack) {
  SimClockScope sim{Time(50, 0)};
  BackgroundSleep sleeper([] { return Duration(10.0).sleep(); });
  ASSERT_TRUE(sim.node().waitForPolls(2));
  // Moving the clock back ends the sleep early with false.
  Time::setTime(Time(49, 0));
  ASSERT_TRUE(sleeper.ends());
  EXPECT_FALSE(sleeper.result());
}

TEST(DurationTest, SimSleepEndsWhenTheNodeGoesDown) {
  SimClockScope sim{Time(50, 0)};
  BackgroundSleep sleeper([] { return Duration(10.0).sleep(); });
  // The node going down ends the sleep part way through, and it still returns true.
  sim.node().up = false;
  EXPECT_TRUE(sleeper.ends());
  EXPECT_TRUE(sleeper.result());
}

TEST(TimeTest, SleepUntilOnTheWallClock) {
  const Time target = Time::WallTime() + Duration(0, 20000000);
  // true selects the wall clock; a target already past returns true at once.
  EXPECT_TRUE(Time::sleepUntil(target, true));
  EXPECT_GE(Time::WallTime(), target);
  EXPECT_TRUE(Time::sleepUntil(Time(0, 0), true));  // in the past
}

TEST(TimeTest, SleepUntilOnTheSimulatedClock) {
  SimClockScope sim{Time(20, 0)};
  // false selects the simulated clock; a target already past returns true at once.
  EXPECT_TRUE(Time::sleepUntil(Time(10, 0), false));  // already passed

  BackgroundSleep sleeper([] { return Time::sleepUntil(Time(21, 0), false); });
  // The clock may be set before the sleeper's first poll; either way it finds the target reached.
  Time::setTime(Time(21, 0));
  EXPECT_TRUE(sleeper.ends());
  EXPECT_TRUE(sleeper.result());
}

}  // namespace
