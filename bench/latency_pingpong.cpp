// One-way latency of the middleware's DDS road against raw Fast DDS, measured
// in the same run on loopback.
//
// Run (from the repository root, after building):
//   cmake --build build -j3 --target latency_pingpong && build/bench/latency_pingpong
// Optional arguments: rounds for the small rows and for the 64 KiB rows
// (defaults 5000 and 1000), e.g. build/bench/latency_pingpong 20000 2000.
//
// Two passes: every writer synchronous (the default), then every writer
// asynchronous (ours through a default writer profile, raw directly), so
// the cost of the asynchronous writer thread stays visible in the tails.
// Each pass forks two processes: one echoes, the other pings. Each row sends one
// message at a time and waits for its echo; one-way latency is half the
// round trip, measured from before publish to the moment the user's
// callback (ours) or the reader's listener (raw) sees the echo. Rows:
//   - a controller_msgs/JointCmd of 8 joints (about 200 bytes of payload)
//     and a 64 KiB std_msgs/String;
//   - subscriptions reliable and best-effort.
// Ours: quor::Publisher and quor::subscribe on the DDS node, callbacks on
// the subscription's delivery pool. Raw: one Fast DDS participant per
// process with the node's transports and discovery settings, writers and
// readers with the same QoS as the Publisher and the subscriber, a plain
// octet-sequence type, and the echo written from the library's listener
// thread. Both carry payloads of the same size.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fastrtps/subscriber/SampleInfo.h>

#include "bench/raw_dds.h"
#include "bench/round_trip.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "quor/msgs/controller_msgs/joint_cmd.h"
#include "quor/msgs/std_msgs/string.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber.h"
#include "quor/runtime/caller_id.h"
#include "quor/process/init.h"
#include "quor/runtime/log.h"

