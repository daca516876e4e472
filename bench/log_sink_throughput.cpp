// Logging through a trivial sink from 1, 4 and 8 threads, next to the same
// work without the library, measured in the same run.
//
// Run (from the repository root, after building):
//   cmake --build build -j4 --target log_sink_throughput && build/bench/log_sink_throughput
// Optional arguments: seconds per measurement (default 1) and rounds
// (default 5), e.g. build/bench/log_sink_throughput 2 7.
//
// Every thread logs the same WARN line, not forced to the screen (and with
// QUOR_LOG_SCREEN unset, so nothing is printed), as fast as it can. A row
// starts all its threads together and counts the lines they logged in the
// measured span; the figure is the median over the rounds, in millions of
// lines per second for all threads together. Rows:
//   - sink: mtrace with a sink installed that only counts the lines it gets
//     (a counter of its own thread);
//   - no sink: mtrace with no sink installed;
//   - reference: what a line does without the library: the text formatted
//     into the same 256-byte buffer, the file-name part copied into a
//     string, and the same sink called through a function pointer.
// "scale" is the rate at N threads over N times the rate of one thread:
// near 1 while the threads' lines do not hold each other up (the machine's
// other load and its cores permitting). "ratio" is the row over the
// reference at the same thread count.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/threads_rate.h"
#include "quor/runtime/log.h"

namespace {

enum class Road { kSink, kNoSink, kReference };

thread_local long long t_sink_lines = 0;

void countingSink(const quor::LogLine&) { ++t_sink_lines; }

// Kept out of line, as the library's own call is: the reference pays for a
// call with a variable argument list too.
__attribute__((noinline, format(printf, 3, 4))) void plainLine(quor::LogSink sink, const char* file,
                                                                 const char* format, ...) {
  char text[256] = {0};
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  std::string path(file);
  const std::string name = path.substr(path.find_last_of('/') + 1);
  sink(quor::LogLine{4, name, 42, "work", text});
}

// Millions of lines per second of `threads` threads for `seconds`.
double measure(Road road, int threads, double seconds) {
  return benchrate::millionsPerSecond(threads, seconds, [road](int t) {
    return [road, t](int i) {
      if (road == Road::kReference) {
        plainLine(countingSink, "src/bench/work.cpp", "line %d of thread %d", i, t);
      } else {
        quor::mtrace(4, "src/bench/work.cpp", 42, "work", false, "line %d of thread %d", i, t);
      }
    };
  });
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(0.05, std::atof(argv[1])) : 1.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int kThreadCounts[] = {1, 4, 8};
  unsetenv("QUOR_LOG_SCREEN");
  quor::set_quor_log_level(2);

  struct Row {
    const char* name;
    Road road;
  };
  const Row kRows[] = {{"sink", Road::kSink}, {"no sink", Road::kNoSink}, {"reference", Road::kReference}};
  std::printf("log lines through a trivial sink: M lines/s (median of %d x %.2f s)\n", rounds, seconds);
  std::printf("%-10s %8s %10s %7s %7s\n", "row", "threads", "M/s", "scale", "ratio");
  double single[3] = {0, 0, 0};
  for (int threads : kThreadCounts) {
    // The rows take turns within each round, so a change in the machine's
    // other load meets all of them alike.
    std::vector<double> samples[3];
    for (int i = 0; i < rounds; ++i) {
      for (int r = 0; r < 3; ++r) {
        quor::setLogSink(kRows[r].road == Road::kSink ? countingSink : nullptr);
        samples[r].push_back(measure(kRows[r].road, threads, seconds));
      }
    }
    double rate[3] = {0, 0, 0};
    for (int r = 0; r < 3; ++r) {
      rate[r] = benchrate::median(samples[r]);
      if (threads == 1) single[r] = rate[r];
    }
    for (int r = 0; r < 3; ++r) {
      const double scale = single[r] > 0 ? rate[r] / (threads * single[r]) : 0.0;
      std::printf("%-10s %8d %10.2f %7.2f %7.3f\n", kRows[r].name, threads, rate[r], scale,
                  rate[2] > 0 ? rate[r] / rate[2] : 0.0);
    }
    std::fflush(stdout);
  }
  quor::setLogSink(nullptr);
  return 0;
}
