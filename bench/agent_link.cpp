// Round trip and throughput of the agent link, over TCP and over UDP, next
// to the DDS road, measured in the same run on loopback 127.0.0.1.
//
// Run (from the repository root, after building):
//   cmake --build build -j4 --target agent_link && build/bench/agent_link
// Options, defaults in brackets:
//   --rounds=N        round trips of the command message [5000]
//   --large-rounds=N  round trips of the 1 MiB message [200]
//   --seconds=S       streaming time of each row [3]
//   --window=N        command messages in flight while streaming [8]
//   --large-window=N  1 MiB messages in flight while streaming [2]
//   --roads=LIST      some of dds,tcp,udp [dds,tcp,udp]
// A longer run: --rounds=50000 --large-rounds=2000 --seconds=20.
//
// Messages: the command a 1 kHz control loop sends, controller_msgs/JointCmd
// filled by the SDK for the wheel-legged robot's 16 motors; and a
// std_msgs/String whose wire form is 1 MiB.
//
// A node starts once per process, so every road runs in fresh processes:
//   - DDS: an echo process that subscribes topic T and publishes each
//     message back on T + "_echo" (the measuring process subscribes it), both
//     on the DDS node with one random domain id of their own. The command
//     travels best-effort, as the simulator subscribes it; the 1 MiB message
//     reliable, so that a lost fragment is sent again, not the sample lost.
//   - agent TCP and agent UDP: this benchmark's own agent, listening where an
//     agent listens (TCP 127.0.0.1:11315, UDP 127.0.0.1:11316), and the
//     measuring process, whose node is the agent node (QUOR_AGENT_IP, and
//     QUOR_AGENT_UDP=1 for UDP). A road whose port is taken is skipped.
// The measuring process is the same on all three roads.
//
// The agent is this benchmark's, not the tests' agent: that one keeps every
// frame it ever received, copies all bytes received so far on each wake and
// passes them through an in-memory link polled every 20 ms, all of which
// would show up in the figures (and grow with every 1 MiB echo). This one
// uses the library's own frame code (stream parser, frame encoder, UDP
// fragments), learns the node's endpoints from their announcements,
// confirms them over TCP as an agent does, and sends each data frame of a
// publisher of T straight back on the channel of the subscription of
// T + "_echo", on one thread. Its datagrams go out unpaced; the node's own
// pause between the datagrams of one message is the link's and stays in the
// figures.
//
// Round trip: one message at a time, from before publish until the
// subscriber's callback sees its echo; an echo missing after the row's
// bound counts as lost (over UDP one lost datagram loses its whole
// message). Throughput: messages streamed for the row's time with at most
// `window` in flight; when no echo comes for the bound, those in flight
// count as lost and streaming goes on. msg/s counts echoes that came back;
// MB/s is that times the message's wire size (10^6 bytes, one way). Every
// echo is compared byte for byte with the message sent; "corrupt" counts
// those that differ.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/round_trip.h"
#include "kestsdk/conversions.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "quor/msgs/controller_msgs/joint_cmd.h"
#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/msgs/std_msgs/string.h"
#include "quor/node/agent/agent_frame.h"
#include "quor/node/agent/frame_parser.h"
#include "quor/node/agent/udp_fragments.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber.h"
#include "quor/process/init.h"
#include "quor/runtime/log.h"

