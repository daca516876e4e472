// CPU that an idle, subscribed controller costs, against raw Fast DDS
// readers of the same topics with the same QoS, measured in the same run.
//
// Run (from the repository root, after building):
//   cmake --build build -j4 --target idle_cpu && build/bench/idle_cpu
// Optional arguments: seconds measured per process (default 5) and rounds
// (default 2), e.g. build/bench/idle_cpu 10 3.
//
// Each measurement is a child process of its own, on its own random
// QUOR_DOMAIN_ID, with no traffic on its topics:
//   - ours: kestsdk::PointFoot::init("127.0.0.1") with the state, IMU,
//     joystick and diagnostics callbacks registered, as the Python module
//     registers them; the middleware with everything it runs (worker,
//     delivery pools, callback queue, statistics);
//   - raw: one Fast DDS participant with the node's transports and discovery
//     settings and one reader per topic with the subscriber's QoS.
// The two run side by side. After the start-up (discovery announces itself
// for about 3 s) each reads its own user and system CPU time over the same
// measured span. The figure is the median over the rounds.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fastrtps/Domain.h>
#include <fastrtps/attributes/ParticipantAttributes.h>
#include <fastrtps/attributes/SubscriberAttributes.h>
#include <fastrtps/participant/Participant.h>
#include <fastrtps/subscriber/Subscriber.h>

#include "kestsdk/point_foot.h"
#include "platform/env.h"
#include "quor/msgs/controller_msgs/imu_data.h"
#include "quor/msgs/controller_msgs/joint_state.h"
#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"
#include "quor/msgs/sensor_msgs/joy.h"
#include "quor/node/dds/node_handle.h"
#include "quor/node/dds/qos.h"
#include "quor/node/dds/quor_dds_msg_pub_sub_type.h"
#include "quor/node/dds/transport_settings.h"
#include "quor/node/publisher.h"
#include "quor/runtime/caller_id.h"
#include "quor/runtime/log.h"

