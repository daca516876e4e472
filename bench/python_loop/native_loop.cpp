// The benchmark's reference: the same 1 kHz control loop as python_loop.py,
// written in C++ against kestsdk::PointFoot and quor::Rate. Measures the
// command-to-state round trip (the simulator echoes each command's stamp),
// the loop period against the one asked for, and CPU time per cycle, and
// writes them as JSON for run.py.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestsdk/point_foot.h"
#include "quor/runtime/init.h"
#include "quor/runtime/rate.h"

namespace {

int64_t nowNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void writeArray(std::ofstream& out, const char* name, const std::vector<int64_t>& v) {
  out << '"' << name << "\": [";
  for (size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
  out << "]";
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5.0, rate_hz = 1000.0, warmup = 0.5, link_timeout = 30.0;
  std::string out_path;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[++i]);
    else if (a == "--rate") rate_hz = std::atof(argv[++i]);
    else if (a == "--warmup") warmup = std::atof(argv[++i]);
    else if (a == "--link-timeout") link_timeout = std::atof(argv[++i]);
    else if (a == "--out") out_path = argv[++i];
  }
  if (out_path.empty()) {
    std::fprintf(stderr, "native_loop: --out is required\n");
    return 2;
  }

  // Window of command stamps that count, on the monotonic clock; 0 until the
  // first state has come back.
  std::atomic<int64_t> window_start{0}, window_end{0};
  std::atomic<bool> linked{false};
  std::mutex lock;  // guards rtt and received
  std::vector<int64_t> rtt;
  int64_t received = 0;
  rtt.reserve(size_t(seconds * rate_hz * 2) + 16);

  kestsdk::PointFoot* robot = kestsdk::PointFoot::getInstance();
  robot->subscribeRobotState([&](const std::shared_ptr<const kestsdk::RobotState>& s) {
    const int64_t now = nowNs(CLOCK_MONOTONIC);
    linked = true;
    const int64_t stamp = int64_t(s->stamp);
    if (stamp >= window_start && stamp < window_end) {
      std::lock_guard<std::mutex> g(lock);
      rtt.push_back(now - stamp);
      ++received;
    }
  });
  if (!robot->init("127.0.0.1")) {
    std::fprintf(stderr, "native_loop: PointFoot init failed\n");
    return 1;
  }

  const unsigned n = robot->getMotorNumber();
  kestsdk::RobotCmd cmd;
  cmd.mode.assign(n, 0);
  cmd.q.assign(n, 0.f);
  cmd.dq.assign(n, 0.f);
  cmd.tau.assign(n, 0.f);
  cmd.Kp.assign(n, 20.f);
  cmd.Kd.assign(n, 0.8f);

  std::vector<int64_t> period_err;
  period_err.reserve(size_t(seconds * rate_hz) + 16);
  const int64_t expected = int64_t(std::llround(1e9 / rate_hz));
  const int64_t t0 = nowNs(CLOCK_MONOTONIC);
  int64_t sent = 0, cycles = 0, overruns = 0, last = 0;
  int64_t cpu_proc0 = 0, cpu_thread0 = 0, cpu_proc1 = 0, cpu_thread1 = 0;
  bool measuring = false, timed_out = false;
  const double w = 2.0 * M_PI * 0.5;

  quor::Rate rate(rate_hz);
  while (true) {
    const int64_t now = nowNs(CLOCK_MONOTONIC);
    if (window_start == 0) {
      if (linked) {
        window_start = now + int64_t(warmup * 1e9);
        window_end = window_start + int64_t(seconds * 1e9);
      } else if (now - t0 > int64_t(link_timeout * 1e9)) {
        timed_out = true;
        break;
      }
    }
    const bool in = window_start != 0 && now >= window_start && now < window_end;
    if (in && !measuring) {
      measuring = true;
      cpu_proc0 = nowNs(CLOCK_PROCESS_CPUTIME_ID);
      cpu_thread0 = nowNs(CLOCK_THREAD_CPUTIME_ID);
    }
    if (!in && measuring) {
      measuring = false;
      cpu_proc1 = nowNs(CLOCK_PROCESS_CPUTIME_ID);
      cpu_thread1 = nowNs(CLOCK_THREAD_CPUTIME_ID);
    }
    if (in && last != 0) period_err.push_back(std::llabs((now - last) - expected));
    last = now;
    if (window_end != 0 && now >= window_end + 100000000) break;

    const double t = (now - t0) * 1e-9;
    for (unsigned i = 0; i < n; ++i) {
      cmd.q[i] = float(0.3 * std::sin(w * t + i));
      cmd.dq[i] = float(0.3 * w * std::cos(w * t + i));
    }
    const int64_t stamp = nowNs(CLOCK_MONOTONIC);
    cmd.stamp = uint64_t(stamp);
    robot->publishRobotCmd(cmd);
    if (in) {
      ++sent;
      ++cycles;
    }
    if (!rate.sleep() && in) ++overruns;
  }
  quor::shutdown();
  if (timed_out) {
    std::fprintf(stderr, "native_loop: no state came back within %.0f s\n", link_timeout);
    return 1;
  }

  std::lock_guard<std::mutex> g(lock);
  std::ofstream out(out_path);
  out << "{\"language\": \"C++\", \"motors\": " << n << ", \"rate\": " << rate_hz << ", \"cycles\": " << cycles
      << ", \"sent\": " << sent << ", \"received\": " << received << ", \"overruns\": " << overruns
      << ", \"cpu_process_ns\": " << (cpu_proc1 - cpu_proc0) << ", \"cpu_thread_ns\": " << (cpu_thread1 - cpu_thread0)
      << ", ";
  writeArray(out, "rtt_ns", rtt);
  out << ", ";
  writeArray(out, "period_error_ns", period_err);
  out << "}\n";
  return out ? 0 : 1;
}
