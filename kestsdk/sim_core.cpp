#include "kestsdk/sim_core.h"

#include <utility>

#include "kestsdk/console.h"
#include "kestsdk/conversions.h"
#include "kestsdk/joystick_diagnostics.h"
#include "quor/msgs/controller_msgs/imu_data.h"
#include "quor/msgs/diagnostic_msgs/diagnostic_value.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber.h"
#include "quor/process/init.h"
#include "quor/runtime/log.h"

namespace kestsdk {

SimCore::SimCore(const SimSpec& spec, ApiBase* robot, DeliverCmd deliver_cmd)
    : spec_(spec),
      deliver_cmd_(std::move(deliver_cmd)),
      cmd_owner_("subscribeRobotCmdForSim callback", robot),
      start_(spec.class_name),
      cmd_buffer_(sizedJointCmd(spec.motors)),
      state_msg_(sizedJointState(spec.motors)) {}

bool SimCore::init(const std::string& ip_list) {
  return start_.startOnce(ip_list, [this] { attach(); });
}

void SimCore::attach() {
  cmd_subscriber_ = quor::subscribe<quor::controller_msgs::JointCmd>(
      spec_.cmd_topic,
      [this](const std::shared_ptr<const quor::controller_msgs::JointCmd>& msg) {
        if (msg) onJointCmd(*msg);
      },
      false, false, -1);

  imu_publisher_owner_ =
      std::make_shared<quor::Publisher>("/ImuData", quor::controller_msgs::IMUData());
  quor::nh()->advertise(*imu_publisher_owner_, false, 50);
  imu_publisher_.store(imu_publisher_owner_.get());

  state_publisher_owner_ =
      quor::advertise<quor::controller_msgs::JointState>(spec_.state_topic, false, 50);
  state_publisher_.store(state_publisher_owner_.get());

  RobotStart::startWorker(spec_.worker_name, &wake_,
                          [this, cmd_msg = quor::controller_msgs::JointCmd()]() mutable {
                            // A command taken with no callback registered, or
                            // once the robot object went, is dropped.
                            if (cmd_buffer_.take(&cmd_msg)) {
                              cmd_owner_.deliver([&](ApiBase&) { deliver_cmd_(cmd_msg); });
                            }
                          });

  // A controller that follows diagnostics learns that the simulated robot
  // has started.
  quor::diagnostic_msgs::DiagnosticValue calibration;
  calibration.level = quor::diagnostic_msgs::DiagnosticValue::OK;
  calibration.name = "calibration";
  calibration.code = 0;
  quor::nh()->diag(calibration);
}

void SimCore::forgetOwner(const ApiBase* robot) {
  cmd_owner_.forget(robot);
  forgetSubscriptionOwner(robot);
}

void SimCore::onJointCmd(const quor::controller_msgs::JointCmd& msg) {
  cmd_buffer_.put(msg);
  wake_.notify();
}

bool SimCore::publishRobotState(const RobotState& state) {
  if (!start_.done()) {
    start_.reportMissingInit(&state_throttle_);
    return false;
  }
  if (!quor::nh()->ok()) return false;
  if (!checkVectorSizes("RobotState",
                        {{"tau", state.tau.size()}, {"q", state.q.size()}, {"dq", state.dq.size()}},
                        spec_.motors)) {
    return false;
  }
  // A failed publish's line reaches the sink once the lock is let go: the
  // sink is user code, and may itself publish a state.
  quor::detail::SinkLinesAfterLocks lines_after_lock;
  std::lock_guard<std::mutex> lock(state_mutex_);
  fillJointState(state, spec_.motors, &state_msg_);
  quor::Publisher* publisher = state_publisher_.load();
  if (publisher == nullptr) return false;
  return publisher->publish(state_msg_) >= 0;
}

bool SimCore::publishImuData(const ImuData& imu) {
  if (!start_.done()) {
    start_.reportMissingInit(&imu_throttle_);
    return false;
  }
  if (!quor::nh()->ok()) return false;
  quor::controller_msgs::IMUData msg;
  fillImuData(imu, &msg);
  quor::Publisher* publisher = imu_publisher_.load();
  if (publisher == nullptr) return false;
  return publisher->publish(msg) >= 0;
}

void SimCore::subscribeStateForVis(RobotStateCallback vis) {
  {
    // What subscribing logs reaches the sink once the lock is let go.
    quor::detail::SinkLinesAfterLocks lines_after_lock;
    std::lock_guard<std::mutex> lock(vis_mutex_);
    if (vis_pending_) {
      if (quor::nh()->ok()) {
        vis_subscriber_ = quor::subscribe<quor::controller_msgs::JointState>(
            spec_.state_topic,
            [this](const std::shared_ptr<const quor::controller_msgs::JointState>& msg) {
              if (msg) onJointStateForVis(*msg);
            },
            false, false, -1);
        vis_pending_ = false;
      } else {
        printText("ERROR: Please call init() before subscribeRobotStateForVis().\n");
      }
    }
  }
  vis_cb_.set(std::move(vis));
}

void SimCore::onJointStateForVis(const quor::controller_msgs::JointState& msg) {
  // Straight on the delivery thread, no worker in between; the stamp is the
  // exact integer one, as on every other path.
  vis_cb_.deliver([&] { return toRobotState(msg); });
}

}  // namespace kestsdk