namespace {

namespace fr = eprosima::fastrtps;
using rawdds::RawSample;
using rawdds::RawType;
using rawdds::rawParticipant;
using rawdds::rawReader;

// Publish mode of the pass being run: the raw writers take it directly, ours
// through the default writer profile of the working directory.
fr::PublishModeQosPolicyKind g_mode = fr::SYNCHRONOUS_PUBLISH_MODE;

fr::Publisher* rawWriter(fr::Participant* participant, const std::string& topic) {
  return rawdds::rawWriter(participant, topic, 10, g_mode);
}

struct Row {
  const char* name;
  bool large;
  bool reliable;
};

const Row kRows[] = {
    {"JointCmd 8 joints, reliable", false, true},
    {"JointCmd 8 joints, best-effort", false, false},
    {"64 KiB, reliable", true, true},
    {"64 KiB, best-effort", true, false},
};
constexpr int kRowCount = sizeof(kRows) / sizeof(kRows[0]);
constexpr size_t kLargeText = 64 * 1024 - 32 - 4;
constexpr int kWarmup = 200;
constexpr int64_t kReplyTimeoutNs = 200 * 1000 * 1000;

int64_t now() { return platform::steadyNanos(); }

// --- message fill and sequence numbers ---

quor::controller_msgs::JointCmd jointCmd(uint32_t seq) {
  quor::controller_msgs::JointCmd msg;
  msg.header.seq = seq;
  msg.header.frame_id = "base";
  msg.na = 8;
  msg.q.assign(8, 0.1f);
  msg.v.assign(8, 0.2f);
  msg.tau.assign(8, 0.3f);
  msg.kp.assign(8, 40.0f);
  msg.kd.assign(8, 1.5f);
  msg.mode.assign(8, 10);
  return msg;
}

uint32_t seqOf(const quor::controller_msgs::JointCmd& msg) { return msg.header.seq; }

void setSeq(quor::controller_msgs::JointCmd& msg, uint32_t seq) { msg.header.seq = seq; }

void setSeq(quor::std_msgs::String& msg, uint32_t seq);

quor::std_msgs::String largeText(uint32_t seq) {
  quor::std_msgs::String msg;
  msg.data.assign(kLargeText, 'x');
  setSeq(msg, seq);
  return msg;
}

void setSeq(quor::std_msgs::String& msg, uint32_t seq) {
  char head[11];
  std::snprintf(head, sizeof(head), "%010u", seq);
  std::memcpy(&msg.data[0], head, 10);
}

uint32_t seqOf(const quor::std_msgs::String& msg) {
  if (msg.data.size() < 10) return 0;
  return static_cast<uint32_t>(std::strtoul(msg.data.substr(0, 10).c_str(), nullptr, 10));
}

int payloadSize(const Row& row) {
  return 32 + (row.large ? largeText(0).serializedLength() : jointCmd(0).serializedLength());
}

// --- waiting for one echo ---

using roundtrip::Reply;
using roundtrip::Stats;

// One round: publishes `seq` and waits for its echo. The one-way latency in
// microseconds goes to `stats`, or a loss is counted.
template <class Send>
void pingOnce(Reply& reply, uint32_t seq, Send& send, Stats* stats) {
  reply.expect(seq);
  const int64_t t0 = now();
  send(seq);
  const int64_t t1 = reply.wait(kReplyTimeoutNs);
  if (stats == nullptr) return;
  if (t1 == 0) {
    ++stats->lost;
    return;
  }
  stats->us.push_back(static_cast<double>(t1 - t0) / 2000.0);
}

// Publishes until the first echo comes back: both directions are matched.
template <class Send>
bool waitForPath(Reply& reply, Send& send) {
  for (int i = 0; i < 300; ++i) {
    reply.expect(0);
    send(0);
    if (reply.wait(100 * 1000 * 1000) != 0) return true;
  }
  return false;
}

// --- ours ---

std::string ourTopic(const char* way, int row) {
  return std::string("/bench/") + way + std::to_string(row);
}

template <class T>
std::shared_ptr<quor::SubscriberBase> ourEcho(int row, const T& prototype,
                                              std::vector<std::shared_ptr<quor::Publisher>>* keep) {
  auto publisher = std::make_shared<quor::Publisher>(ourTopic("pong", row), prototype);
  quor::nh()->advertise(*publisher, false, 10);
  keep->push_back(publisher);
  quor::Publisher* out = publisher.get();
  return quor::subscribe<T>(
      ourTopic("ping", row), [out](const std::shared_ptr<const T>& msg) { out->publish(*msg); },
      false, kRows[row].reliable, -1);
}

// The pinging side of one row through the middleware.
template <class T>
class OurPinger {
 public:
  OurPinger(int row, T prototype)
      : msg_(std::move(prototype)), publisher_(ourTopic("ping", row), msg_) {
    quor::nh()->advertise(publisher_, false, 10);
    Reply* reply = &reply_;
    sub_ = quor::subscribe<T>(
        ourTopic("pong", row),
        [reply](const std::shared_ptr<const T>& msg) {
          const int64_t at = now();
          reply->arrive(seqOf(*msg), at);
        },
        false, kRows[row].reliable, -1);
    // The message is filled once; a round only stamps its sequence number
    // and publishes, which serializes it.
    send_ = [this](uint32_t seq) {
      setSeq(msg_, seq);
      publisher_.publish(msg_);
    };
  }
  bool connect() { return waitForPath(reply_, send_); }
  void round(Stats* stats) { pingOnce(reply_, ++seq_, send_, stats); }

 private:
  T msg_;
  quor::Publisher publisher_;
  Reply reply_;
  std::shared_ptr<quor::Subscriber<T>> sub_;
  std::function<void(uint32_t)> send_;
  uint32_t seq_ = 0;
};

// --- raw Fast DDS ---

std::string rawTopic(const char* way, int row) {
  return std::string("raw_") + way + std::to_string(row) + "@" + quor::getDomainID();
}


uint32_t rawSeq(const RawSample& sample) {
  uint32_t seq = 0;
  if (sample.data.size() >= 4) std::memcpy(&seq, sample.data.data(), 4);
  return seq;
}

// Echoes every sample on the listener thread.
class RawEcho : public fr::SubscriberListener {
 public:
  explicit RawEcho(fr::Publisher* out) : out_(out) {}
  void onNewDataMessage(fr::Subscriber* sub) override {
    fr::SampleInfo_t info;
    while (sub->takeNextData(&sample_, &info)) {
      if (info.sampleKind == fr::rtps::ALIVE) out_->write(&sample_);
    }
  }

