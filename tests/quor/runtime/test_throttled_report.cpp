#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "quor/runtime/throttled_report.h"

namespace {

TEST(ThrottledReport, AtMostOnceASecondAndAgainWhenTheClockGoesBack) {
  struct Step {
    double now;
    bool want;
  };
  const Step kSteps[] = {
      {0.0, true},                               // the first report is always made
      {0.5, false}, {1.0, false},                // exactly one second is not more than one
      {1.01, true}, {1.5, false},  {0.2, true},  // the clock went back
      {0.3, false}, {100.0, true},
  };
  quor::ThrottledReport sut;
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.now);
    EXPECT_EQ(sut.due(s.now), s.want);
  }
}

// Eight threads, released together, each ask `ask` 2000 times. Returns the
// reports made and the seconds the run took.
template <typename Ask>
std::pair<int, double> reportsFromEightThreads(Ask ask) {
  std::atomic<int> reports{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go) {
      }
      for (int k = 0; k < 2000; ++k) {
        if (ask()) ++reports;
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {reports.load(), took.count()};
}

TEST(ThrottledReport, OnlyOneOfManyThreadsAskingAtOnceReports) {
  quor::ThrottledReport sut;
  EXPECT_EQ(reportsFromEightThreads([&] { return sut.due(5.0); }).first, 1);
}

// Threads that read the clock while another reports must not take their own
// slightly older time for the clock having gone back.
TEST(ThrottledReport, ManyThreadsOnARealClockReportOnceASecond) {
  for (const bool wall_clock : {false, true}) {
    SCOPED_TRACE(wall_clock ? "wall clock" : "monotonic clock");
    quor::ThrottledReport sut;
    const auto [reports, took] =
        reportsFromEightThreads([&] { return wall_clock ? sut.dueOnWallClock() : sut.due(); });

    // A slow machine may stretch the run past a second; each whole second
    // allows one more report.
    EXPECT_GE(reports, 1);
    EXPECT_LE(reports, 1 + static_cast<int>(took));
  }
}

TEST(ThrottledReport, TheFirstCallOnEitherRealClockReports) {
  quor::ThrottledReport monotonic;
  quor::ThrottledReport wall;

  EXPECT_TRUE(monotonic.due());
  EXPECT_FALSE(monotonic.due());
  EXPECT_TRUE(wall.dueOnWallClock());
  EXPECT_FALSE(wall.dueOnWallClock());
}

}  // namespace
