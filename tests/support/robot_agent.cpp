/*
 * Stands in for the robot on top of a SocketAgent: the constructor registers onFrame as the
 * observer of the socket's TestAgent, so every frame the node sends passes through onFrame on the
 * agent's thread. Announcement frames go to learn, which records each new endpoint and sends any
 * queued greeting to a new subscription. Log and diagnostic frames are stored. Joint commands and
 * peripheral requests are matched by the topic ids learned that way, then stored, reported and
 * answered. All recorded lists and the reporter share mutex_, but reporting and sending happen
 * after it is released.
 */
#include "tests/support/robot_agent.h"

#include <cstdio>
#include <thread>
#include <utility>

#include "quor/msgs/peripheral/peripheral_srv_response.h"
#include "quor/msgs/quor_msgs/topic_info.h"

namespace testsupport {

namespace {

using quor::quor_msgs::TopicInfo;

// Channels 0, 1, 4 and 5 carry a TopicInfo announcing a publisher, a subscriber or a service
// client.
bool isAnnouncement(uint32_t channel) {
  return channel == TopicInfo::ID_PUBLISHER || channel == TopicInfo::ID_SUBSCRIBER ||
         channel == TopicInfo::ID_SERVICE_CLIENT || channel == TopicInfo::ID_SERVICE_CLIENT + 1;
}

// A default instance is built only to read its type string, which is what announcements carry in
// message_type; T must be default-constructible.
template <class T>
std::string typeOf() {
  return T().getType();
}

// Values are comma-separated with no spaces, each to at most 9 significant digits: {0.5f, -1.0f}
// gives "0.5,-1", and an empty container gives "".
template <class T>
std::string joined(const T& values) {
  std::string out;
  char item[32];
  for (const auto& v : values) {
    if (!out.empty()) out += ",";
    std::snprintf(item, sizeof item, "%.9g", static_cast<double>(v));
    out += item;
  }
  return out;
}

// Nanoseconds are zero-padded to nine digits: Time(12, 345) gives "12.000000345".
std::string stampText(const quor::Time& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%09u", t.sec, t.nsec);
  return text;
}

// The dq field prints the command's v vector.
std::string describeCommand(const quor::controller_msgs::JointCmd& c) {
  return "command stamp=" + stampText(c.header.stamp) + " mode=" + joined(c.mode) + " q=" + joined(c.q) +
         " dq=" + joined(c.v) + " tau=" + joined(c.tau) + " kp=" + joined(c.kp) + " kd=" + joined(c.kd);
}

std::string describeRequest(const quor::peripheral::PeripheralSrvRequest& r) {
  return "light id=" + std::to_string(r.id) + " dev_type=" + std::to_string(r.dev_type) +
         " dev_cmd=" + std::to_string(r.dev_cmd) + " data=" + joined(r.data);
}

}  // namespace

// The observer runs on the TestAgent's thread, so onFrame and learn never run on the test's
// thread.
RobotAgent::RobotAgent(SocketAgent::Kind kind) : socket_(kind) {
  socket_.agent().setObserver([this](const AgentFrame& frame) { onFrame(frame); });
}

void RobotAgent::setReporter(Reporter reporter) {
  std::lock_guard<std::mutex> lock(mutex_);
  reporter_ = std::move(reporter);
}

void RobotAgent::greetSubscriptions(std::shared_ptr<const quor::Msg> message) {
  std::lock_guard<std::mutex> lock(mutex_);
  greetings_.push_back(std::move(message));
}

uint32_t RobotAgent::endpointId(uint32_t channel, const std::string& type) const {
  // Topic id 0 is never stored (learn rejects it), so 0 here can only mean not announced.
  std::lock_guard<std::mutex> lock(mutex_);
  // The newest announcement wins: an endpoint made again has a new id.
  for (auto it = endpoints_.rbegin(); it != endpoints_.rend(); ++it) {
    if (it->channel == channel && it->type == type) return it->id;
  }
  return 0;
}

bool RobotAgent::waitForEndpoint(uint32_t channel, const std::string& type,
                                 std::chrono::milliseconds bound) const {
  // Polls every 2 ms and checks the endpoint once more before each deadline test.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (endpointId(channel, type) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<RobotAgent::Endpoint> RobotAgent::endpoints() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return endpoints_;
}

bool RobotAgent::deliver(const quor::Msg& message) { return sendOnSubscription(message.getType(), message); }

std::vector<RobotAgent::Command> RobotAgent::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<quor::peripheral::PeripheralSrvRequest> RobotAgent::lightRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return light_requests_;
}

std::vector<quor::quor_msgs::Log> RobotAgent::logs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logs_;
}

std::vector<quor::diagnostic_msgs::DiagnosticValue> RobotAgent::diagnostics() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return diagnostics_;
}

// Header, q, v, tau and na are copied as they are; the command's kp becomes vd.
quor::controller_msgs::JointState RobotAgent::echoedState(const quor::controller_msgs::JointCmd& cmd) {
  quor::controller_msgs::JointState s;
  s.header = cmd.header;
  s.q = cmd.q;
  s.v = cmd.v;
  s.vd = cmd.kp;
  s.tau = cmd.tau;
  s.na = cmd.na;
  return s;
}

