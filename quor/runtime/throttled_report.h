#pragma once
// Rate limit of a repeated report (an error line, a warning): at most one a
// second per call site, and again at once when the clock went back.
#include <atomic>

#include "quor/runtime/export.h"

namespace quor {

class QUOR_EXPORT ThrottledReport {
 public:
  // True when the caller should report now, on the monotonic clock; the
  // first call always is. When several threads ask at once, only one is told
  // to report.
  bool due();
  // The same on the wall clock, for limits stated in wall-clock seconds.
  bool dueOnWallClock();
  // The same at a given time in seconds.
  bool due(double now_seconds);

 private:
  // The time is read only after the last report's stamp: a thread that read
  // the clock just before another thread reported would otherwise see its
  // own, slightly older, time as the clock having gone back and report too.
  template <typename Now>
  bool dueAt(Now now);

  // Seconds of the last report; -1 before the first.
  std::atomic<double> last_seconds_{-1.0};
};

}  // namespace quor
