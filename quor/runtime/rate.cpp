/*
 * Paces a loop at a fixed period on the monotonic clock: each sleep() call waits until the next
 * deadline, which advances from the previous one, not from the call.
 */
#include "quor/runtime/rate.h"

namespace quor {

Rate::Rate(double hz) : start(Time::monotonic()), expectedCycle(1.0 / hz), cycle() {}

Rate::Rate(const Duration& period)
    : start(Time::monotonic()), expectedCycle(period.sec, period.nsec), cycle() {}

bool Rate::sleep() {
  Time expected_end = start + expectedCycle;
  const Time now = Time::monotonic();
  // The counter went back: schedule from the present.
  if (now < start) expected_end = now + expectedCycle;
  const Duration sleep_time = expected_end - now;
  cycle = now - start;
  start = expected_end;
  if (sleep_time <= Duration()) {
    // More than a full cycle late, the schedule restarts from now: with a 10 ms period, start 0
    // and now 25, the deadline is 10 and 25 > 20, so start becomes 25.
    if (now > expected_end + expectedCycle) start = now;
    return false;
  }
  sleep_time.wallSleep();
  return true;
}

void Rate::reset() { start = Time::monotonic(); }

Duration Rate::cycleTime() const { return cycle; }

Duration Rate::expectedCycleTime() const { return expectedCycle; }

}  // namespace quor