namespace {

using quor::quor_msgs::TopicInfo;
using roundtrip::Reply;
using roundtrip::Stats;

constexpr int64_t kMs = 1000 * 1000;
constexpr uint16_t kTcpPort = 11315;
constexpr uint16_t kUdpPort = 11316;
constexpr unsigned kMotors = 16;
constexpr size_t kLargeWire = 1 << 20;
constexpr const char* kEchoSuffix = "_echo";
constexpr int64_t kConnectBoundNs = 30000 * kMs;
constexpr int64_t kRoundTripBudgetNs = 60000 * kMs;

int64_t now() { return platform::steadyNanos(); }

// --- options and the rows ---

struct Options {
  int rounds = 5000;
  int large_rounds = 200;
  double seconds = 3.0;
  int window = 8;
  int large_window = 2;
  bool roads[3] = {true, true, true};
};

enum Road { kDds, kTcp, kUdp };
const char* const kRoadNames[] = {"DDS", "agent TCP", "agent UDP"};
constexpr int kRoadCount = 3;

struct Kind {
  const char* name;
  const char* topic;
  bool reliable;
  int warmup;
  // How long a round trip, or streaming without any echo, may take before
  // what is in flight counts as lost.
  int64_t bound_ns;
  // Rounds lost in a row that end the row: the road has gone.
  int give_up;
};
const Kind kKinds[] = {
    {"JointCmd 16 motors", "/bench/agent_link/cmd", false, 200, 200 * kMs, 50},
    {"1 MiB String", "/bench/agent_link/blob", true, 5, 2000 * kMs, 5},
};
constexpr int kKindCount = 2;

// What a measuring process sends back for one row; plain bytes over a pipe.
struct RowResult {
  int road = 0;
  int kind = 0;
  int connected = 0;
  int wire_bytes = 0;
  int rounds = 0;
  int lost = 0;
  double p50 = 0, p99 = 0, mean = 0, max = 0;
  int window = 0;
  long long streamed = 0;
  long long stream_lost = 0;
  double stream_seconds = 0;
  long long corrupt = 0;
  double perSecond() const { return stream_seconds > 0 ? static_cast<double>(streamed) / stream_seconds : 0.0; }
  double megabytesPerSecond() const { return perSecond() * wire_bytes / 1e6; }
};

// --- the messages ---

std::vector<uint8_t> wireOf(const quor::Msg& msg) {
  std::vector<uint8_t> out(static_cast<size_t>(std::max(0, msg.serializedLength())));
  if (!out.empty() && msg.serialize(out.data(), static_cast<int>(out.size())) < 0) out.clear();
  return out;
}

// The command as the SDK fills it from a controller's RobotCmd.
quor::controller_msgs::JointCmd commandMessage() {
  kestsdk::RobotCmd cmd;
  for (unsigned i = 0; i < kMotors; ++i) {
    cmd.mode.push_back(10);
    cmd.q.push_back(0.1f * static_cast<float>(i));
    cmd.dq.push_back(-0.05f * static_cast<float>(i));
    cmd.tau.push_back(1.5f);
    cmd.Kp.push_back(40.0f);
    cmd.Kd.push_back(1.2f);
  }
  auto msg = kestsdk::sizedJointCmd(kMotors);
  kestsdk::fillJointCmd(cmd, kMotors, &msg);
  return msg;
}

// The header's sequence number leads the command's wire form.
constexpr size_t kCommandSeqAt = 0;
void stamp(quor::controller_msgs::JointCmd* msg, uint32_t seq) { msg->header.seq = seq; }

// Letters that differ from byte to byte, so a misplaced piece shows.
quor::std_msgs::String largeMessage() {
  quor::std_msgs::String msg;
  msg.data.resize(kLargeWire - 4);
  uint32_t x = 2463534242u;
  for (char& c : msg.data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>('a' + x % 26);
  }
  return msg;
}

// The sequence number takes the first four bytes of the text, after its count.
constexpr size_t kLargeSeqAt = 4;
void stamp(quor::std_msgs::String* msg, uint32_t seq) { std::memcpy(&msg->data[0], &seq, 4); }

// --- the measuring side ---

// Echoes counted while streaming: only those of messages sent after the
// mark, so a late echo of a message already counted lost is not counted.
class Stream {
 public:
  void arrive(uint32_t seq, int64_t at) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seq <= after_) return;
    ++counted_;
    last_at_ = at;
    cv_.notify_all();
  }
  void start(uint32_t after) {
    std::lock_guard<std::mutex> lock(mutex_);
    after_ = after;
    counted_ = 0;
    last_at_ = 0;
  }
  // Gives up on every message up to `seq`; returns the echoes counted.
  long long markLost(uint32_t seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    after_ = seq;
    return counted_;
  }
  // Waits at most `bound_ns` for `count` echoes; returns the echoes counted.
  long long waitFor(long long count, int64_t bound_ns) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::nanoseconds(bound_ns), [&] { return counted_ >= count; });
    return counted_;
  }
  int64_t lastAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint32_t after_ = 0;
  long long counted_ = 0;
  int64_t last_at_ = 0;
};

