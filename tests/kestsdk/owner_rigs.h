#pragma once
// One robot object that owns a source shared by the process (the joystick
// or the diagnostics subscription, a robot class's worker), with a callback
// the test writes, and a way to hand it one more value. For children only:
// each rig starts the middleware (or a robot) of its process.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "kestsdk/api_base.h"
#include "kestsdk/point_foot.h"
#include "kestsdk/point_foot_sim.h"
#include "quor/msgs/controller_msgs/imu_data.h"
#include "quor/msgs/controller_msgs/joint_cmd.h"
#include "quor/msgs/controller_msgs/joint_state.h"
#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"
#include "quor/msgs/sensor_msgs/joy.h"
#include "quor/node/publisher.h"
#include "quor/process/init.h"
#include "tests/support/child_process.h"

namespace ownertest {

using namespace std::chrono_literals;

enum class Source {
  kJoystick,           // a bare ApiBase owns "/joystick"; the publishing thread delivers
  kDiagnostics,        // ... "/diagnostics_value" after the start-up window: the publishing thread delivers
  kDiagnosticsReplay,  // ... within the window: the replay thread delivers
  kSimCommands,        // PointFootSim, its command callback: the worker delivers
  kControllerStates,   // PointFoot, its state callback: the worker delivers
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

class OwnerRig {
 public:
  explicit OwnerRig(Source source) : source_(source) {}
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
    switch (source_) {
      case Source::kJoystick:
        if (!startNode()) return false;
        owner_ = new kestsdk::ApiBase();
        owner_->subscribeSensorJoy(call);
        publisher_ = advertised("/joystick", quor::sensor_msgs::Joy());
        message_ = std::make_shared<quor::sensor_msgs::Joy>();
        break;
      case Source::kDiagnostics:
      case Source::kDiagnosticsReplay: {
        if (!startNode()) return false;
        owner_ = new kestsdk::ApiBase();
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
      case Source::kSimCommands: {
        auto* robot = kestsdk::PointFootSim::getInstance();
        if (!robot->init("127.0.0.1")) return false;
        owner_ = robot;
        owner_->subscribeRobotCmdForSim(call);
        publisher_ = advertised("/RobotCmdPointFoot", quor::controller_msgs::JointCmd());
        message_ = std::make_shared<quor::controller_msgs::JointCmd>();
        break;
      }
      case Source::kControllerStates: {
        auto* robot = kestsdk::PointFoot::getInstance();
        if (!robot->init("127.0.0.1")) return false;
        owner_ = robot;
        owner_->subscribeRobotState(call);
        // Registered so that an IMU sample has somewhere to go.
        owner_->subscribeImuData([](const std::shared_ptr<const kestsdk::ImuData>&) {});
        publisher_ = advertised("/RobotStatePointFoot", quor::controller_msgs::JointState());
        imu_publisher_ = advertised("/ImuData", quor::controller_msgs::IMUData());
        if (!imu_publisher_) return false;
        message_ = std::make_shared<quor::controller_msgs::JointState>();
        break;
      }
    }
    return publisher_ != nullptr;
  }

  kestsdk::ApiBase* owner() const { return owner_; }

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

 private:
  static bool startNode() {
    quor::init("owner_gone", {}, quor::NODE_DDS, "", false);
    return quor::nh()->ok();
  }
  static std::unique_ptr<quor::Publisher> advertised(const std::string& topic, const quor::Msg& msg) {
    auto publisher = std::make_unique<quor::Publisher>(topic, msg);
    if (!quor::nh()->advertise(*publisher, true, 10)) return nullptr;
    return publisher;
  }

  const Source source_;
  kestsdk::ApiBase* owner_ = nullptr;
  std::unique_ptr<quor::Publisher> publisher_;
  std::unique_ptr<quor::Publisher> imu_publisher_;
  std::shared_ptr<const quor::Msg> message_;
  std::atomic<int> published_{0};
  std::vector<std::thread> senders_;  // last: joined before what they use goes
};

}  // namespace ownertest