namespace {

namespace fr = eprosima::fastrtps;

constexpr auto kStartUp = std::chrono::milliseconds(4000);

std::string randomDomainId() {
  const std::string hex = quor::guid::uuid();
  std::string domain;
  for (int i = 0; i < 6; ++i) {
    if (i) domain += ':';
    domain += hex.substr(static_cast<size_t>(2 * i), 2);
  }
  return domain;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Percent of one core this process used over `span`, after its start-up.
double measureIdle(std::chrono::milliseconds span) {
  std::this_thread::sleep_for(kStartUp);
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpuSeconds();
  std::this_thread::sleep_for(span);
  const double c1 = cpuSeconds();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return 100.0 * (c1 - c0) / wall;
}

// --- ours ---

double oursIdle(std::chrono::milliseconds span) {
  kestsdk::PointFoot* robot = kestsdk::PointFoot::getInstance();
  robot->subscribeRobotState([](const std::shared_ptr<const kestsdk::RobotState>&) {});
  robot->subscribeImuData([](const std::shared_ptr<const kestsdk::ImuData>&) {});
  if (!robot->init("127.0.0.1")) return -1.0;
  robot->subscribeSensorJoy([](const std::shared_ptr<const kestsdk::SensorJoy>&) {});
  robot->subscribeDiagnosticValue([](const std::shared_ptr<const kestsdk::DiagnosticValue>&) {});
  return measureIdle(span);
}

// --- raw Fast DDS ---

struct RawTopic {
  std::string topic;
  std::string type;
  std::string md5;
  bool latch;
  bool reliable;
};

template <class T>
RawTopic rawTopic(const char* topic, bool latch, bool reliable) {
  const T prototype;
  return {topic, prototype.getType(), prototype.getMD5(), latch, reliable};
}

// The DDS node's participant: its transports and discovery settings.
fr::Participant* rawParticipant(QUORDDSMsgPubSubType* type) {
  fr::ParticipantAttributes attributes;
  fr::Domain::getDefaultParticipantAttributes(attributes);
  quor::setDiscoverySettings(attributes);
  quor::applyTransports(quor::readTransportSettings(), attributes);
  attributes.rtps.setName(("idle_raw@" + quor::getDomainID()).c_str());
  fr::Participant* participant = fr::Domain::createParticipant(attributes, nullptr);
  if (participant != nullptr) fr::Domain::registerType(participant, type);
  return participant;
}

// The subscriber's reader QoS.
fr::Subscriber* rawReader(fr::Participant* participant, const RawTopic& t) {
  const fr::SubscriberAttributes a = quor::readerAttributes(
      quor::withDomainSuffix(quor::makeTopicKey(t.topic, t.type, t.md5)), t.latch, t.reliable,
      false);
  return fr::Domain::createSubscriber(participant, a, nullptr);
}

double rawIdle(std::chrono::milliseconds span) {
  // The topic suffix and the interface list that PointFoot's init gives
  // the node.
  quor::detail::setDomainID(platform::getEnvOr("QUOR_DOMAIN_ID", ""));
  platform::setEnv("QUOR_IP_LIST", "127.0.0.x");
  static QUORDDSMsgPubSubType type;
  fr::Participant* participant = rawParticipant(&type);
  if (participant == nullptr) return -1.0;
  const RawTopic topics[] = {
      rawTopic<quor::controller_msgs::IMUData>("/ImuData", false, false),
      rawTopic<quor::controller_msgs::JointState>("/RobotStatePointFoot", false, false),
      rawTopic<quor::sensor_msgs::Joy>("/joystick", false, false),
      rawTopic<quor::diagnostic_msgs::DiagnosticValue>("/diagnostics_value", true, true),
  };
  for (const auto& t : topics) {
    if (rawReader(participant, t) == nullptr) return -1.0;
  }
  return measureIdle(span);
}

// --- the runs ---

// A child running `body` on a fresh domain id, and the pipe it reports on.
struct Child {
  pid_t pid = -1;
  int fd = -1;
};

Child startChild(double (*body)(std::chrono::milliseconds), std::chrono::milliseconds span) {
  int fds[2];
  if (pipe(fds) != 0) return Child();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return Child();
  }
  if (pid == 0) {
    close(fds[0]);
    // The robot's start-up line would break the table.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    platform::setEnv("QUOR_DOMAIN_ID", randomDomainId());
    quor::set_quor_log_level(0);
    const double percent = body(span);
    if (write(fds[1], &percent, sizeof(percent)) != static_cast<ssize_t>(sizeof(percent))) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  return Child{pid, fds[0]};
}

// The child's figure, or -1; the child is gone afterwards.
double finishChild(const Child& child) {
  if (child.pid < 0) return -1.0;
  double percent = -1.0;
  if (read(child.fd, &percent, sizeof(percent)) != static_cast<ssize_t>(sizeof(percent))) percent = -1.0;
  close(child.fd);
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  return percent;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const std::chrono::milliseconds span(seconds * 1000);
  std::printf("idle CPU, %% of one core, over %d s per process, no traffic, loopback\n", seconds);
  std::printf("%-6s | %28s | %28s | %s\n", "round", "ours: PointFoot, 4 topics",
              "raw Fast DDS: 4 readers", "ours/raw");
  std::vector<double> ours_all, raw_all;
  for (int round = 1; round <= rounds; ++round) {
    // Both at once: the discovery traffic of other DDS processes on the
    // machine then falls on both alike.
    const Child ours_child = startChild(oursIdle, span);
    const Child raw_child = startChild(rawIdle, span);
    const double ours = finishChild(ours_child);
    const double raw = finishChild(raw_child);
    if (ours < 0 || raw < 0) {
      std::printf("round %d: a child failed (ours %.2f, raw %.2f)\n", round, ours, raw);
      return 1;
    }
    ours_all.push_back(ours);
    raw_all.push_back(raw);
    std::printf("%-6d | %28.2f | %28.2f | %6.2f\n", round, ours, raw, raw > 0 ? ours / raw : 0.0);
    std::fflush(stdout);
  }
  const double ours = median(ours_all);
  const double raw = median(raw_all);
  std::printf("%-6s | %28.2f | %28.2f | %6.2f\n", "median", ours, raw, raw > 0 ? ours / raw : 0.0);
  return 0;
}
