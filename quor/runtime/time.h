#pragma once
// Points in time and signed spans: the two value types of all timing in the
// middleware (header stamps, log stamps, pool timing, loops and sleeps).
//
// Both are two 32-bit fields with exported members, in wire order. Arithmetic
// wraps in 32 bits and never throws; only reading a clock (or normalising
// 64-bit values) throws, past the unsigned 32-bit range of seconds.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include "quor/runtime/export.h"

namespace quor {

// The process's clock, chosen once at start-up.
enum TimeType {
  MONOTONIC_TIME = 0,
  SIM_TIME = 1,
  WALL_TIME = 2,
};

// sec += nsec / 1e9, nsec %= 1e9 in 32-bit arithmetic; wraps, never throws.
QUOR_EXPORT void normalizeSecNSec(uint32_t& sec, uint32_t& nsec);
// The same in 64 bits; throws std::runtime_error("Time is out of dual 32-bit
// range") when the seconds leave the unsigned 32-bit range.
QUOR_EXPORT void normalizeSecNSec(uint64_t& sec, uint64_t& nsec);
// Brings nsec into 0..999999999, the sign carried by sec; wraps, never throws.
QUOR_EXPORT void normalizeSecNSecSigned(int32_t& sec, int32_t& nsec);
// Normalises a signed 64-bit pair into unsigned 32-bit seconds; throws the
// runtime error when the seconds are negative or above 4294967295.
QUOR_EXPORT void normalizeSecNSecUnsigned(int64_t& sec, int64_t& nsec);

class Duration;

class QUOR_EXPORT Time {
 public:
  uint32_t sec;
  uint32_t nsec;

  constexpr Time() : sec(0), nsec(0) {}
  constexpr Time(uint32_t s, uint32_t ns)
      : sec(s + ns / 1000000000u), nsec(ns % 1000000000u) {}
  // Negative and NaN seconds give {0, 0}; seconds past the 32-bit range
  // saturate at TIME_MAX.
  explicit Time(double s);

  static Time fromSec(double s);
  // A negative count gives {0, 0}.
  static Time fromNSec(int64_t ns);

  double toSec() const;
  double toMSec() const;
  uint64_t toNsec() const;
  bool isZero() const { return sec == 0 && nsec == 0; }

  bool operator==(const Time& t) const { return sec == t.sec && nsec == t.nsec; }
  bool operator!=(const Time& t) const { return !(*this == t); }
  bool operator<(const Time& t) const {
    return sec < t.sec || (sec == t.sec && nsec < t.nsec);
  }
  bool operator<=(const Time& t) const { return !(t < *this); }
  bool operator>(const Time& t) const { return t < *this; }
  bool operator>=(const Time& t) const { return !(*this < t); }

  Time operator+(const Duration& d) const;
  Time operator-(const Duration& d) const;
  Time& operator+=(const Duration& d);
  Time& operator-=(const Duration& d);
  Duration operator-(const Time& t) const;

  // Reads the process clock chosen by setType.
  static Time now();
  // The steady counter of the host.
  static Time monotonic();
  // The system clock since 1970-01-01 UTC.
  static Time WallTime();
  // Feeds the simulated clock, then tells its listener (below).
  static void setTime(const Time& t);
  static void setType(TimeType type);
  static TimeType getType();
  // Sleeps until `t`: on the wall clock (with a steady sleep) when `wall`,
  // else on the process clock. False when a simulated clock went back.
  static bool sleepUntil(const Time& t, bool wall);
  // The wall clock in local time as "%Y-%m-%d-%H:%M:%S", with ".mmm" when
  // `with_ms`.
  static std::string getStringWallTime(bool with_ms);

  // Written once at start-up, before the node's threads exist; atomic so that
  // late readers never race with it.
  static std::atomic<TimeType> use_time_type_;
  static Time sim_time_;
  static std::mutex sim_time_mutex_;
};

class QUOR_EXPORT Duration {
 public:
  int32_t sec;
  int32_t nsec;

  constexpr Duration() : sec(0), nsec(0) {}
  // Stores both, then normalizes (32-bit wrap, as normalizeSecNSecSigned).
  constexpr Duration(int32_t s, int32_t ns) : sec(s), nsec(ns) {
    int32_t carry = nsec / 1000000000;
    int32_t rem = nsec % 1000000000;
    if (rem < 0) {
      rem += 1000000000;
      carry -= 1;
    }
    sec = static_cast<int32_t>(static_cast<uint32_t>(sec) + static_cast<uint32_t>(carry));
    nsec = rem;
  }
  // NaN gives {0, 0}; seconds outside the signed 32-bit range saturate at
  // DURATION_MAX or DURATION_MIN.
  explicit Duration(double s);

  static Duration fromSec(double s);
  static Duration fromNSec(int64_t ns);

  double toSec() const;
  double toMSec() const;
  uint64_t toNsec() const;
  bool isZero() const { return sec == 0 && nsec == 0; }

  bool operator==(const Duration& d) const { return sec == d.sec && nsec == d.nsec; }
  bool operator!=(const Duration& d) const { return !(*this == d); }
  bool operator<(const Duration& d) const {
    return sec < d.sec || (sec == d.sec && nsec < d.nsec);
  }
  bool operator<=(const Duration& d) const { return !(d < *this); }
  bool operator>(const Duration& d) const { return d < *this; }
  bool operator>=(const Duration& d) const { return !(*this < d); }

  Duration operator+(const Duration& d) const;
  Duration operator-(const Duration& d) const;
  Duration& operator+=(const Duration& d);
  Duration& operator-=(const Duration& d);
  Duration operator-() const;
  Duration operator*(double k) const;
  Duration& operator*=(double k);

  // Sleeps for this span on the process clock. On the simulated clock it
  // waits for the clock to start and returns false when the clock goes back
  // below the start of the wait; it returns at once, or stops waiting, when
  // the node is not up (the probe below). Zero or negative spans return at
  // once.
  bool sleep() const;
  // Sleeps for this span on the steady clock, whatever the process clock;
  // always true.
  bool wallSleep() const;
};

QUOR_EXPORT std::ostream& operator<<(std::ostream& os, const Duration& d);

// Whether the process's node is up: the simulated clock is fed by the node,
// so a simulated sleep waits only while it is. Start-up installs the probe;
// without one the node counts as down. Null removes it.
using NodeUpProbe = bool (*)();
QUOR_EXPORT void setNodeUpProbe(NodeUpProbe probe);
// What the probe says now (down without one).
bool nodeUpNow();

// Told every new reading of the simulated clock, after setTime has stored
// it and outside the clock's lock: the timer thread sleeps until the clock
// moves instead of looking at it over and over. Null removes it. The
// library's own hook, not exported.
using SimClockListener = void (*)(const Time& now);
void setSimClockListener(SimClockListener listener);

inline constexpr Time TIME_MAX{4294967295u, 999999999u};
inline constexpr Time TIME_MIN{0u, 1u};
inline constexpr Duration DURATION_MAX{2147483647, 999999999};
inline constexpr Duration DURATION_MIN{-2147483647 - 1, 0};

}  // namespace quor
