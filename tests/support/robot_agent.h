#pragma once
// A stand-in for the robot behind an agent link, on real sockets of
// 127.0.0.1 (TCP 11315 or UDP 11316). It learns each endpoint of the node
// from the node's announcements (topic id, topic name and type), and acts as
// the robot does:
// - every joint command it receives comes back at once as a joint state and
//   an IMU sample on the node's subscriptions of those types, built from the
//   command (see echoedState and echoedImu);
// - every request to the peripheral service is kept and answered (result 0,
//   "ok", the request's id);
// - it keeps the node's log records (channel 14) and diagnostic values
//   (channel 19);
// - it sends messages on the node's subscriptions when asked, and can greet
//   each new subscription of a type with a message of its own.
// Everything else is the test agent's protocol (confirmations, lists).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quor/msgs/controller_msgs/imu_data.h"
#include "quor/msgs/controller_msgs/joint_cmd.h"
#include "quor/msgs/controller_msgs/joint_state.h"
#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"
#include "quor/msgs/peripheral/peripheral_srv_request.h"
#include "quor/msgs/quor_msgs/log.h"
#include "tests/support/socket_agent.h"

namespace testsupport {

class RobotAgent {
 public:
  // One endpoint the node announced.
  struct Endpoint {
    uint32_t channel = 0;  // 0 publisher, 1 subscriber, 4 and 5 service client
    uint32_t id = 0;
    std::string topic;
    std::string type;
  };
  // One command as it came: its payload bytes and the message read from them.
  struct Command {
    std::string caller;
    std::vector<uint8_t> payload;
    quor::controller_msgs::JointCmd message;
  };
  // What the agent reports as it happens, one line per event (a command, a
  // light-effect request, a log record, a diagnostic value), on the agent's
  // thread.
  using Reporter = std::function<void(const std::string& line)>;

  explicit RobotAgent(SocketAgent::Kind kind);
  ~RobotAgent() = default;
  RobotAgent(const RobotAgent&) = delete;
  RobotAgent& operator=(const RobotAgent&) = delete;

  // False when the port could not be bound.
  bool ok() const { return socket_.ok(); }
  SocketAgent& socket() { return socket_; }

  void setReporter(Reporter reporter);
  // From now on, each subscription of `message`'s type that the node
  // announces for the first time gets `message` once.
  void greetSubscriptions(std::shared_ptr<const quor::Msg> message);

  // The topic id of the node's endpoint on `channel` with `type`; 0 while
  // none has been announced.
  uint32_t endpointId(uint32_t channel, const std::string& type) const;
  // Waits at most `bound` for such an endpoint.
  bool waitForEndpoint(uint32_t channel, const std::string& type,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  std::vector<Endpoint> endpoints() const;

  // Sends `message` on the node's subscription of its type; false when the
  // node has announced none.
  bool deliver(const quor::Msg& message);

  std::vector<Command> commands() const;
  std::vector<quor::peripheral::PeripheralSrvRequest> lightRequests() const;
  std::vector<quor::quor_msgs::Log> logs() const;
  std::vector<quor::diagnostic_msgs::DiagnosticValue> diagnostics() const;

  // What a command comes back as.
  static quor::controller_msgs::JointState echoedState(const quor::controller_msgs::JointCmd& cmd);
  static quor::controller_msgs::IMUData echoedImu(const quor::controller_msgs::JointCmd& cmd);

 private:
  void onFrame(const AgentFrame& frame);
  void learn(const AgentFrame& frame);
  bool sendOnSubscription(const std::string& type, const quor::Msg& message);
  void report(const std::string& line);

  mutable std::mutex mutex_;
  std::vector<Endpoint> endpoints_;
  std::vector<Command> commands_;
  std::vector<quor::peripheral::PeripheralSrvRequest> light_requests_;
  std::vector<quor::quor_msgs::Log> logs_;
  std::vector<quor::diagnostic_msgs::DiagnosticValue> diagnostics_;
  std::vector<std::shared_ptr<const quor::Msg>> greetings_;
  Reporter reporter_;
  // Last: its threads call back into the fields above, so it is the first
  // to go, and its agent outlives its own threads.
  SocketAgent socket_;
};

}  // namespace testsupport