 private:
  fr::Publisher* out_;
  RawSample sample_;
};

class RawArrival : public fr::SubscriberListener {
 public:
  explicit RawArrival(Reply* reply) : reply_(reply) {}
  void onNewDataMessage(fr::Subscriber* sub) override {
    fr::SampleInfo_t info;
    while (sub->takeNextData(&sample_, &info)) {
      if (info.sampleKind == fr::rtps::ALIVE) reply_->arrive(rawSeq(sample_), now());
    }
  }

 private:
  Reply* reply_;
  RawSample sample_;
};

// The pinging side of one row through raw Fast DDS.
class RawPinger {
 public:
  RawPinger(fr::Participant* participant, int row) : arrival_(&reply_) {
    writer_ = rawWriter(participant, rawTopic("ping", row));
    reader_ = rawReader(participant, rawTopic("pong", row), kRows[row].reliable, &arrival_);
    sample_.data.assign(static_cast<size_t>(payloadSize(kRows[row])), 7);
    send_ = [this](uint32_t seq) {
      std::memcpy(sample_.data.data(), &seq, 4);
      writer_->write(&sample_);
    };
  }
  ~RawPinger() {
    if (reader_ != nullptr) fr::Domain::removeSubscriber(reader_);
    if (writer_ != nullptr) fr::Domain::removePublisher(writer_);
  }
  bool connect() { return writer_ && reader_ && waitForPath(reply_, send_); }
  void round(Stats* stats) { pingOnce(reply_, ++seq_, send_, stats); }