quor::controller_msgs::IMUData RobotAgent::echoedImu(const quor::controller_msgs::JointCmd& cmd) {
  quor::controller_msgs::IMUData imu;
  imu.header = cmd.header;
  // For a stamp of 12 s and 345 ns, imustamp is 12000000345 ns.
  imu.imustamp = static_cast<uint64_t>(cmd.header.stamp.sec) * 1000000000ull + cmd.header.stamp.nsec;
  // Each fixed array is filled only up to the shorter of the two lengths; any remaining elements
  // keep their defaults. acc takes q, gyro takes v, quat takes tau and euler takes kd.
  for (size_t i = 0; i < imu.acc.size() && i < cmd.q.size(); ++i) imu.acc[i] = cmd.q[i];
  for (size_t i = 0; i < imu.gyro.size() && i < cmd.v.size(); ++i) imu.gyro[i] = cmd.v[i];
  for (size_t i = 0; i < imu.quat.size() && i < cmd.tau.size(); ++i) imu.quat[i] = cmd.tau[i];
  for (size_t i = 0; i < imu.euler.size() && i < cmd.kd.size(); ++i) imu.euler[i] = cmd.kd[i];
  return imu;
}

void RobotAgent::onFrame(const AgentFrame& frame) {
  // Announcements are checked before anything else, because a node's topic ids are compared with
  // frame channels below.
  if (isAnnouncement(frame.channel)) {
    learn(frame);
    return;
  }
  if (frame.channel == TopicInfo::ID_LOG) {
    quor::quor_msgs::Log record;
    if (!decode(frame, &record)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      logs_.push_back(record);
    }
    report("log level=" + std::to_string(record.level) + " name=" + record.name + " msg=" + record.msg);
    return;
  }
  if (frame.channel == TopicInfo::ID_DIAG) {
    quor::diagnostic_msgs::DiagnosticValue value;
    if (!decode(frame, &value)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      diagnostics_.push_back(value);
    }
    report("diagnostic name=" + value.name + " level=" + std::to_string(value.level) +
           " code=" + std::to_string(value.code) + " message=" + value.message);
    return;
  }
  // Any channel not above ID_DIAG is reserved for the agent protocol and is never a topic id here.
  // Because of this, a 0 from endpointId below can never match.
  if (frame.channel < TopicInfo::ID_DIAG + 1) return;  // the other control channels
  // The node's JointCmd publisher has no fixed channel: its frames arrive on whatever topic id the
  // node announced for it.
  if (frame.channel == endpointId(TopicInfo::ID_PUBLISHER, typeOf<quor::controller_msgs::JointCmd>())) {
    Command command;
    command.caller = frame.caller;
    command.payload = frame.payload;
    // A command that fails to decode is neither stored, reported nor echoed.
    if (!decode(frame, &command.message)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(command);
    }
    report(describeCommand(command.message));
    // Each echo goes out only if the node has announced a subscription of that type; otherwise it
    // is silently skipped.
    sendOnSubscription(typeOf<quor::controller_msgs::JointState>(), echoedState(command.message));
    sendOnSubscription(typeOf<quor::controller_msgs::IMUData>(), echoedImu(command.message));
    return;
  }
  if (frame.channel == endpointId(TopicInfo::ID_SERVICE_CLIENT, typeOf<quor::peripheral::PeripheralSrvRequest>())) {
    quor::peripheral::PeripheralSrvRequest request;
    if (!decode(frame, &request)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      light_requests_.push_back(request);
    }
    report(describeRequest(request));
    quor::peripheral::PeripheralSrvResponse response;
    response.id = request.id;
    response.result = 0;
    response.msg = "ok";
    // The reply goes back on the channel the request came on, which is the client's topic id.
    socket_.agent().send(frame.channel, response);
  }
}

void RobotAgent::learn(const AgentFrame& frame) {
  TopicInfo info;
  // A frame that does not decode, or that carries topic id 0, is ignored.
  if (!decode(frame, &info) || info.topic_id == 0) return;
  std::vector<std::shared_ptr<const quor::Msg>> greetings;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Endpoint& e : endpoints_) {
      // Known already (UDP nodes announce every endpoint over and over).
      if (e.channel == frame.channel && e.id == info.topic_id) return;
    }
    // Announcements are appended in arrival order, which endpointId relies on when it prefers the
    // newest.
    endpoints_.push_back({frame.channel, info.topic_id, info.topic_name, info.message_type});
    // Only a subscription seen for the first time collects greetings, so a repeated announcement
    // never greets twice.
    if (frame.channel == TopicInfo::ID_SUBSCRIBER) {
      for (const auto& g : greetings_) {
        if (g->getType() == info.message_type) greetings.push_back(g);
      }
    }
  }
  // Greetings are sent after the lock is released, so mutex_ is never held while writing to the
  // link.
  for (const auto& g : greetings) socket_.agent().send(info.topic_id, *g);
}

bool RobotAgent::sendOnSubscription(const std::string& type, const quor::Msg& message) {
  const uint32_t id = endpointId(TopicInfo::ID_SUBSCRIBER, type);
  if (id == 0) return false;
  socket_.agent().send(id, message);
  return true;
}

// The reporter is copied under the lock and called outside it, so a reporter may call this class's
// locking accessors; it may also be replaced or cleared at the same time.
void RobotAgent::report(const std::string& line) {
  Reporter reporter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reporter = reporter_;
  }
  if (reporter) reporter(line);
}

}  // namespace testsupport
