#pragma once
// One robot object that owns a source shared by the process (the joystick
// or the diagnostics subscription, a robot class's worker), with a callback
// the test writes, and a way to hand it one more value. For children only:
// each rig starts the middleware (or a robot) of its process.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "kestsdk/api_base.h"
#include "kestsdk/point_foot.h"
#include "kestsdk/point_foot_sim.h"
#include "kestsdk/wheellegged.h"
#include "kestsdk/wheellegged_sim.h"
#include "quor/msgs/controller_msgs/imu_data.h"
#include "quor/msgs/controller_msgs/joint_cmd.h"
#include "quor/msgs/controller_msgs/joint_state.h"
#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"
#include "quor/msgs/sensor_msgs/joy.h"
#include "quor/node/publisher.h"
#include "quor/process/init.h"
#include "tests/kestsdk/robot_test_support.h"
#include "tests/support/child_process.h"

namespace ownertest {

using namespace std::chrono_literals;

enum class Source {
  kJoystick,           // the owner has "/joystick"; the publishing thread delivers
  kDiagnostics,        // ... "/diagnostics_value" after the start-up window: the publishing thread delivers
  kDiagnosticsReplay,  // ... within the window: the replay thread delivers
  kSimCommands,        // a simulator class, its command callback: the worker delivers
  kControllerStates,   // a controller class, its state callback: the worker delivers
};

inline const char* sourceName(Source source) {
  switch (source) {
    case Source::kJoystick: return "joystick";
    case Source::kDiagnostics: return "diagnostics";
    case Source::kDiagnosticsReplay: return "diagnostics replay";
    case Source::kSimCommands: return "simulator worker";
    case Source::kControllerStates: return "controller worker";
  }
  return "?";
}

// The class of the owning object.
enum class Robot { kBare, kPointFoot, kWheellegged, kPointFootSim, kWheelleggedSim };

// What the rig needs to know of a class.
struct RobotKind {
  const char* name;
  kestsdk::ApiBase* (*instance)();  // null for a bare ApiBase, made with new
  unsigned motors;                  // what the class's getMotorNumber says
  bool sim;
  const char* cmd_topic;
  const char* state_topic;
  // Destroys `old`, an object of the class, and makes a copy of it where
  // it stood, as an allocator that reuses the memory would.
  kestsdk::ApiBase* (*remake)(kestsdk::ApiBase* old);
};

template <class Class>
kestsdk::ApiBase* remakeAs(kestsdk::ApiBase* old) {
  auto* typed = static_cast<Class*>(old);
  Class copy(*typed);
  typed->~Class();
  return new (static_cast<void*>(typed)) Class(copy);
}

template <class Class>
kestsdk::ApiBase* instanceOf() {
  return Class::getInstance();
}

inline const RobotKind& kindOf(Robot robot) {
  static const RobotKind kKinds[] = {
      {"ApiBase", nullptr, 0, false, "", "", &remakeAs<kestsdk::ApiBase>},
      {"PointFoot", &instanceOf<kestsdk::PointFoot>, 6, false, "/RobotCmdPointFoot",
       "/RobotStatePointFoot", &remakeAs<kestsdk::PointFoot>},
      {"Wheellegged", &instanceOf<kestsdk::Wheellegged>, 16, false, "/RobotCmdWheel", "/RobotStateWheel",
       &remakeAs<kestsdk::Wheellegged>},
      {"PointFootSim", &instanceOf<kestsdk::PointFootSim>, 6, true, "/RobotCmdPointFoot",
       "/RobotStatePointFoot", &remakeAs<kestsdk::PointFootSim>},
      {"WheelleggedSim", &instanceOf<kestsdk::WheelleggedSim>, 16, true, "/RobotCmdWheel",
       "/RobotStateWheel", &remakeAs<kestsdk::WheelleggedSim>},
  };
  return kKinds[static_cast<int>(robot)];
}

// The class that owns a source unless a test says otherwise: a bare
// ApiBase for the joystick and diagnostics, the point-foot classes for the
// workers.
inline Robot defaultRobot(Source source) {
  switch (source) {
    case Source::kSimCommands: return Robot::kPointFootSim;
    case Source::kControllerStates: return Robot::kPointFoot;
    default: return Robot::kBare;
  }
}

class OwnerRig {
 public:
  explicit OwnerRig(Source source) : OwnerRig(source, defaultRobot(source)) {}
  OwnerRig(Source source, Robot robot) : source_(source), kind_(kindOf(robot)) {}
  OwnerRig(const OwnerRig&) = delete;
  OwnerRig& operator=(const OwnerRig&) = delete;
  // Joins the senders; a sender still held by something the test broke
  // would hang here, so a failing child ends with _Exit before.
  ~OwnerRig() {
    for (auto& t : senders_) t.join();
  }

