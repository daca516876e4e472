#pragma once
// Rate limit of a repeated error line: at most one report a second per call
// site, and again at once when the clock went back.
#include <atomic>

namespace kestsdk {

class ThrottledReport {
 public:
  // True when the caller should print now (monotonic clock); the first call
  // always is. When several threads ask at once, only one is told to print.
  bool due();
  // The same at a given time in seconds.
  bool due(double now_seconds);

 private:
  // Monotonic seconds of the last report; -1 before the first.
  std::atomic<double> last_seconds_{-1.0};
};

}  // namespace kestsdk