 private:
  Reply reply_;
  RawArrival arrival_;
  fr::Publisher* writer_ = nullptr;
  fr::Subscriber* reader_ = nullptr;
  RawSample sample_;
  std::function<void(uint32_t)> send_;
  uint32_t seq_ = 0;
};

// Runs a row: both roads warmed up, then blocks of rounds taken in turn, so
// the load of the machine falls on both alike.
template <class T>
void runRow(fr::Participant* participant, int row, int rounds, T prototype, Stats* ours,
            Stats* raw) {
  OurPinger<T> our_pinger(row, std::move(prototype));
  RawPinger raw_pinger(participant, row);
  if (!our_pinger.connect()) ours->lost = -1;
  if (!raw_pinger.connect()) raw->lost = -1;
  if (ours->lost < 0 || raw->lost < 0) return;
  for (int i = 0; i < kWarmup; ++i) {
    our_pinger.round(nullptr);
    raw_pinger.round(nullptr);
  }
  constexpr int kBlock = 50;
  for (int done = 0; done < rounds; done += kBlock) {
    const int n = std::min(kBlock, rounds - done);
    for (int i = 0; i < n; ++i) our_pinger.round(ours);
    for (int i = 0; i < n; ++i) raw_pinger.round(raw);
  }
  ours->sort();
  raw->sort();
}

// --- the two processes ---

[[noreturn]] void pong() {
  quor::set_quor_log_level(0);
  quor::init("bench_pong", {}, quor::NODE_DDS, "", false);
  std::vector<std::shared_ptr<quor::Publisher>> publishers;
  std::vector<std::shared_ptr<quor::SubscriberBase>> subscribers;
  for (int row = 0; row < kRowCount; ++row) {
    if (kRows[row].large) {
      subscribers.push_back(ourEcho(row, quor::std_msgs::String(), &publishers));
    } else {
      subscribers.push_back(ourEcho(row, quor::controller_msgs::JointCmd(), &publishers));
    }
  }
  static RawType type;
  fr::Participant* participant = rawParticipant("bench_pong_raw", &type);
  std::vector<std::unique_ptr<RawEcho>> echoes;
  for (int row = 0; participant != nullptr && row < kRowCount; ++row) {
    fr::Publisher* writer = rawWriter(participant, rawTopic("pong", row));
    echoes.push_back(std::make_unique<RawEcho>(writer));
    rawReader(participant, rawTopic("ping", row), kRows[row].reliable, echoes.back().get());
  }
  for (;;) pause();
}

void printRow(const char* name, const Stats& ours, const Stats& raw) {
  auto cell = [](const Stats& s, double q) { return s.lost < 0 ? 0.0 : s.at(q); };
  std::printf("%-32s | %8.1f %8.1f %8.1f %8.1f | %8.1f %8.1f %8.1f %8.1f | %6.2f %6.2f | %d/%d\n",
              name, cell(ours, 0.5), cell(ours, 0.9), cell(ours, 0.99),
              ours.max(), cell(raw, 0.5), cell(raw, 0.9), cell(raw, 0.99), raw.max(),
              cell(raw, 0.5) > 0 ? cell(ours, 0.5) / cell(raw, 0.5) : 0.0,
              cell(raw, 0.99) > 0 ? cell(ours, 0.99) / cell(raw, 0.99) : 0.0, ours.lost, raw.lost);
  std::fflush(stdout);
}

int ping(int small_rounds, int large_rounds) {
  quor::set_quor_log_level(0);
  quor::init("bench_ping", {}, quor::NODE_DDS, "", false);
  static RawType type;
  fr::Participant* participant = rawParticipant("bench_ping_raw", &type);
  if (participant == nullptr) {
    std::printf("raw participant could not be created\n");
    return 1;
  }
  std::printf("one-way latency in microseconds (round trip / 2), loopback UDP, two processes\n");
  std::printf("%-32s | %35s | %35s | %13s | lost\n", "", "ours: p50 p90 p99 max",
              "raw Fast DDS: p50 p90 p99 max", "ours/raw p50 p99");
  for (int row = 0; row < kRowCount; ++row) {
    const int rounds = kRows[row].large ? large_rounds : small_rounds;
    Stats ours;
    Stats raw;
    if (kRows[row].large) {
      runRow(participant, row, rounds, largeText(0), &ours, &raw);
    } else {
      runRow(participant, row, rounds, jointCmd(0), &ours, &raw);
    }
    printRow(kRows[row].name, ours, raw);
  }
  std::printf("payload bytes: small %d, large %d; rounds: small %d, large %d\n",
              payloadSize(kRows[0]), payloadSize(kRows[2]), small_rounds, large_rounds);
  return 0;
}

// Ours takes its writers' publish mode from this default profile file of
// the working directory, as a user would make them asynchronous.
bool writeAsyncProfile(const std::string& dir) {
  const std::string path = dir + "/QUOR_DEFAULT_FASTRTPS_PROFILES.xml";
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  std::fputs(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
      "<profiles xmlns=\"http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles\">\n"
      "  <publisher profile_name=\"async\" is_default_profile=\"true\">\n"
      "    <qos><publishMode><kind>ASYNCHRONOUS</kind></publishMode></qos>\n"
      "  </publisher>\n"
      "</profiles>\n",
      file);
  return std::fclose(file) == 0;
}

// One pass in fresh processes (the node starts once per process) on a domain
// id unlike any other run on the machine: the child echoes, the other pings.
int runPass(int small_rounds, int large_rounds) {
  platform::setEnv("QUOR_DOMAIN_ID", roundtrip::randomDomainId());
  const pid_t echo = fork();
  if (echo < 0) return 1;
  if (echo == 0) pong();
  const pid_t pinger = fork();
  int rc = 1;
  if (pinger == 0) {
    std::fflush(stdout);
    _exit(ping(small_rounds, large_rounds));
  }
  if (pinger > 0) {
    int status = 0;
    waitpid(pinger, &status, 0);
    rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  kill(echo, SIGKILL);
  waitpid(echo, nullptr, 0);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const int small_rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  const int large_rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  platform::unsetEnv("QUOR_SKIP_DEFAULT_XML_FILE");
  platform::unsetEnv("QUOR_FASTRTPS_DEFAULT_PROFILES_FILE");
  char dir_template[] = "/tmp/quor_pingpong_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr || chdir(dir) != 0) return 1;

  std::printf("== publish mode: synchronous (the default), ours and raw ==\n");
  std::fflush(stdout);
  int rc = runPass(small_rounds, large_rounds);
  std::printf("\n== publish mode: asynchronous (ours through a writer profile), ours and raw ==\n");
  std::fflush(stdout);
  g_mode = fr::ASYNCHRONOUS_PUBLISH_MODE;
  if (!writeAsyncProfile(dir)) return 1;
  rc |= runPass(small_rounds, large_rounds);

  std::remove((std::string(dir) + "/QUOR_DEFAULT_FASTRTPS_PROFILES.xml").c_str());
  rmdir(dir);
  return rc;
}
