#include "platform/clock.h"

#include <cerrno>
#include <ctime>

#include "platform/env.h"

namespace platform {

namespace {
int64_t read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}  // namespace

int64_t steadyNanos() { return read(CLOCK_MONOTONIC); }

int64_t wallNanos() { return read(CLOCK_REALTIME); }

std::tm localTime(int64_t epoch_seconds) {
  std::tm out{};
  time_t t = static_cast<time_t>(epoch_seconds);
  const auto lock = lockEnvironment();
  localtime_r(&t, &out);
  return out;
}

void sleepUntilSteady(int64_t deadline_ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000LL);
  // An absolute deadline on the monotonic clock: a signal that wakes us early
  // just sends us back to sleep until the same deadline.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace platform