  // Starts what the source needs and registers `callback` on the owner;
  // false when something of that failed.
  bool start(std::function<void()> callback) {
    auto call = [callback](const auto&) { callback(); };
    if (!startOwner()) return false;
    switch (source_) {
      case Source::kJoystick:
        owner_->subscribeSensorJoy(call);
        publisher_ = advertised("/joystick", quor::sensor_msgs::Joy());
        message_ = std::make_shared<quor::sensor_msgs::Joy>();
        break;
      case Source::kDiagnostics:
      case Source::kDiagnosticsReplay: {
        const auto subscribed = std::chrono::steady_clock::now();
        owner_->subscribeDiagnosticValue(call);
        publisher_ = advertised("/diagnostics_value", quor::diagnostic_msgs::DiagnosticValue());
        auto value = std::make_shared<quor::diagnostic_msgs::DiagnosticValue>();
        value->name = "motor";
        message_ = value;
        if (source_ == Source::kDiagnostics) {
          // Past the start-up window nothing is cached: each value goes
          // straight to the callback on the publishing thread.
          testsupport::waitFor(
              [&] { return std::chrono::steady_clock::now() > subscribed + 3500ms; }, 10s);
        }
        break;
      }
      case Source::kSimCommands:
        if (!kind_.sim) return false;
        owner_->subscribeRobotCmdForSim(call);
        publisher_ = advertised(kind_.cmd_topic, quor::controller_msgs::JointCmd());
        message_ = std::make_shared<quor::controller_msgs::JointCmd>();
        break;
      case Source::kControllerStates:
        if (kind_.sim || kind_.instance == nullptr) return false;
        owner_->subscribeRobotState(call);
        // Registered so that an IMU sample has somewhere to go.
        owner_->subscribeImuData([](const std::shared_ptr<const kestsdk::ImuData>&) {});
        publisher_ = advertised(kind_.state_topic, quor::controller_msgs::JointState());
        imu_publisher_ = advertised("/ImuData", quor::controller_msgs::IMUData());
        if (!imu_publisher_) return false;
        message_ = std::make_shared<quor::controller_msgs::JointState>();
        break;
    }
    return publisher_ != nullptr;
  }

  kestsdk::ApiBase* owner() const { return owner_; }
  const RobotKind& kind() const { return kind_; }

  // Publishes one value in-process on a thread of the rig: it reaches the
  // owner's callback on that thread, on the replay thread or on the worker.
  void send() {
    quor::Publisher* publisher = publisher_.get();
    std::shared_ptr<const quor::Msg> message = message_;
    std::atomic<int>* published = &published_;
    senders_.emplace_back([publisher, message, published] {
      publisher->publish(*message);
      published->fetch_add(1);
    });
  }

  // True once every value sent so far is published: delivered, or in the
  // worker's or the cache's hands.
  bool waitPublished(std::chrono::milliseconds bound) {
    const int sent = static_cast<int>(senders_.size());
    return testsupport::waitFor([&] { return published_.load() == sent; }, bound);
  }

  // Run by a callback of the owner just before it destroys the owner: what
  // the delivering thread would hand to the object right after the
  // callback, were it not forgotten (the controller's worker hands an IMU
  // sample after each state). On the callback's own thread, so it is in
  // place before the callback returns.
  void queueNextHandOver() {
    if (imu_publisher_) imu_publisher_->publish(quor::controller_msgs::IMUData());
  }

  // Destroys the owner and makes a copy of it where it stood (see
  // RobotKind::remake); the copy owns nothing.
  kestsdk::ApiBase* remakeOwnerInPlace() { return kind_.remake(owner_); }

  // Calls what only the owner's own class does (a bare ApiBase returns
  // false): publishes a command (a controller) or a state (a simulator)
  // of the class's motor count.
  bool publishAsItsClass() const {
    return kind_.sim ? owner_->publishRobotStateForSim(robottest::stateFor(kind_.motors))
                     : owner_->publishRobotCmd(robottest::commandFor(kind_.motors));
  }

 private:
  bool startOwner() {
    if (kind_.instance == nullptr) {
      quor::init("owner_gone", {}, quor::NODE_DDS, "", false);
      if (!quor::nh()->ok()) return false;
      owner_ = new kestsdk::ApiBase();
      return true;
    }
    kestsdk::ApiBase* robot = kind_.instance();
    if (!robot->init("127.0.0.1")) return false;
    owner_ = robot;
    return true;
  }
  static std::unique_ptr<quor::Publisher> advertised(const std::string& topic, const quor::Msg& msg) {
    auto publisher = std::make_unique<quor::Publisher>(topic, msg);
    if (!quor::nh()->advertise(*publisher, true, 10)) return nullptr;
    return publisher;
  }

  const Source source_;
  const RobotKind& kind_;
  kestsdk::ApiBase* owner_ = nullptr;
  std::unique_ptr<quor::Publisher> publisher_;
  std::unique_ptr<quor::Publisher> imu_publisher_;
  std::shared_ptr<const quor::Msg> message_;
  std::atomic<int> published_{0};
  std::vector<std::thread> senders_;  // last: joined before what they use goes
};

}  // namespace ownertest
