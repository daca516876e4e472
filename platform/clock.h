#pragma once
// Clock readings of the host. Everything that needs the time of day or a
// monotonic counter reads it through these two functions.
#include <cstdint>
#include <ctime>

namespace platform {

// Monotonic, high-resolution counter in nanoseconds (never goes back).
int64_t steadyNanos();

// System (wall) clock in nanoseconds since 1970-01-01 UTC.
int64_t wallNanos();

// Breaks seconds since the epoch into local calendar time. Under the
// environment's lock (the C library reads TZ), so a forked child that asks
// never waits for the C library's time-zone lock held by a parent thread.
std::tm localTime(int64_t epoch_seconds);

// Sleeps until the steady clock reaches `deadline_ns`, sleeping again after
// an early wake-up.
void sleepUntilSteady(int64_t deadline_ns);

}  // namespace platform
