/*
 * Picks the one caller that prints: a compare-and-swap on the last report's time decides, without
 * a lock, which caller wins.
 */
#include "kestsdk/throttled_report.h"

#include "quor/runtime/time.h"

namespace kestsdk {

bool ThrottledReport::due() { return due(quor::Time::monotonic().toSec()); }

bool ThrottledReport::due(double now_seconds) {
  double last = last_seconds_.load();
  for (;;) {
    const double since = now_seconds - last;
    const bool never = last < 0.0;
    // With last at 5.0, a call at 5.8 is refused, while one at 6.2 or 4.0 may report.
    if (!never && !(since > 1.0 || since < 0.0)) return false;
    if (last_seconds_.compare_exchange_weak(last, now_seconds)) return true;
  }
}

}  // namespace kestsdk
