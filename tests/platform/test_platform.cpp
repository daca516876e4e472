/*
 * Exercises the platform layer through its free functions: the steady and wall clocks, sleeping to
 * a steady deadline, environment variables, process and thread ids, the executable path and the
 * local IPv4 address list. The tests share no state except the process environment, which the two
 * environment tests write under their own variable names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/adapters.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process.h"

TEST(PlatformClock, SteadyNeverGoesBackAndSleepReachesDeadline) {
  int64_t a = platform::steadyNanos();
  // The deadline is 2,000,000 ns (2 ms) past the first reading, so a sleep that returned early
  // would leave the second reading short of it.
  platform::sleepUntilSteady(a + 2000000);
  int64_t b = platform::steadyNanos();
  EXPECT_GE(b, a + 2000000);
  // This is only a plausibility check: 1.6e9 seconds scaled to nanoseconds is 1.6e18, which still
  // fits in int64_t.
  EXPECT_GT(platform::wallNanos(), 1600000000LL * 1000000000LL);
}

TEST(PlatformEnv, SetReadUnsetAndEmptyCountsAsSet) {
  std::string v;
  // An empty value must still count as set, so getEnv reports true and writes "".
  ASSERT_TRUE(platform::setEnv("QUOR_TEST_ENV_VAR", ""));
  EXPECT_TRUE(platform::getEnv("QUOR_TEST_ENV_VAR", &v));
  EXPECT_EQ(v, "");
  ASSERT_TRUE(platform::setEnv("QUOR_TEST_ENV_VAR", "x=y"));
  EXPECT_EQ(platform::getEnvOr("QUOR_TEST_ENV_VAR"), "x=y");
  ASSERT_TRUE(platform::unsetEnv("QUOR_TEST_ENV_VAR"));
  EXPECT_FALSE(platform::getEnv("QUOR_TEST_ENV_VAR", &v));
  EXPECT_EQ(platform::getEnvOr("QUOR_TEST_ENV_VAR", "dflt"), "dflt");
}

TEST(PlatformEnv, ConcurrentWritesAndReadsAreSafe) {
  std::thread writer([] {
    // Only 50 distinct names are used, each rewritten 40 times, so reads and writes keep hitting
    // the same variables; the test passes if nothing crashes.
    for (int i = 0; i < 2000; ++i) platform::setEnv("QUOR_TEST_RACE_" + std::to_string(i % 50), std::to_string(i));
  });
  for (int i = 0; i < 2000; ++i) platform::getEnvOr("QUOR_TEST_RACE_" + std::to_string(i % 50));
  writer.join();
}

TEST(PlatformProcess, IdsAndExecutablePath) {
  EXPECT_GT(platform::processId(), 0);
  EXPECT_GT(platform::threadId(), 0);
  std::string exe = platform::executablePath();
  ASSERT_FALSE(exe.empty());
  // The path must be absolute, so it starts with a slash.
  EXPECT_EQ(exe.front(), '/');
  EXPECT_NE(exe.find("test_platform"), std::string::npos);
}

TEST(PlatformAdapters, LoopbackIsListed) {
  auto addrs = platform::localIpv4Addresses();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "127.0.0.1"), addrs.end());
}
