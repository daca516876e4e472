#include "quor/runtime/throttled_report.h"

#include "quor/runtime/time.h"

namespace quor {

template <typename Now>
bool ThrottledReport::dueAt(Now now) {
  double last = last_seconds_.load();
  const double now_seconds = now();
  const double since = now_seconds - last;
  const bool never = last < 0.0;
  if (!never && !(since > 1.0 || since < 0.0)) return false;
  // A failed exchange means another thread reported since `last` was read:
  // that report is the one for this moment.
  return last_seconds_.compare_exchange_strong(last, now_seconds);
}

bool ThrottledReport::due() {
  return dueAt([] { return Time::monotonic().toSec(); });
}

bool ThrottledReport::dueOnWallClock() {
  return dueAt([] { return Time::WallTime().toSec(); });
}

bool ThrottledReport::due(double now_seconds) {
  return dueAt([now_seconds] { return now_seconds; });
}

}  // namespace quor
