// A point-foot controller started as an application starts it, but with
// QUOR_AGENT_IP=127.0.0.1 (and QUOR_AGENT_UDP=1 for UDP), against the robot
// stand-in on real sockets: commands, states, IMU samples, light effects,
// logs, diagnostics and joystick readings all go through the agent link.
// Start-up works once per process and the ports are fixed: each link runs in
// its own child, holding the agent and the controller both.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestsdk/point_foot.h"
#include "quor/msgs/quor_msgs/topic_info.h"
#include "quor/msgs/sensor_msgs/joy.h"
#include "quor/process/init.h"
#include "quor/process/shutdown.h"
#include "quor/runtime/log.h"
#include "tests/kestsdk/robot_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/robot_agent.h"

namespace {

using namespace std::chrono_literals;
using quor::quor_msgs::TopicInfo;
using testsupport::RobotAgent;
using testsupport::SocketAgent;
using testsupport::waitFor;
using testsupport::wireOf;

constexpr unsigned kMotors = 6;
// Stamps near today's with odd nanoseconds: a trip through a double would
// change them.
constexpr uint64_t kBase = 1700000000123456789ull;

std::map<std::string, std::string> agentEnv(SocketAgent::Kind kind) {
  return {{"QUOR_AGENT_IP", "127.0.0.1"},
          {"QUOR_AGENT_UDP", kind == SocketAgent::Kind::kUdp ? "1" : testsupport::kUnset}};
}

// Every field of command k derives from k and the motor, so a field that
// went astray or a mixture of two commands shows.
kestsdk::RobotCmd commandNumbered(uint64_t k) {
  kestsdk::RobotCmd c;
  c.stamp = kBase + k;
  for (unsigned i = 0; i < kMotors; ++i) {
    const float f = static_cast<float>(k) + 0.125f * static_cast<float>(i);
    c.mode.push_back(static_cast<uint8_t>(k + i));
    c.q.push_back(f);
    c.dq.push_back(-f);
    c.tau.push_back(f + 100.0f);
    c.Kp.push_back(f + 200.0f);
    c.Kd.push_back(f + 300.0f);
  }
  return c;
}

// The message command k must become on the wire, written out field by field.
quor::controller_msgs::JointCmd wireCommand(uint64_t k) {
  const kestsdk::RobotCmd c = commandNumbered(k);
  quor::controller_msgs::JointCmd m;
  m.header.stamp = quor::Time(static_cast<uint32_t>(c.stamp / 1000000000ull),
                              static_cast<uint32_t>(c.stamp % 1000000000ull));
  m.q = c.q;
  m.v = c.dq;
  m.tau = c.tau;
  m.kp = c.Kp;
  m.kd = c.Kd;
  m.mode = c.mode;
  m.na = kMotors;
  return m;
}

// What the controller's callbacks received.
struct Inbox {
  std::mutex mutex;
  std::vector<std::shared_ptr<const kestsdk::RobotState>> states;
  std::vector<std::shared_ptr<const kestsdk::ImuData>> imus;
  std::vector<std::shared_ptr<const kestsdk::DiagnosticValue>> diagnostics;
  std::vector<std::shared_ptr<const kestsdk::SensorJoy>> joys;