// Publishes on the kind's topic and hears the echoes on its "_echo" topic.
template <class T>
class Pinger {
 public:
  Pinger(const Kind& kind, T message, size_t seq_at)
      : kind_(kind),
        msg_(std::move(message)),
        sent_(wireOf(msg_)),
        seq_at_(seq_at),
        publisher_(kind.topic, msg_) {
    quor::nh()->advertise(publisher_, false, 10);
    sub_ = quor::subscribe<T>(
        std::string(kind.topic) + kEchoSuffix,
        [this](const std::shared_ptr<const T>& echo) { onEcho(*echo); }, false, kind.reliable, -1);
  }
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  int wireBytes() const { return static_cast<int>(sent_.size()); }
  long long corrupt() const { return corrupt_.load(); }

  // Publishes until an echo comes back: the road is there both ways.
  bool connect(int64_t bound_ns) {
    const int64_t deadline = now() + bound_ns;
    while (now() < deadline) {
      reply_.expect(++seq_);
      send(seq_);
      if (reply_.wait(std::min<int64_t>(kind_.bound_ns, 100 * kMs)) != 0) return true;
    }
    return false;
  }

  // Ends early when the road seems gone or the row's time is up.
  void roundTrips(int rounds, Stats* stats) {
    int lost_in_a_row = 0;
    const int64_t deadline = now() + kRoundTripBudgetNs;
    for (int i = 0; i < rounds && lost_in_a_row < kind_.give_up && now() < deadline; ++i) {
      reply_.expect(++seq_);
      const int64_t t0 = now();
      send(seq_);
      const int64_t t1 = reply_.wait(kind_.bound_ns);
      if (stats == nullptr) continue;
      if (t1 == 0) {
        ++stats->lost;
        ++lost_in_a_row;
        continue;
      }
      lost_in_a_row = 0;
      stats->us.push_back(static_cast<double>(t1 - t0) / 1000.0);
    }
  }

  void stream(double seconds, int window, RowResult* out) {
    stream_.start(seq_);
    const int64_t t0 = now();
    const int64_t end = t0 + static_cast<int64_t>(seconds * 1e9);
    long long sent = 0, lost = 0;
    // Bounded also by count, whatever the clock does.
    const long long most = static_cast<long long>(seconds * 2e6) + 1;
    while (now() < end && sent < most) {
      // Echoes needed before the next message fits the window.
      const long long want = sent - lost - window + 1;
      if (want > 0 && stream_.waitFor(want, kind_.bound_ns) < want) {
        lost = sent - stream_.markLost(seq_);
        continue;
      }
      send(++seq_);
      ++sent;
    }
    long long counted = stream_.waitFor(sent - lost, kind_.bound_ns);
    if (counted < sent - lost) counted = stream_.markLost(seq_);
    out->window = window;
    out->streamed = counted;
    out->stream_lost = sent - counted;
    const int64_t last = stream_.lastAt();
    out->stream_seconds = last > t0 ? static_cast<double>(last - t0) / 1e9 : 0.0;
  }

 private:
  void send(uint32_t seq) {
    stamp(&msg_, seq);
    publisher_.publish(msg_);
  }

  // The arrival time is taken first; checking the bytes comes after it.
  void onEcho(const T& echo) {
    const int64_t at = now();
    const int length = echo.serializedLength();
    if (length != static_cast<int>(sent_.size())) {
      ++corrupt_;
      return;
    }
    got_.resize(sent_.size());
    if (echo.serialize(got_.data(), length) < 0) {
      ++corrupt_;
      return;
    }
    uint32_t seq = 0;
    std::memcpy(&seq, got_.data() + seq_at_, 4);
    const size_t tail = seq_at_ + 4;
    if (std::memcmp(got_.data(), sent_.data(), seq_at_) != 0 ||
        std::memcmp(got_.data() + tail, sent_.data() + tail, sent_.size() - tail) != 0) {
      ++corrupt_;
      return;
    }
    reply_.arrive(seq, at);
    stream_.arrive(seq, at);
  }

