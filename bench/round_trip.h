#pragma once
// What the round-trip benchmarks share: waiting, with a bound, for the echo
// of one numbered message; the order statistics of the times measured; and
// a domain id of the run's own, so that no other DDS process on the machine
// joins in.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "quor/runtime/caller_id.h"

namespace roundtrip {

class Reply {
 public:
  void arrive(uint32_t seq, int64_t at) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seq != expected_) return;
    arrived_at_ = at;
    cv_.notify_all();
  }
  void expect(uint32_t seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_ = seq;
    arrived_at_ = 0;
  }
  // Arrival time of the expected echo, or 0 after the timeout.
  int64_t wait(int64_t timeout_ns) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::nanoseconds(timeout_ns), [this] { return arrived_at_ != 0; });
    return arrived_at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint32_t expected_ = 0;
  int64_t arrived_at_ = 0;
};

// Times in microseconds; `lost` is -1 when the road never carried a message.
struct Stats {
  std::vector<double> us;
  int lost = 0;
  void sort() { std::sort(us.begin(), us.end()); }
  // The q-quantile of the sorted times.
  double at(double q) const {
    if (us.empty()) return 0.0;
    const size_t i = std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())));
    return us[i];
  }
  double mean() const {
    double sum = 0.0;
    for (double u : us) sum += u;
    return us.empty() ? 0.0 : sum / static_cast<double>(us.size());
  }
  double max() const { return us.empty() ? 0.0 : us.back(); }
};

// xx:xx:xx:xx:xx:xx from a fresh uuid.
inline std::string randomDomainId() {
  std::string domain;
  const std::string hex = quor::guid::uuid();
  for (int i = 0; i < 6; ++i) {
    if (i) domain += ':';
    domain += hex.substr(static_cast<size_t>(2 * i), 2);
  }
  return domain;
}

}  // namespace roundtrip