  template <class T>
  std::function<void(const std::shared_ptr<const T>&)> into(std::vector<std::shared_ptr<const T>>* list) {
    return [this, list](const std::shared_ptr<const T>& v) {
      std::lock_guard<std::mutex> lock(mutex);
      list->push_back(v);
    };
  }
  template <class T>
  std::shared_ptr<const T> last(const std::vector<std::shared_ptr<const T>>& list) {
    std::lock_guard<std::mutex> lock(mutex);
    return list.empty() ? nullptr : list.back();
  }
};

bool stateEchoes(const kestsdk::RobotState& s, uint64_t k) {
  const kestsdk::RobotCmd c = commandNumbered(k);
  return s.stamp == c.stamp && s.q == c.q && s.dq == c.dq && s.tau == c.tau;
}

bool imuEchoes(const kestsdk::ImuData& imu, uint64_t k) {
  const kestsdk::RobotCmd c = commandNumbered(k);
  for (int i = 0; i < 3; ++i) {
    if (imu.acc[i] != c.q[i] || imu.gyro[i] != c.dq[i]) return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (imu.quat[i] != c.tau[i]) return false;
  }
  return imu.stamp == c.stamp;
}

struct LinkCase {
  const char* name;
  SocketAgent::Kind kind;
};
const LinkCase kLinks[] = {{"tcp", SocketAgent::Kind::kTcp}, {"udp", SocketAgent::Kind::kUdp}};

int controllerThroughAgent(SocketAgent::Kind kind) {
  RobotAgent robot(kind);
  CHILD_CHECK(robot.ok(), 2);
  kestsdk::PointFoot* sut = kestsdk::PointFoot::getInstance();
  Inbox inbox;
  robottest::CallbacksTakenBack taken_back(sut);
  CHILD_CHECK(sut->init("127.0.0.1"), 3);
  sut->subscribeRobotState(inbox.into(&inbox.states));
  sut->subscribeImuData(inbox.into(&inbox.imus));
  sut->subscribeDiagnosticValue(inbox.into(&inbox.diagnostics));
  taken_back.diagnosticsToo();
  sut->subscribeSensorJoy(inbox.into(&inbox.joys));
  taken_back.joystickToo();

  // Light effects, the first right after start: the answer comes back on the
  // client's own channel, whose subscriber exists before any request goes
  // out, so no first call is lost.
  CHILD_CHECK(sut->setRobotLightEffect(0), 4);
  CHILD_CHECK(sut->setRobotLightEffect(13), 5);
  CHILD_CHECK(sut->setRobotLightEffect(14), 6);
  CHILD_CHECK(sut->setRobotLightEffect(20), 7);
  // Outside the table: named in a line and asked all the same, as a request
  // of no device, which the robot answers.
  CHILD_CHECK(sut->setRobotLightEffect(21), 8);
  CHILD_CHECK(sut->setRobotLightEffect(-1), 9);
  struct Want {
    int8_t dev_type;
    int8_t dev_cmd;
    std::vector<uint8_t> data;
  };
  const Want kWant[] = {{2, 1, {0, 0, 1}}, {2, 3, {0, 0, 7}}, {2, 4, {0, 0, 1}},
                        {2, 4, {0, 0, 7}}, {0, 0, {}},        {0, 0, {}}};
  const auto requests = robot.lightRequests();
  CHILD_CHECK(requests.size() == 6, 10);
  for (size_t i = 0; i < requests.size(); ++i) {
    CHILD_CHECK(requests[i].dev_type == kWant[i].dev_type && requests[i].dev_cmd == kWant[i].dev_cmd, 11);
    CHILD_CHECK(requests[i].data == kWant[i].data, 12);
    CHILD_CHECK(i == 0 || requests[i].id != requests[i - 1].id, 13);
  }

  // Commands, each echoed by the robot as a state and an IMU sample.
  CHILD_CHECK(robot.waitForEndpoint(TopicInfo::ID_SUBSCRIBER, quor::controller_msgs::JointState().getType()), 20);
  CHILD_CHECK(robot.waitForEndpoint(TopicInfo::ID_SUBSCRIBER, quor::controller_msgs::IMUData().getType()), 21);
  constexpr uint64_t kCommands = 5;
  for (uint64_t k = 1; k <= kCommands; ++k) {
    CHILD_CHECK(sut->publishRobotCmd(commandNumbered(k)), 22);
    CHILD_CHECK(waitFor([&] { return robot.commands().size() >= k; }), 23);
    const auto st = [&] { return inbox.last(inbox.states); };
    const auto imu = [&] { return inbox.last(inbox.imus); };
    CHILD_CHECK(waitFor([&] { return st() && st()->stamp == kBase + k && imu() && imu()->stamp == kBase + k; }), 24);
    CHILD_CHECK(stateEchoes(*st(), k), 25);
    CHILD_CHECK(imuEchoes(*imu(), k), 26);
  }
  const auto commands = robot.commands();
  CHILD_CHECK(commands.size() == kCommands, 27);
  for (uint64_t k = 1; k <= kCommands; ++k) {
    CHILD_CHECK(commands[k - 1].caller == "PointFoot", 28);
    CHILD_CHECK(commands[k - 1].payload == wireOf(wireCommand(k)), 29);
  }

  // The SDK silences the middleware's log at start; a program that turns it
  // back on has its lines reach the agent.
  quor::set_quor_log_level(2);
  quor::mtrace(quor::LOG_WARN, __FILE__, __LINE__, __func__, false, "controller says %d", 42);
  CHILD_CHECK(waitFor([&] {
    for (const auto& record : robot.logs()) {
      if (record.msg == "controller says 42" && record.name == "PointFoot" && record.level == 4) return true;
    }
    return false;
  }),
              30);

  // A diagnostic value and a joystick reading from the robot.
  CHILD_CHECK(robot.waitForEndpoint(TopicInfo::ID_SUBSCRIBER, quor::diagnostic_msgs::DiagnosticValue().getType()),
              40);
  CHILD_CHECK(robot.waitForEndpoint(TopicInfo::ID_SUBSCRIBER, quor::sensor_msgs::Joy().getType()), 41);
  quor::diagnostic_msgs::DiagnosticValue value;
  value.header.stamp = quor::Time(1700000001, 5);
  value.level = 2;
  value.name = "battery";
  value.code = -7;
  value.message = "low";
  CHILD_CHECK(robot.deliver(value), 42);
  quor::sensor_msgs::Joy joy;
  joy.header.stamp = quor::Time(12, 345);
  joy.axes = {0.5f, -1.0f};
  joy.buttons = {1, 0, 99};
  CHILD_CHECK(robot.deliver(joy), 43);
  // Values of the first seconds after subscribing are handed on together a
  // few seconds later.
  CHILD_CHECK(waitFor([&] { return inbox.last(inbox.diagnostics) != nullptr; }, 20s), 44);
  const auto got = inbox.last(inbox.diagnostics);
  CHILD_CHECK(got->stamp == 1700000001000000005ull && got->level == 2 && got->name == "battery" &&
                  got->code == -7 && got->message == "low",
              45);
  CHILD_CHECK(waitFor([&] { return inbox.last(inbox.joys) != nullptr; }), 46);
  const auto reading = inbox.last(inbox.joys);
  CHILD_CHECK(reading->stamp == 12000000345ull && reading->axes == joy.axes && reading->buttons == joy.buttons, 47);

  // Nothing more reached the peripheral service meanwhile.
  CHILD_CHECK(robot.lightRequests().size() == 6, 48);

  // Shutdown returns promptly, and the controller then sends nothing.
  const auto begun = std::chrono::steady_clock::now();
  quor::shutdown();
  CHILD_CHECK(std::chrono::steady_clock::now() - begun < 8s, 50);
  CHILD_CHECK(!sut->publishRobotCmd(commandNumbered(kCommands + 1)), 51);
  CHILD_CHECK(!sut->setRobotLightEffect(1), 52);
  return 0;
}

TEST(RobotThroughAgent, ControllerExchangesEverythingWithTheRobotOverEachLink) {
  for (const LinkCase& c : kLinks) {
    SCOPED_TRACE(c.name);
    auto r = testsupport::runInChild([&c] { return controllerThroughAgent(c.kind); }, 90s, agentEnv(c.kind));
    ASSERT_TRUE(r.exited) << testsupport::describe(r);
    EXPECT_EQ(r.exit_code, 0) << testsupport::describe(r);
    // The effects outside the table were named in their lines.
    EXPECT_NE(r.out.find("ERROR: Unknow light effect type: 21.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ERROR: Unknow light effect type: -1.\n"), std::string::npos) << r.out;
  }
}

// What a program sends at once after start-up goes through. A TCP link
// carries data only after its first turn has announced the endpoints, so a
// start-up that returned before that turn would have the first command and
// light effect refused: several starts per link, as each may or may not
// meet that moment.
TEST(RobotThroughAgent, FirstCommandAndLightEffectRightAfterInitGoThrough) {
  for (const LinkCase& c : kLinks) {
    for (int start = 0; start < 10; ++start) {
      SCOPED_TRACE(testing::Message() << c.name << " start " << start);
      auto r = testsupport::runInChild(
          [&c] {
            RobotAgent robot(c.kind);
            CHILD_CHECK(robot.ok(), 2);
            kestsdk::PointFoot* sut = kestsdk::PointFoot::getInstance();
            CHILD_CHECK(sut->init("127.0.0.1"), 3);
            CHILD_CHECK(sut->publishRobotCmd(commandNumbered(1)), 4);
            CHILD_CHECK(sut->setRobotLightEffect(0), 5);
            CHILD_CHECK(waitFor([&] { return robot.commands().size() == 1; }), 6);
            return 0;
          },
          30s, agentEnv(c.kind));
      ASSERT_TRUE(r.exited) << testsupport::describe(r);
      ASSERT_EQ(r.exit_code, 0) << testsupport::describe(r);
    }
  }
}

}  // namespace