  const Kind& kind_;
  T msg_;
  // The wire form sent, but for the sequence number.
  const std::vector<uint8_t> sent_;
  const size_t seq_at_;
  quor::Publisher publisher_;
  uint32_t seq_ = 0;
  Reply reply_;
  Stream stream_;
  std::atomic<long long> corrupt_{0};
  // Touched by the subscription's delivery thread only.
  std::vector<uint8_t> got_;
  // Last: the subscription goes first, before what its callback uses.
  std::shared_ptr<quor::Subscriber<T>> sub_;
};

template <class T>
RowResult measureRow(int road, int kind_index, T message, size_t seq_at, int rounds,
                     const Options& options) {
  const Kind& kind = kKinds[kind_index];
  RowResult row;
  row.road = road;
  row.kind = kind_index;
  Pinger<T> pinger(kind, std::move(message), seq_at);
  row.wire_bytes = pinger.wireBytes();
  // Discovery, or the agent node's first connection, takes a few seconds.
  if (!pinger.connect(kConnectBoundNs)) return row;
  row.connected = 1;
  pinger.roundTrips(kind.warmup, nullptr);
  Stats stats;
  pinger.roundTrips(rounds, &stats);
  stats.sort();
  row.rounds = static_cast<int>(stats.us.size()) + stats.lost;
  row.lost = stats.lost;
  row.p50 = stats.at(0.5);
  row.p99 = stats.at(0.99);
  row.mean = stats.mean();
  row.max = stats.max();
  pinger.stream(options.seconds, kind_index == 0 ? options.window : options.large_window, &row);
  row.corrupt = pinger.corrupt();
  return row;
}

bool writeAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The measuring process: the road is chosen by the environment, as an
// application's is.
int measure(int road, const Options& options, int out_fd) {
  quor::set_quor_log_level(0);
  quor::init("bench_agent_link", {}, quor::NODE_DDS, "", false);
  // Each row is handed over when done, so a process stopped at its bound
  // still reports what it measured.
  const RowResult command = measureRow(road, 0, commandMessage(), kCommandSeqAt, options.rounds, options);
  if (!writeAll(out_fd, &command, sizeof command)) return 1;
  const RowResult large = measureRow(road, 1, largeMessage(), kLargeSeqAt, options.large_rounds, options);
  return writeAll(out_fd, &large, sizeof large) ? 0 : 1;
}

// --- the DDS road's echo ---

template <class T>
void echoOnDds(const Kind& kind, const T& prototype, std::vector<std::shared_ptr<quor::Publisher>>* publishers,
               std::vector<std::shared_ptr<quor::SubscriberBase>>* subscribers) {
  auto publisher = std::make_shared<quor::Publisher>(std::string(kind.topic) + kEchoSuffix, prototype);
  quor::nh()->advertise(*publisher, false, 10);
  publishers->push_back(publisher);
  quor::Publisher* out = publisher.get();
  subscribers->push_back(quor::subscribe<T>(
      kind.topic, [out](const std::shared_ptr<const T>& msg) { out->publish(*msg); }, false,
      kind.reliable, -1));
}

int ddsEcho() {
  quor::set_quor_log_level(0);
  quor::init("bench_agent_link_echo", {}, quor::NODE_DDS, "", false);
  std::vector<std::shared_ptr<quor::Publisher>> publishers;
  std::vector<std::shared_ptr<quor::SubscriberBase>> subscribers;
  echoOnDds(kKinds[0], quor::controller_msgs::JointCmd(), &publishers, &subscribers);
  echoOnDds(kKinds[1], quor::std_msgs::String(), &publishers, &subscribers);
  // Ended by the parent; the alarm ends it should the parent be gone.
  for (;;) pause();
}

