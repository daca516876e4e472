#include "quor/runtime/time.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/process.h"

namespace quor {

namespace {

constexpr uint32_t kNsecPerSec = 1000000000u;
constexpr int64_t kNsecPerSec64 = 1000000000;
const char kOutOfRange[] = "Time is out of dual 32-bit range";

// Interval of the simulated sleep's polls of the simulated clock.
constexpr int64_t kSimPollNanos = 100000;

int32_t wrapToInt32(uint32_t v) { return static_cast<int32_t>(v); }

// Seconds and nanoseconds of a double, the seconds floored. Values that have
// no 32-bit representation would make the float-to-integer conversion
// undefined, so they saturate at the given limits; NaN is zero.
struct SplitSeconds {
  bool saturated_low;
  bool saturated_high;
  double floor_sec;
  double fraction;
};

SplitSeconds splitSeconds(double s, double low, double high) {
  SplitSeconds out{false, false, 0.0, 0.0};
  if (std::isnan(s)) return out;
  const double f = std::floor(s);
  if (f < low) {
    out.saturated_low = true;
    return out;
  }
  if (f > high) {
    out.saturated_high = true;
    return out;
  }
  out.floor_sec = f;
  out.fraction = s - f;
  return out;
}

// A 64-bit nanosecond count split into a Time; throws past 32-bit seconds.
Time fromNanos(int64_t ns) {
  uint64_t sec = 0;
  uint64_t nsec = static_cast<uint64_t>(ns);
  normalizeSecNSec(sec, nsec);
  Time t;
  t.sec = static_cast<uint32_t>(sec);
  t.nsec = static_cast<uint32_t>(nsec);
  return t;
}

// Sleeps `span_ns` on the steady clock; nothing for zero or negative spans.
void steadySleep(int64_t span_ns) {
  if (span_ns <= 0) return;
  const int64_t now = platform::steadyNanos();
  const int64_t deadline = now > std::numeric_limits<int64_t>::max() - span_ns
                               ? std::numeric_limits<int64_t>::max()
                               : now + span_ns;
  platform::sleepUntilSteady(deadline);
}

int64_t spanNanos(const Duration& d) {
  return static_cast<int64_t>(d.sec) * kNsecPerSec64 + d.nsec;
}

std::atomic<NodeUpProbe> node_up_probe{nullptr};

bool nodeOk() {
  const NodeUpProbe probe = node_up_probe.load();
  return probe != nullptr && probe();
}

std::atomic<SimClockListener> sim_clock_listener{nullptr};

}  // namespace

void setNodeUpProbe(NodeUpProbe probe) { node_up_probe.store(probe); }

bool nodeUpNow() { return nodeOk(); }

void setSimClockListener(SimClockListener listener) { sim_clock_listener.store(listener); }

void normalizeSecNSec(uint32_t& sec, uint32_t& nsec) {
  sec += nsec / kNsecPerSec;
  nsec %= kNsecPerSec;
}

void normalizeSecNSec(uint64_t& sec, uint64_t& nsec) {
  const uint64_t carry = nsec / kNsecPerSec;
  // Checked before adding, so a sum past 64 bits cannot wrap into range.
  if (sec > 4294967295ull || carry > 4294967295ull - sec) {
    throw std::runtime_error(kOutOfRange);
  }
  sec += carry;
  nsec %= kNsecPerSec;
}

void normalizeSecNSecSigned(int32_t& sec, int32_t& nsec) {
  const Duration d(sec, nsec);
  sec = d.sec;
  nsec = d.nsec;
}

void normalizeSecNSecUnsigned(int64_t& sec, int64_t& nsec) {
  int64_t r = nsec % kNsecPerSec64;
  int64_t s = 0;
  // A sum that leaves 64 bits is far outside the range anyway.
  if (__builtin_add_overflow(sec, nsec / kNsecPerSec64, &s)) {
    throw std::runtime_error(kOutOfRange);
  }
  if (r < 0) {
    if (s <= 0) throw std::runtime_error(kOutOfRange);
    s -= 1;
    r += kNsecPerSec64;
  }
  if (s < 0 || s > 4294967295ll) throw std::runtime_error(kOutOfRange);
  sec = s;
  nsec = r;
}

// ---------------------------------------------------------------- Time

std::atomic<TimeType> Time::use_time_type_{MONOTONIC_TIME};
Time Time::sim_time_;
std::mutex Time::sim_time_mutex_;

namespace {

// A fork waits until no thread reads or sets the simulated clock, and both
// processes go on with its lock free: a forked child, which has the forking
// thread alone, never waits for good on the clock a line it logs reads.
void holdClockAcrossFork() { Time::sim_time_mutex_.lock(); }
void freeClockAfterFork() { Time::sim_time_mutex_.unlock(); }

// Registered while the library loads, before it can have a second thread.
const bool g_clock_fork_handlers =
    platform::aroundEveryFork(holdClockAcrossFork, freeClockAfterFork, freeClockAfterFork);

}  // namespace

Time::Time(double s) : sec(0), nsec(0) {
  const SplitSeconds p = splitSeconds(s, 0.0, 4294967295.0);
  if (p.saturated_low) return;
  if (p.saturated_high) {
    *this = TIME_MAX;
    return;
  }
  sec = static_cast<uint32_t>(p.floor_sec);
  // Rounded and not normalised: a fraction within half a nanosecond of the
  // next second reads as 1000000000 nanoseconds.
  nsec = static_cast<uint32_t>(std::llround(p.fraction * 1e9));
}

Time Time::fromSec(double s) { return Time(s); }

Time Time::fromNSec(int64_t ns) {
  Time t;
  if (ns < 0) return t;
  t.sec = static_cast<uint32_t>(static_cast<uint64_t>(ns / kNsecPerSec64));
  t.nsec = static_cast<uint32_t>(ns % kNsecPerSec64);
  return t;
}

double Time::toSec() const { return static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9; }

double Time::toMSec() const {
  return static_cast<double>(sec) * 1e3 + static_cast<double>(nsec) * 1e-6;
}

uint64_t Time::toNsec() const {
  return static_cast<uint64_t>(sec) * 1000000000ull + static_cast<uint64_t>(nsec);
}

Time Time::operator+(const Duration& d) const {
  const uint32_t n = nsec + static_cast<uint32_t>(d.nsec);
  Time t;
  t.sec = sec + static_cast<uint32_t>(d.sec) + n / kNsecPerSec;
  t.nsec = n % kNsecPerSec;
  return t;
}

Time Time::operator-(const Duration& d) const { return *this + (-d); }

Time& Time::operator+=(const Duration& d) {
  *this = *this + d;
  return *this;
}

Time& Time::operator-=(const Duration& d) {
  *this = *this - d;
  return *this;
}

Duration Time::operator-(const Time& t) const {
  return Duration(wrapToInt32(sec - t.sec), wrapToInt32(nsec - t.nsec));
}

Time Time::now() {
  switch (use_time_type_.load(std::memory_order_relaxed)) {
    case MONOTONIC_TIME:
      return monotonic();
    case WALL_TIME:
      return WallTime();
    default: {
      std::lock_guard<std::mutex> lock(sim_time_mutex_);
      return sim_time_;
    }
  }
}

Time Time::monotonic() { return fromNanos(platform::steadyNanos()); }

Time Time::WallTime() { return fromNanos(platform::wallNanos()); }

void Time::setTime(const Time& t) {
  {
    std::lock_guard<std::mutex> lock(sim_time_mutex_);
    sim_time_ = t;
  }
  // The listener takes its own locks, and those come before the clock's.
  const SimClockListener listener = sim_clock_listener.load();
  if (listener != nullptr) listener(t);
}

void Time::setType(TimeType type) { use_time_type_.store(type, std::memory_order_relaxed); }

TimeType Time::getType() { return use_time_type_.load(std::memory_order_relaxed); }

bool Time::sleepUntil(const Time& t, bool wall) {
  if (wall) {
    const Duration d = t - WallTime();
    if (d > Duration()) d.wallSleep();
    return true;
  }
  const Duration d = t - now();
  if (d > Duration()) return d.sleep();
  return true;
}

std::string Time::getStringWallTime(bool with_ms) {
  const Time t = WallTime();
  const std::tm local = platform::localTime(static_cast<int64_t>(t.sec));
  char text[64] = {0};
  const size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d-%H:%M:%S", &local);
  std::string out(text, n);
  if (with_ms) {
    char ms[16] = {0};
    std::snprintf(ms, sizeof(ms), ".%03d", static_cast<int>(t.nsec / 1000000u));
    out += ms;
  }
  return out;
}

// ---------------------------------------------------------------- Duration

Duration::Duration(double s) : sec(0), nsec(0) {
  const SplitSeconds p = splitSeconds(s, -2147483648.0, 2147483647.0);
  if (p.saturated_low) {
    *this = DURATION_MIN;
    return;
  }
  if (p.saturated_high) {
    *this = DURATION_MAX;
    return;
  }
  sec = static_cast<int32_t>(p.floor_sec);
  // Truncated, never rounded, so the result stays below a whole second.
  nsec = static_cast<int32_t>(p.fraction * 1e9);
}

Duration Duration::fromSec(double s) { return Duration(s); }

Duration Duration::fromNSec(int64_t ns) {
  return Duration(static_cast<int32_t>(ns / kNsecPerSec64), static_cast<int32_t>(ns % kNsecPerSec64));
}

double Duration::toSec() const {
  return static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9;
}

double Duration::toMSec() const {
  return static_cast<double>(sec) * 1e3 + static_cast<double>(nsec) * 1e-6;
}

uint64_t Duration::toNsec() const { return static_cast<uint64_t>(spanNanos(*this)); }

Duration Duration::operator+(const Duration& d) const {
  return Duration(wrapToInt32(static_cast<uint32_t>(sec) + static_cast<uint32_t>(d.sec)),
                  wrapToInt32(static_cast<uint32_t>(nsec) + static_cast<uint32_t>(d.nsec)));
}

Duration Duration::operator-(const Duration& d) const {
  return Duration(wrapToInt32(static_cast<uint32_t>(sec) - static_cast<uint32_t>(d.sec)),
                  wrapToInt32(static_cast<uint32_t>(nsec) - static_cast<uint32_t>(d.nsec)));
}

Duration& Duration::operator+=(const Duration& d) {
  *this = *this + d;
  return *this;
}

Duration& Duration::operator-=(const Duration& d) {
  *this = *this - d;
  return *this;
}

Duration Duration::operator-() const {
  return Duration(wrapToInt32(0u - static_cast<uint32_t>(sec)),
                  wrapToInt32(0u - static_cast<uint32_t>(nsec)));
}

Duration Duration::operator*(double k) const { return Duration(toSec() * k); }

Duration& Duration::operator*=(double k) {
  *this = *this * k;
  return *this;
}

bool Duration::wallSleep() const {
  steadySleep(spanNanos(*this));
  return true;
}

bool Duration::sleep() const {
  const TimeType type = Time::getType();
  if (type == MONOTONIC_TIME || type == WALL_TIME) {
    steadySleep(spanNanos(*this));
    return true;
  }
  // Nothing to wait for; without this a zero span would still wait for a
  // stopped simulated clock to start.
  if (spanNanos(*this) <= 0) return true;

  Time start = Time::now();
  Time end = start.isZero() ? TIME_MAX : start + *this;
  if (!nodeOk()) return true;
  while (Time::now() < end) {
    steadySleep(kSimPollNanos);
    // The wait begins when the simulated clock does.
    if (start.isZero()) {
      start = Time::now();
      end = start + *this;
    }
    if (Time::now() < start) return false;
    if (!nodeOk()) break;
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const Duration& d) {
  return os << "(sec: " << d.sec << ", nsec: " << d.nsec << ")";
}

}  // namespace quor
