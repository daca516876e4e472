#pragma once
// The rate of work that several threads do at once, for the throughput
// benchmarks: they start together, and what they did in the measured span
// is counted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace benchrate {

// Millions of calls per second that `threads` threads make together in
// `seconds`. Thread t makes its work with `make_work(t)` before the start
// (off the clock), then calls it with 0 to 63 in turn until the span ends.
template <class MakeWork>
double millionsPerSecond(int threads, double seconds, MakeWork make_work) {
  using Clock = std::chrono::steady_clock;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<long long> counts(static_cast<size_t>(threads), 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto work = make_work(t);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      long long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; ++i) work(i);
        n += 64;
      }
      counts[static_cast<size_t>(t)] = n;
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& w : workers) w.join();
  long long total = 0;
  for (long long c : counts) total += c;
  return static_cast<double>(total) / dt / 1e6;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace benchrate
