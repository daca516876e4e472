// One-way latency of the middleware's DDS road against raw Fast DDS, measured
// in the same run on loopback.
//
// Run (from the repository root, after building):
//   cmake --build build -j3 --target latency_pingpong && build/bench/latency_pingpong
// Optional arguments: rounds for the small rows and for the 64 KiB rows
// (defaults 5000 and 1000), e.g. build/bench/latency_pingpong 20000 2000.
//
// The program forks: the child echoes, the parent pings. Each row sends one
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fastrtps/Domain.h>
#include <fastrtps/TopicDataType.h>
#include <fastrtps/attributes/ParticipantAttributes.h>
#include <fastrtps/attributes/PublisherAttributes.h>
#include <fastrtps/attributes/SubscriberAttributes.h>
#include <fastrtps/participant/Participant.h>
#include <fastrtps/publisher/Publisher.h>
#include <fastrtps/subscriber/SampleInfo.h>
#include <fastrtps/subscriber/Subscriber.h>
#include <fastrtps/subscriber/SubscriberListener.h>

#include "platform/clock.h"
#include "platform/env.h"
#include "quor/msgs/controller_msgs/joint_cmd.h"
#include "quor/msgs/std_msgs/string.h"
#include "quor/node/dds/transport_settings.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber.h"
#include "quor/runtime/caller_id.h"
#include "quor/runtime/init.h"
#include "quor/runtime/log.h"

namespace {

namespace fr = eprosima::fastrtps;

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

struct Stats {
  std::vector<double> us;
  int lost = 0;
  double at(double q) const {
    if (us.empty()) return 0.0;
    const size_t i = std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())));
    return us[i];
  }
};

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

struct RawSample {
  std::vector<uint8_t> data;
};

// A plain octet sequence in CDR: encapsulation, count, octets.
class RawType : public fr::TopicDataType {
 public:
  RawType() {
    setName("RawOctets");
    m_typeSize = 0x800044;
    m_isGetKeyDefined = false;
  }
  bool serialize(void* data, fr::rtps::SerializedPayload_t* payload) override {
    const auto* sample = static_cast<RawSample*>(data);
    const uint32_t n = static_cast<uint32_t>(sample->data.size());
    if (payload->max_size < 8 + n) return false;
    payload->data[0] = 0;
    payload->data[1] = 1;  // CDR little-endian
    payload->data[2] = payload->data[3] = 0;
    std::memcpy(payload->data + 4, &n, 4);
    if (n != 0) std::memcpy(payload->data + 8, sample->data.data(), n);
    payload->length = 8 + n;
    payload->encapsulation = CDR_LE;
    return true;
  }
  bool deserialize(fr::rtps::SerializedPayload_t* payload, void* data) override {
    if (payload->length < 8) return false;
    uint32_t n = 0;
    std::memcpy(&n, payload->data + 4, 4);
    if (n > payload->length - 8) return false;
    static_cast<RawSample*>(data)->data.assign(payload->data + 8, payload->data + 8 + n);
    return true;
  }
  std::function<uint32_t()> getSerializedSizeProvider(void* data) override {
    return [data] { return 8 + static_cast<uint32_t>(static_cast<RawSample*>(data)->data.size()); };
  }
  void* createData() override { return new RawSample(); }
  void deleteData(void* data) override { delete static_cast<RawSample*>(data); }
  bool getKey(void*, fr::rtps::InstanceHandle_t*, bool) override { return false; }
};

std::string rawTopic(const char* way, int row) {
  return std::string("raw_") + way + std::to_string(row) + "@" + quor::getDomainID();
}