// --- the benchmark's agent ---

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

class EchoAgent {
 public:
  explicit EchoAgent(bool udp)
      : udp_(udp),
        parser_([this](uint32_t channel, const uint8_t* body, size_t size) { onFrame(channel, body, size); }),
        assembler_({INADDR_LOOPBACK, 0}, quor::agent::kMaxFrameSize),
        in_(udp ? quor::agent::kMaxDatagramSize : 256 * 1024),
        out_(quor::agent::kMaxFrameSize) {}
  ~EchoAgent() {
    closeClient();
    if (fd_ >= 0) ::close(fd_);
  }
  EchoAgent(const EchoAgent&) = delete;
  EchoAgent& operator=(const EchoAgent&) = delete;

  // False when the agent's port is taken.
  bool open() {
    fd_ = ::socket(AF_INET, udp_ ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    if (!udp_) {
      // Only a port left in TIME_WAIT by an earlier run is taken over.
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    } else {
      // No address reuse here: over UDP it would share the port with
      // another agent, which then takes some of the node's datagrams.
      // Room for a few whole 1 MiB messages; the system may grant less.
      int size = 16 << 20;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    sockaddr_in addr = loopback(udp_ ? kUdpPort : kTcpPort);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           (udp_ || ::listen(fd_, 4) == 0);
  }

  // Serves until `control` closes (the parent is done) or `deadline`.
  void run(int control, int64_t deadline) {
    while (now() < deadline) {
      pollfd fds[2] = {{control, POLLIN, 0}, {client_ >= 0 ? client_ : fd_, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (udp_) {
        receiveDatagram();
      } else if (client_ < 0) {
        accept();
      } else {
        receiveStream();
      }
    }
  }

 private:
  void accept() {
    client_ = ::accept(fd_, nullptr, nullptr);
    if (client_ < 0) return;
    int one = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A node that stops reading must not hold the agent for good.
    timeval bound{5, 0};
    ::setsockopt(client_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    parser_.reset();
  }

  void closeClient() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

  void receiveStream() {
    const ssize_t n = ::recv(client_, in_.data(), in_.size(), 0);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      closeClient();
      return;
    }
    parser_.feed(in_.data(), static_cast<size_t>(n));
  }

  void receiveDatagram() {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, in_.data(), in_.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) return;
    peer_ = from;
    have_peer_ = true;
    const quor::agent::DatagramSource source{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    if (assembler_.add(source, in_.data(), static_cast<size_t>(n)) !=
        quor::agent::FragmentAssembler::Result::kComplete) {
      return;
    }
    quor::agent::FrameView frame;
    if (quor::agent::decodeFrame(assembler_.message(), assembler_.messageSize(), &frame)) {
      onFrame(frame.channel, frame.body, frame.size);
    }
  }

  void onFrame(uint32_t channel, const uint8_t* body, size_t size) {
    if (size < quor::agent::kMinBodySize) return;
    const uint8_t* payload = body + quor::agent::kMinBodySize;
    const size_t length = size - quor::agent::kMinBodySize;
    if (channel == TopicInfo::ID_PUBLISHER || channel == TopicInfo::ID_SUBSCRIBER) {
      TopicInfo info;
      if (info.deserialize(payload, static_cast<int>(length)) < 0) return;
      if (channel == TopicInfo::ID_PUBLISHER) {
        publishers_[info.topic_id] = info.topic_name;
      } else {
        subscribers_[info.topic_name] = info.topic_id;
      }
      if (!udp_) {
        info.negotiated = true;
        const int framed = quor::agent::encodeFrame(out_.data(), out_.size(), TopicInfo::ID_NEGOTIATED, info, 0);
        if (framed > 0) send(static_cast<size_t>(framed));
      }
      return;
    }
    const auto publisher = publishers_.find(channel);
    if (publisher == publishers_.end()) return;
    const auto subscriber = subscribers_.find(publisher->second + kEchoSuffix);
    if (subscriber == subscribers_.end()) return;
    const int framed = quor::agent::encodeFrame(out_.data(), out_.size(), subscriber->second, payload,
                                                static_cast<int64_t>(length), "bench_agent", 0);
    if (framed > 0) send(static_cast<size_t>(framed));
  }

  void send(size_t size) {
    if (udp_) {
      if (!have_peer_) return;
      quor::agent::sendFragments(out_.data(), size, [this](const uint8_t* datagram, size_t length) {
        return ::sendto(fd_, datagram, length, 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_) ==
               static_cast<ssize_t>(length);
      });
      return;
    }
    size_t sent = 0;
    while (client_ >= 0 && sent < size) {
      const ssize_t n = ::send(client_, out_.data() + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closeClient();
        return;
      }
      sent += static_cast<size_t>(n);
    }
  }

  const bool udp_;
  quor::agent::FrameParser parser_;
  quor::agent::FragmentAssembler assembler_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  int fd_ = -1;
  int client_ = -1;
  sockaddr_in peer_{};
  bool have_peer_ = false;
  // The node's endpoints as announced: publisher channel -> topic, topic ->
  // subscription channel.
  std::map<uint32_t, std::string> publishers_;
  std::map<std::string, uint32_t> subscribers_;
};

// --- the processes ---

// Forks a child that runs `body` and exits with its result; the child dies
// with the parent and never outlives `lifetime_s`, and its standard output
// (the node's connection lines) is dropped.
pid_t spawn(const std::function<int()>& body, const std::vector<int>& close_fds, unsigned lifetime_s) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(lifetime_s);
  for (int fd : close_fds) ::close(fd);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  _exit(body());
}

// Waits at most `bound_ns` for `pid`, then kills it. True when it exited
// with status 0.
bool reap(pid_t pid, int64_t bound_ns) {
  if (pid <= 0) return false;
  const int64_t deadline = now() + bound_ns;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 || now() >= deadline) break;
    usleep(5000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

// Reads whole results until the writer's end is closed, at most `bound_ns`.
std::vector<RowResult> readResults(int fd, int64_t bound_ns) {
  std::vector<RowResult> rows;
  std::vector<uint8_t> bytes;
  const int64_t deadline = now() + bound_ns;
  uint8_t buf[4096];
  while (now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  for (size_t at = 0; at + sizeof(RowResult) <= bytes.size(); at += sizeof(RowResult)) {
    RowResult row;
    std::memcpy(&row, bytes.data() + at, sizeof row);
    rows.push_back(row);
  }
  return rows;
}

int64_t measureBoundNs(const Options& o) {
  // Per row: its connect, its round trips, its streaming and the drain
  // after it; then some room for start-up.
  const int64_t row = kConnectBoundNs + kRoundTripBudgetNs + static_cast<int64_t>(o.seconds * 1e9) +
                      2 * kKinds[1].bound_ns;
  return kKindCount * row + 30000 * kMs;
}

// Empty values unset.
void applyEnv(const std::map<std::string, std::string>& env) {
  for (const auto& e : env) {
    if (e.second.empty()) {
      platform::unsetEnv(e.first);
    } else {
      platform::setEnv(e.first, e.second);
    }
  }
}

// Runs the measuring process with `env`; its rows, or none when it failed.
std::vector<RowResult> runMeasure(int road, const Options& options, const std::map<std::string, std::string>& env,
                                  const std::vector<int>& close_fds) {
  int results[2];
  if (pipe(results) != 0) return {};
  std::vector<int> to_close = close_fds;
  to_close.push_back(results[0]);
  const int64_t bound = measureBoundNs(options);
  const pid_t pid = spawn(
      [&] {
        applyEnv(env);
        return measure(road, options, results[1]);
      },
      to_close, static_cast<unsigned>(bound / 1000000000 + 30));
  ::close(results[1]);
  std::vector<RowResult> rows = readResults(results[0], bound);
  ::close(results[0]);
  if (!reap(pid, 5000 * kMs)) std::printf("  (the measuring process of the %s road did not end cleanly)\n", kRoadNames[road]);
  return rows;
}

std::vector<RowResult> runDdsRoad(const Options& options) {
  // One domain id for the pair; both ends with the library's default QoS,
  // whatever profiles lie around.
  const std::map<std::string, std::string> env = {{"QUOR_DOMAIN_ID", roundtrip::randomDomainId()},
                                                  {"QUOR_AGENT_IP", ""},
                                                  {"QUOR_AGENT_UDP", ""},
                                                  {"QUOR_SKIP_DEFAULT_XML_FILE", "1"},
                                                  {"QUOR_FASTRTPS_DEFAULT_PROFILES_FILE", ""}};
  const int64_t bound = measureBoundNs(options);
  const pid_t echo = spawn(
      [&] {
        applyEnv(env);
        return ddsEcho();
      },
      {}, static_cast<unsigned>(bound / 1000000000 + 60));
  std::vector<RowResult> rows = runMeasure(kDds, options, env, {});
  reap(echo, 0);
  return rows;
}

std::vector<RowResult> runAgentRoad(int road, const Options& options, bool* skipped) {
  const bool udp = road == kUdp;
  int status[2], control[2];
  if (pipe(status) != 0) return {};
  if (pipe(control) != 0) {
    ::close(status[0]);
    ::close(status[1]);
    return {};
  }
  const int64_t bound = measureBoundNs(options);
  const pid_t agent = spawn(
      [&] {
        ::close(status[0]);
        ::close(control[1]);
        EchoAgent agent(udp);
        const char opened = agent.open() ? 1 : 0;
        writeAll(status[1], &opened, 1);
        ::close(status[1]);
        if (!opened) return 2;
        agent.run(control[0], now() + bound + 60000 * kMs);
        return 0;
      },
      {}, static_cast<unsigned>(bound / 1000000000 + 60));
  ::close(status[1]);
  ::close(control[0]);
  char opened = 0;
  pollfd p{status[0], POLLIN, 0};
  const bool answered = ::poll(&p, 1, 10000) > 0 && ::read(status[0], &opened, 1) == 1;
  ::close(status[0]);
  std::vector<RowResult> rows;
  if (answered && opened) {
    const std::map<std::string, std::string> env = {{"QUOR_DOMAIN_ID", roundtrip::randomDomainId()},
                                                    {"QUOR_AGENT_IP", "127.0.0.1"},
                                                    {"QUOR_AGENT_UDP", udp ? "1" : ""}};
    rows = runMeasure(road, options, env, {control[1]});
  } else {
    *skipped = true;
    std::printf("  %s road skipped: 127.0.0.1:%u (%s) is taken, another agent may be running\n", kRoadNames[road],
                udp ? kUdpPort : kTcpPort, udp ? "UDP" : "TCP");
  }
  ::close(control[1]);
  if (!reap(agent, 5000 * kMs) && !*skipped) {
    std::printf("  (the agent of the %s road did not end cleanly)\n", kRoadNames[road]);
  }
  return rows;
}

// --- the table ---

void printLoad(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) {
    std::printf("load average %s: %.2f %.2f %.2f (%ld cores)\n", when, load[0], load[1], load[2],
                sysconf(_SC_NPROCESSORS_ONLN));
  }
}

const RowResult* rowOf(const std::vector<RowResult>& rows, int road, int kind) {
  for (const RowResult& r : rows) {
    if (r.road == road && r.kind == kind && r.connected) return &r;
  }
  return nullptr;
}

void printTable(const std::vector<RowResult>& rows, const Options& options, const bool* skipped) {
  std::printf("\n%-30s| %-46s| %-30s|\n", "", "round trip, microseconds", "streamed");
  std::printf("%-19s %-10s| %8s %8s %8s %8s %10s | %9s %8s %5s %5s | %s\n", "message", "road", "p50", "p99",
              "mean", "max", "lost/all", "msg/s", "MB/s", "lost", "(win)", "corrupt");
  for (int kind = 0; kind < kKindCount; ++kind) {
    for (int road = 0; road < kRoadCount; ++road) {
      if (!options.roads[road]) continue;
      const RowResult* r = rowOf(rows, road, kind);
      if (r == nullptr) {
        std::printf("%-19s %-10s| %s\n", kKinds[kind].name, kRoadNames[road],
                    skipped[road] ? "skipped, the agent's port is taken" : "no echo came back");
        continue;
      }
      std::printf("%-19s %-10s| %8.1f %8.1f %8.1f %8.1f %4d/%-5d | %9.0f %8.1f %5lld %5d | %lld\n",
                  kKinds[kind].name, kRoadNames[road], r->p50, r->p99, r->mean, r->max, r->lost, r->rounds,
                  r->perSecond(), r->megabytesPerSecond(), r->stream_lost, r->window, r->corrupt);
    }
  }
  std::printf("\nratios to the DDS road (round trip: above 1 is slower; throughput: above 1 is more)\n");
  for (int kind = 0; kind < kKindCount; ++kind) {
    const RowResult* dds = rowOf(rows, kDds, kind);
    for (int road = kTcp; road <= kUdp; ++road) {
      const RowResult* r = rowOf(rows, road, kind);
      if (dds == nullptr || r == nullptr || dds->p50 <= 0 || dds->p99 <= 0 || dds->mean <= 0) continue;
      const double throughput = dds->perSecond() > 0 ? r->perSecond() / dds->perSecond() : 0.0;
      std::printf("%-19s %s / DDS: round trip p50 %.2f p99 %.2f mean %.2f | throughput %.2f\n", kKinds[kind].name,
                  kRoadNames[road], r->p50 / dds->p50, r->p99 / dds->p99, r->mean / dds->mean, throughput);
    }
  }
  if (!rows.empty()) {
    std::printf("wire bytes: %s %d, %s %d\n", kKinds[0].name, rows.front().wire_bytes, kKinds[1].name,
                static_cast<int>(kLargeWire));
  }
}

// --- options ---

bool parseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = arg.substr(0, eq);
    const std::string value = arg.substr(eq + 1);
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    const bool numeric = !value.empty() && end != nullptr && *end == '\0' && number >= 1 && number <= 1e7;
    if (name == "--roads") {
      for (bool& r : o->roads) r = false;
      size_t start = 0;
      while (start <= value.size()) {
        const size_t comma = std::min(value.find(',', start), value.size());
        const std::string road = value.substr(start, comma - start);
        if (road == "dds") {
          o->roads[kDds] = true;
        } else if (road == "tcp") {
          o->roads[kTcp] = true;
        } else if (road == "udp") {
          o->roads[kUdp] = true;
        } else {
          return false;
        }
        start = comma + 1;
      }
      continue;
    }
    if (!numeric) return false;
    if (name == "--rounds") {
      o->rounds = static_cast<int>(number);
    } else if (name == "--large-rounds") {
      o->large_rounds = static_cast<int>(number);
    } else if (name == "--seconds") {
      o->seconds = std::min(number, 600.0);
    } else if (name == "--window") {
      o->window = static_cast<int>(std::min(number, 1000.0));
    } else if (name == "--large-window") {
      o->large_window = static_cast<int>(std::min(number, 64.0));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s [--rounds=N] [--large-rounds=N] [--seconds=S] [--window=N] [--large-window=N] "
                 "[--roads=dds,tcp,udp]\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::printf("agent link against the DDS road, loopback 127.0.0.1, fresh processes per road\n");
  std::printf("rounds: %d and %d; streaming %.1f s per row\n", options.rounds, options.large_rounds,
              options.seconds);
  printLoad("at start");
  std::vector<RowResult> rows;
  bool skipped[kRoadCount] = {false, false, false};
  for (int road = 0; road < kRoadCount; ++road) {
    if (!options.roads[road]) continue;
    std::printf("measuring the %s road...\n", kRoadNames[road]);
    std::fflush(stdout);
    const std::vector<RowResult> got = road == kDds ? runDdsRoad(options) : runAgentRoad(road, options, &skipped[road]);
    rows.insert(rows.end(), got.begin(), got.end());
  }
  printTable(rows, options, skipped);
  printLoad("at the end");
  return 0;
}
