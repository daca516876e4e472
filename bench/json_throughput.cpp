// Throughput of the JSON reader and writer, and of a JointCmd's toJson and
// fromJson, next to memcpy of the same bytes measured in the same run.
//
// Run (from the repository root, after building):
//   cmake --build build -j4 --target json_throughput && build/bench/json_throughput
// Optional argument: seconds per row (default 0.5).
//
// Rows, each the median of five timed batches, in MB/s of JSON text (1 MB =
// 10^6 bytes):
//   - memcpy of a 1 MiB buffer, the reference;
//   - Reader::Read of a 1 MiB document (an array of endpoint-like objects
//     with strings, numbers, booleans, nulls and nested arrays) from a string
//     stream, and Writer::Write of the same tree, compact and pretty;
//   - toJson and fromJson of a controller_msgs/JointCmd of 12 joints, with
//     the time per call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "quor/json/elements.h"
#include "quor/json/reader.h"
#include "quor/json/writer.h"
#include "quor/msgs/controller_msgs/joint_cmd.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps a result alive so the work is not optimised away.
volatile size_t g_sink = 0;

struct Row {
  double mb_per_s;
  double us_per_call;
};

// Runs `once` in batches of about seconds/5 each; the median batch gives the
// rate for `bytes` per call.
Row measure(double seconds, size_t bytes, const std::function<void()>& once) {
  once();
  size_t calls = 1;
  for (;;) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < calls; ++i) once();
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    if (dt >= seconds / 5 || calls >= (size_t(1) << 30)) break;
    calls *= 2;
  }
  std::vector<double> per_call;
  for (int batch = 0; batch < 5; ++batch) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < calls; ++i) once();
    per_call.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(calls));
  }
  std::sort(per_call.begin(), per_call.end());
  const double t = per_call[2];
  return {static_cast<double>(bytes) / t / 1e6, t * 1e6};
}

void print(const char* name, size_t bytes, const Row& r) {
  std::printf("%-34s %9zu %12.1f %12.2f\n", name, bytes, r.mb_per_s, r.us_per_call);
}

std::string documentText(size_t at_least) {
  std::string text = "{\"items\":[";
  for (int i = 0; text.size() < at_least; ++i) {
    if (i > 0) text += ',';
    text += "{\"topic_id\":" + std::to_string(i) + ",\"topic_name\":\"/robot/joint_" + std::to_string(i) +
            "\",\"message_type\":\"controller_msgs/JointCmd\",\"md5sum\":\"0123456789abcdef0123456789abcdef\","
            "\"rate\":" + std::to_string(0.001 * i) + ",\"latch\":false,\"reliable\":true,\"note\":null,"
            "\"definition\":\"float32[] q\\nfloat32[] v\\n\\u00e9\",\"gains\":[60.5,1.25,-3e-05,1234567]}";
  }
  text += "]}";
  return text;
}

quor::controller_msgs::JointCmd jointCmd() {
  quor::controller_msgs::JointCmd cmd;
  cmd.header.seq = 123456;
  cmd.header.stamp = quor::Time(1700000000, 123456789);
  cmd.header.frame_id = "base";
  for (int i = 0; i < 12; ++i) {
    cmd.q.push_back(0.123456f * static_cast<float>(i));
    cmd.v.push_back(-1.5f * static_cast<float>(i));
    cmd.tau.push_back(12.25f);
    cmd.kp.push_back(60.0f);
    cmd.kd.push_back(1.5f);
    cmd.mode.push_back(10);
  }
  cmd.na = 12;
  return cmd;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  if (!(seconds > 0 && seconds < 600)) {
    std::fprintf(stderr, "seconds per row must lie between 0 and 600\n");
    return 2;
  }
  std::printf("%-34s %9s %12s %12s\n", "row", "bytes", "MB/s", "us/call");

  const size_t kMiB = 1 << 20;
  std::vector<char> src(kMiB, 'x');
  std::vector<char> dst(kMiB);
  print("memcpy 1 MiB (reference)", kMiB, measure(seconds, kMiB, [&] {
          std::memcpy(dst.data(), src.data(), kMiB);
          g_sink = g_sink + static_cast<unsigned char>(dst[kMiB / 2]);
        }));

  const std::string doc_text = documentText(kMiB);
  quor::json::Object doc;
  {
    std::istringstream in(doc_text);
    quor::json::Reader::Read(doc, in);
  }
  print("Reader::Read document", doc_text.size(), measure(seconds, doc_text.size(), [&] {
          quor::json::Object object;
          std::istringstream in(doc_text);
          quor::json::Reader::Read(object, in);
          g_sink = g_sink + object.Size();
        }));
  for (const bool pretty : {false, true}) {
    std::ostringstream sizing;
    quor::json::Writer(sizing, pretty).Write(doc);
    const size_t bytes = sizing.str().size();
    print(pretty ? "Writer::Write document, pretty" : "Writer::Write document, compact", bytes,
          measure(seconds, bytes, [&] {
            std::ostringstream out;
            quor::json::Writer(out, pretty).Write(doc);
            g_sink = g_sink + static_cast<size_t>(out.tellp());
          }));
  }

  const quor::controller_msgs::JointCmd cmd = jointCmd();
  const std::string cmd_text = cmd.toJson();
  print("JointCmd toJson (12 joints)", cmd_text.size(), measure(seconds, cmd_text.size(), [&] {
          g_sink = g_sink + cmd.toJson().size();
        }));
  quor::controller_msgs::JointCmd target;
  print("JointCmd fromJson (12 joints)", cmd_text.size(), measure(seconds, cmd_text.size(), [&] {
          target.fromJson(cmd_text);
          g_sink = g_sink + target.q.size();
        }));
  if (target.toJson() != cmd_text) {
    std::printf("JointCmd did not read back: %s\n", target.toJson().c_str());
    return 1;
  }
  return 0;
}