fr::Participant* rawParticipant(const char* name, RawType* type) {
  fr::ParticipantAttributes attributes;
  fr::Domain::getDefaultParticipantAttributes(attributes);
  auto& discovery = attributes.rtps.builtin.discovery_config;
  discovery.discoveryProtocol = fr::rtps::DiscoveryProtocol_t::SIMPLE;
  discovery.use_SIMPLE_EndpointDiscoveryProtocol = true;
  discovery.m_simpleEDP.use_PublicationWriterANDSubscriptionReader = true;
  discovery.m_simpleEDP.use_PublicationReaderANDSubscriptionWriter = true;
  discovery.leaseDuration = fr::Duration_t(20, 0);
  discovery.leaseDuration_announcementperiod = fr::Duration_t(3, 0);
  discovery.initial_announcements.count = 30;
  discovery.initial_announcements.period = fr::Duration_t(0.1);
  quor::applyTransports(quor::readTransportSettings(), attributes);
  attributes.rtps.setName(name);
  fr::Participant* participant = fr::Domain::createParticipant(attributes, nullptr);
  if (participant != nullptr) fr::Domain::registerType(participant, type);
  return participant;
}

// The Publisher's writer QoS.
fr::Publisher* rawWriter(fr::Participant* participant, const std::string& topic) {
  fr::PublisherAttributes a;
  fr::Domain::getDefaultPublisherAttributes(a);
  a.topic.topicDataType = "RawOctets";
  a.topic.topicName = topic;
  a.historyMemoryPolicy = fr::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
  a.topic.topicKind = fr::rtps::NO_KEY;
  a.topic.historyQos.kind = fr::KEEP_LAST_HISTORY_QOS;
  a.topic.historyQos.depth = 10;
  a.qos.m_reliability.kind = fr::RELIABLE_RELIABILITY_QOS;
  a.qos.m_reliability.max_blocking_time = fr::Duration_t(10, 0);
  a.qos.m_publishMode.kind = fr::ASYNCHRONOUS_PUBLISH_MODE;
  a.qos.disable_heartbeat_piggyback = true;
  a.times.heartbeatPeriod = fr::Duration_t(3, 0);
  a.times.nackResponseDelay = fr::Duration_t(0.1);
  return fr::Domain::createPublisher(participant, a, nullptr);
}

// The subscriber's reader QoS.
fr::Subscriber* rawReader(fr::Participant* participant, const std::string& topic, bool reliable,
                          fr::SubscriberListener* listener) {
  fr::SubscriberAttributes a;
  fr::Domain::getDefaultSubscriberAttributes(a);
  a.topic.topicDataType = "RawOctets";
  a.topic.topicName = topic;
  a.historyMemoryPolicy = fr::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
  a.qos.m_durability.kind = fr::VOLATILE_DURABILITY_QOS;
  if (reliable) a.qos.m_reliability.kind = fr::RELIABLE_RELIABILITY_QOS;
  a.topic.topicKind = fr::rtps::NO_KEY;
  a.topic.historyQos.kind = fr::KEEP_LAST_HISTORY_QOS;
  a.topic.historyQos.depth = 1;
  a.qos.m_reliability.max_blocking_time = fr::Duration_t(10, 0);
  return fr::Domain::createSubscriber(participant, a, listener);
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
  std::sort(ours->us.begin(), ours->us.end());
  std::sort(raw->us.begin(), raw->us.end());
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
              ours.us.empty() ? 0.0 : ours.us.back(), cell(raw, 0.5), cell(raw, 0.9),
              cell(raw, 0.99), raw.us.empty() ? 0.0 : raw.us.back(),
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

}  // namespace

int main(int argc, char** argv) {
  const int small_rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  const int large_rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  // One domain id for both processes, unlike any other run on the machine.
  std::string domain;
  const std::string hex = quor::guid::uuid();
  for (int i = 0; i < 6; ++i) {
    if (i) domain += ':';
    domain += hex.substr(static_cast<size_t>(2 * i), 2);
  }
  platform::setEnv("QUOR_DOMAIN_ID", domain);

  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) pong();
  const int rc = ping(small_rounds, large_rounds);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::fflush(stdout);
  _exit(rc);
}
