#include "quor/runtime/throttled_report.h"

#include "quor/runtime/time.h"

namespace quor {

bool ThrottledReport::due() { return due(Time::monotonic().toSec()); }

bool ThrottledReport::dueOnWallClock() { return due(Time::WallTime().toSec()); }

bool ThrottledReport::due(double now_seconds) {
  double last = last_seconds_.load();
  for (;;) {
    const double since = now_seconds - last;
    const bool never = last < 0.0;
    if (!never && !(since > 1.0 || since < 0.0)) return false;
    if (last_seconds_.compare_exchange_weak(last, now_seconds)) return true;
  }
}

}  // namespace quor
