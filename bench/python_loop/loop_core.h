#pragma once
// What the native loops of the Python-loop benchmark share: the 1 kHz
// control loop itself (a sine target per joint, one joint command per
// quor::Rate cycle), the record of echoed stamps inside the measuring
// window, the JSON run.py reads, and the simulators' wait for their stop.
// Only the road a command and its echo take differs between the loops.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kestsdk/data_types.h"
#include "quor/runtime/rate.h"

namespace loopbench {

inline int64_t nowNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Options {
  double seconds = 5.0, rate_hz = 1000.0, warmup = 0.5, link_timeout = 30.0;
  std::string out_path;

  bool parse(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--seconds") seconds = std::atof(argv[++i]);
      else if (a == "--rate") rate_hz = std::atof(argv[++i]);
      else if (a == "--warmup") warmup = std::atof(argv[++i]);
      else if (a == "--link-timeout") link_timeout = std::atof(argv[++i]);
      else if (a == "--out") out_path = argv[++i];
    }
    return !out_path.empty();
  }
};

// Echoed command stamps, recorded on whatever thread the echo reaches; only
// stamps inside the window count. The window opens `warmup` after the first
// echo.
class Answers {
 public:
  explicit Answers(const Options& options) { rtt_.reserve(size_t(options.seconds * options.rate_hz * 2) + 16); }

  void arrive(int64_t stamp) {
    const int64_t now = nowNs(CLOCK_MONOTONIC);
    linked_ = true;
    if (stamp >= window_start_ && stamp < window_end_) {
      std::lock_guard<std::mutex> g(lock_);
      rtt_.push_back(now - stamp);
    }
  }

  std::atomic<int64_t> window_start_{0}, window_end_{0};
  std::atomic<bool> linked_{false};
  std::mutex lock_;  // guards rtt_
  std::vector<int64_t> rtt_;
};

struct LoopResult {
  bool linked = false;
  int64_t cycles = 0, overruns = 0;
  int64_t cpu_process_ns = 0, cpu_thread_ns = 0;
  std::vector<int64_t> period_error_ns;
};

// Runs the loop until 100 ms after the window closed, or until no echo came
// within the link timeout. `send` publishes one command.
inline LoopResult runLoop(const Options& o, unsigned motors, Answers& answers,
                          const std::function<void(const kestsdk::RobotCmd&)>& send) {
  kestsdk::RobotCmd cmd;
  cmd.mode.assign(motors, 0);
  cmd.q.assign(motors, 0.f);
  cmd.dq.assign(motors, 0.f);
  cmd.tau.assign(motors, 0.f);
  cmd.Kp.assign(motors, 20.f);
  cmd.Kd.assign(motors, 0.8f);

  LoopResult r;
  r.period_error_ns.reserve(size_t(o.seconds * o.rate_hz) + 16);
  const int64_t expected = int64_t(std::llround(1e9 / o.rate_hz));
  const int64_t t0 = nowNs(CLOCK_MONOTONIC);
  int64_t last = 0, cpu_proc0 = 0, cpu_thread0 = 0;
  bool measuring = false;
  const double w = 2.0 * M_PI * 0.5;

  quor::Rate rate(o.rate_hz);
  while (true) {
    const int64_t now = nowNs(CLOCK_MONOTONIC);
    if (answers.window_start_ == 0) {
      if (answers.linked_) {
        answers.window_start_ = now + int64_t(o.warmup * 1e9);
        answers.window_end_ = answers.window_start_ + int64_t(o.seconds * 1e9);
      } else if (now - t0 > int64_t(o.link_timeout * 1e9)) {
        return r;
      }
    }
    const bool in = answers.window_start_ != 0 && now >= answers.window_start_ &&
                    now < answers.window_end_;
    if (in && !measuring) {
      measuring = true;
      cpu_proc0 = nowNs(CLOCK_PROCESS_CPUTIME_ID);
      cpu_thread0 = nowNs(CLOCK_THREAD_CPUTIME_ID);
    }
    if (!in && measuring) {
      measuring = false;
      r.cpu_process_ns = nowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu_proc0;
      r.cpu_thread_ns = nowNs(CLOCK_THREAD_CPUTIME_ID) - cpu_thread0;
    }
    if (in && last != 0) r.period_error_ns.push_back(std::llabs((now - last) - expected));
    last = now;
    if (answers.window_end_ != 0 && now >= answers.window_end_ + 100000000) break;

    const double t = (now - t0) * 1e-9;
    for (unsigned i = 0; i < motors; ++i) {
      cmd.q[i] = float(0.3 * std::sin(w * t + i));
      cmd.dq[i] = float(0.3 * w * std::cos(w * t + i));
    }
    cmd.stamp = uint64_t(nowNs(CLOCK_MONOTONIC));
    send(cmd);
    if (in) ++r.cycles;
    if (!rate.sleep() && in) ++r.overruns;
  }
  r.linked = true;
  return r;
}

// Writes the result as run.py reads it; false when the file could not be
// written.
inline bool writeResult(const Options& o, const char* language, unsigned motors,
                        const LoopResult& r, Answers& answers) {
  auto array = [](std::ofstream& out, const char* name, const std::vector<int64_t>& v) {
    out << '"' << name << "\": [";
    for (size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
    out << "]";
  };
  std::lock_guard<std::mutex> g(answers.lock_);
  std::ofstream out(o.out_path);
  out << "{\"language\": \"" << language << "\", \"motors\": " << motors << ", \"rate\": " << o.rate_hz
      << ", \"cycles\": " << r.cycles << ", \"sent\": " << r.cycles
      << ", \"received\": " << answers.rtt_.size() << ", \"overruns\": " << r.overruns
      << ", \"cpu_process_ns\": " << r.cpu_process_ns << ", \"cpu_thread_ns\": " << r.cpu_thread_ns
      << ", \"window_start_ns\": " << answers.window_start_.load()
      << ", \"window_end_ns\": " << answers.window_end_.load() << ", ";
  array(out, "rtt_ns", answers.rtt_);
  out << ", ";
  array(out, "period_error_ns", r.period_error_ns);
  out << "}\n";
  return bool(out);
}

// The simulators' `--max-seconds` (default 120).
inline double maxSeconds(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--max-seconds") return std::atof(argv[i + 1]);
  }
  return 120.0;
}

// True when stdin reached its end (the driver's signal to stop) before
// `max_seconds` passed.
inline bool waitForStdinEnd(double max_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_seconds);
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) return true;
    }
  }
  return false;
}

}  // namespace loopbench
