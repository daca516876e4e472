// In-process publishing on independent topics from 1, 4 and 8 threads, next
// to the same work through a plain std::function, measured in the same run.
//
// Run (from the repository root, after building):
//   cmake --build build -j4 --target intra_process_throughput && build/bench/intra_process_throughput
// Optional arguments: seconds per measurement (default 1) and rounds
// (default 3), e.g. build/bench/intra_process_throughput 2 5.
//
// Each thread has a topic of its own: an in-process publisher and one typed
// subscriber of std_msgs/String whose function counts what it receives. A
// row starts all its threads together and counts the publishes they made in
// the measured span; the figure is the median over the rounds, in millions
// of publishes per second for all threads together. Rows:
//   - bytes: publish(const Msg&), serialized and handed to the subscriber's
//     callback, which reads a fresh message from the bytes;
//   - shared: publish of a shared message, handed on as it is;
//   - reference: what the bytes row does without the middleware: the
//     message serialized behind a caller-id block into a fresh buffer, and
//     a std::function that reads the caller id and a fresh message from it
//     and calls the same subscriber function.
// "scale" is the rate at N threads over N times the rate of one thread:
// near 1 while threads on independent topics do not hold each other up
// (the machine's other load and its cores permitting). "ratio" is the row
// over the reference at the same thread count.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "quor/msgs/std_msgs/string.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber.h"
#include "quor/process/init.h"
#include "quor/runtime/caller_id.h"
#include "quor/runtime/log.h"
#include "bench/round_trip.h"
#include "bench/threads_rate.h"

namespace {

using quor::std_msgs::String;
using StringPtr = std::shared_ptr<const String>;

enum class Road { kBytes, kShared, kReference };

// One thread's topic: its publisher, its subscriber and what the
// subscriber's function counted. Lanes share no cache line.
struct alignas(64) Lane {
  std::shared_ptr<quor::Publisher> publisher;
  std::shared_ptr<quor::Subscriber<String, void>> subscriber;
  std::function<void(unsigned char*, int)> plain;
  std::atomic<long long> received{0};
};

std::function<void(const StringPtr&)> counting(Lane* lane) {
  return [lane](const StringPtr& msg) {
    if (!msg->data.empty()) lane->received.fetch_add(1, std::memory_order_relaxed);
  };
}

// The reference's receiving side: a typed subscriber's reading of a payload.
std::function<void(unsigned char*, int)> plainReader(Lane* lane) {
  auto user = counting(lane);
  return [user](unsigned char* data, int len) {
    auto msg = std::make_shared<String>();
    msg->caller_id = quor::getCallerId(data, len);
    if (msg->deserialize(data + quor::kCallerIdBlockSize, len - quor::kCallerIdBlockSize) < 0) {
      return;
    }
    user(StringPtr(std::move(msg)));
  };
}

// The reference's sending side: a publisher's serializing of `message`.
void plainPublish(const Lane& lane, const String& message) {
  const int length = message.serializedLength();
  const int size = length + quor::kCallerIdBlockSize;
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  quor::setCallerId(buffer.data(), size, "");
  if (message.serialize(buffer.data() + quor::kCallerIdBlockSize, length) < 0) return;
  lane.plain(buffer.data(), size);
}

// Millions of publishes per second of `threads` threads, each on its own
// lane, for `seconds`.
double measure(Road road, std::vector<std::unique_ptr<Lane>>& lanes, int threads, double seconds) {
  return benchrate::millionsPerSecond(threads, seconds, [&lanes, road](int t) {
    Lane* lane = lanes[static_cast<size_t>(t)].get();
    String message;
    message.data = "lane " + std::to_string(t);
    const std::shared_ptr<const quor::Msg> as_msg = std::make_shared<const String>(message);
    return [lane, message, as_msg, road](int) {
      switch (road) {
        case Road::kBytes:
          lane->publisher->publish(message);
          break;
        case Road::kShared:
          lane->publisher->publish(as_msg);
          break;
        case Road::kReference:
          plainPublish(*lane, message);
          break;
      }
    };
  });
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(0.05, std::atof(argv[1])) : 1.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int kThreadCounts[] = {1, 4, 8};
  const int max_threads = 8;

  // In-process delivery needs a started node; nothing leaves the process.
  platform::setEnv("QUOR_DOMAIN_ID", roundtrip::randomDomainId());
  quor::set_quor_log_level(0);
  quor::init("bench_intra", {}, quor::NODE_DDS, "", false);

  std::vector<std::unique_ptr<Lane>> lanes;
  for (int t = 0; t < max_threads; ++t) {
    lanes.push_back(std::make_unique<Lane>());
    Lane* lane = lanes.back().get();
    const std::string topic = "bench_intra_" + std::to_string(t);
    lane->publisher = quor::advertise<String>(topic, true, 1);
    lane->subscriber = quor::subscribe<String>(topic, counting(lane), false, false, 1);
    lane->plain = plainReader(lane);
  }

  struct Row {
    const char* name;
    Road road;
  };
  const Row kRows[] = {{"bytes", Road::kBytes}, {"shared", Road::kShared},
                       {"reference", Road::kReference}};
  std::printf("in-process publishes, one topic per thread: M publishes/s (median of %d x %.2f s)\n",
              rounds, seconds);
  std::printf("%-10s %8s %10s %7s %7s\n", "row", "threads", "M/s", "scale", "ratio");
  double single[3] = {0, 0, 0};
  for (int threads : kThreadCounts) {
    double rate[3] = {0, 0, 0};
    for (int r = 0; r < 3; ++r) {
      std::vector<double> samples;
      for (int i = 0; i < rounds; ++i) {
        samples.push_back(measure(kRows[r].road, lanes, threads, seconds));
      }
      rate[r] = benchrate::median(samples);
      if (threads == 1) single[r] = rate[r];
    }
    for (int r = 0; r < 3; ++r) {
      const double scale = single[r] > 0 ? rate[r] / (threads * single[r]) : 0.0;
      std::printf("%-10s %8d %10.2f %7.2f %7.3f\n", kRows[r].name, threads, rate[r], scale,
                  rate[2] > 0 ? rate[r] / rate[2] : 0.0);
    }
    std::fflush(stdout);
  }
  long long received = 0;
  for (const auto& lane : lanes) received += lane->received.load();
  std::printf("deliveries counted: %lld\n", received);
  std::fflush(stdout);
  // The node's exit handlers run on the way out.
  for (auto& lane : lanes) lane->subscriber.reset();
  return 0;
}
