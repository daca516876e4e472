/*
 * Runs a controller robot's start-up and its data paths. init checks the address, and then
 * startOnce runs `first` and attach. attach subscribes the IMU and joint-state topics, advertises
 * the command publisher and starts the worker. Delivery threads keep only the latest message in a
 * buffer and wake the worker, which takes each fresh sample and hands it, through its owner, to
 * the robot's callback. publishRobotCmd checks init, the node and the vector sizes, then fills the
 * one shared command message under a lock and publishes it.
 */
#include "kestsdk/controller_core.h"

#include <utility>

#include "kestsdk/address_checks.h"
#include "kestsdk/console.h"
#include "kestsdk/conversions.h"
#include "kestsdk/joystick_diagnostics.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber.h"
#include "quor/process/init.h"
#include "quor/runtime/log.h"

namespace kestsdk {

ControllerCore::ControllerCore(const ControllerSpec& spec, ApiBase* robot,
                               DeliverState deliver_state, DeliverImu deliver_imu)
    : spec_(spec),
      deliver_state_(std::move(deliver_state)),
      deliver_imu_(std::move(deliver_imu)),
      state_owner_("subscribeRobotState callback", robot),
      imu_owner_("subscribeImuData callback", robot),
      start_(spec.class_name),
      state_buffer_(sizedJointState(spec.motors)),
      imu_buffer_(quor::controller_msgs::IMUData()),
      cmd_msg_(sizedJointCmd(spec.motors)) {}

bool ControllerCore::init(const std::string& ip, const std::function<void()>& first) {
  printText("INFO: RobotIPAddress - \"" + ip + "\"\n");
  if (!isValidRobotIp(ip)) {
    printText("ERROR: Invalid robotIPAddress: \"" + ip + "\"\n");
    return false;
  }
  if (findLocalAddressInSubnet(ip).empty()) {
    printFormatted("ERROR: The robot(%s) is not in the same subnet\n", ip.c_str());
    return false;
  }
  // The middleware listens only on the interface in the robot's subnet.
  return start_.startOnce(subnetPrefix(ip) + ".x", [this, &first] {
    if (first) first();
    attach();
  });
}

void ControllerCore::attach() {
  imu_subscriber_ = quor::subscribe<quor::controller_msgs::IMUData>(
      "/ImuData",
      [this](const std::shared_ptr<const quor::controller_msgs::IMUData>& msg) {
        if (msg) onImuData(*msg);
      },
      false, false, -1);
  state_subscriber_ = quor::subscribe<quor::controller_msgs::JointState>(
      spec_.state_topic,
      [this](const std::shared_ptr<const quor::controller_msgs::JointState>& msg) {
        if (msg) onJointState(*msg);
      },
      false, false, -1);

  cmd_publisher_owner_ =
      std::make_shared<quor::Publisher>(spec_.cmd_topic, quor::controller_msgs::JointCmd());
  quor::nh()->advertise(*cmd_publisher_owner_, false, 50);
  // The raw pointer is stored only after advertise, so a command on another thread sees nullptr
  // until the publisher is ready; cmd_publisher_owner_ keeps the publisher alive.
  cmd_publisher_.store(cmd_publisher_owner_.get());

  // state_msg and imu_msg live inside the mutable lambda across wake-ups, and each take refills
  // them in place.
  RobotStart::startWorker(spec_.worker_name, &wake_,
                          [this, state_msg = quor::controller_msgs::JointState(),
                           imu_msg = quor::controller_msgs::IMUData()]() mutable {
                            // A sample taken with no callback registered, or
                            // once the robot object went, is dropped.
                            if (state_buffer_.take(&state_msg)) {
                              state_owner_.deliver([&](ApiBase&) { deliver_state_(state_msg); });
                            }
                            if (imu_buffer_.take(&imu_msg)) {
                              imu_owner_.deliver([&](ApiBase&) { deliver_imu_(imu_msg); });
                            }
                          });
}

void ControllerCore::forgetOwner(const ApiBase* robot) {
  state_owner_.forget(robot);
  imu_owner_.forget(robot);
  forgetSubscriptionOwner(robot);
}

void ControllerCore::onJointState(const quor::controller_msgs::JointState& msg) {
  state_buffer_.put(msg);
  // Notify comes after put, so the woken worker's take finds the sample.
  wake_.notify();
}

void ControllerCore::onImuData(const quor::controller_msgs::IMUData& msg) {
  imu_buffer_.put(msg);
  wake_.notify();
}

bool ControllerCore::publishRobotCmd(const RobotCmd& cmd) {
  // This class's own init must have run, whoever started the node.
  if (!start_.done()) {
    reportMissingInit(&cmd_throttle_);
    return false;
  }
  // Once the node has stopped, commands fail without any line.
  if (!quor::nh()->ok()) return false;
  // The order of the checks is the order the robot's firmware reports them.
  if (!checkVectorSizes("RobotCmd",
                        {{"mode", cmd.mode.size()},
                         {"tau", cmd.tau.size()},
                         {"q", cmd.q.size()},
                         {"dq", cmd.dq.size()},
                         {"Kd", cmd.Kd.size()},
                         {"Kp", cmd.Kp.size()}},
                        spec_.motors)) {
    return false;
  }
  // A failed publish's line reaches the sink once the lock is let go: the
  // sink is user code, and may itself publish a command.
  quor::detail::SinkLinesAfterLocks lines_after_lock;
  // The lock is made after lines_after_lock, so it is released first, and any publish line goes
  // out only once the mutex is free.
  std::lock_guard<std::mutex> lock(cmd_mutex_);
  fillJointCmd(cmd, spec_.motors, &cmd_msg_);
  quor::Publisher* publisher = cmd_publisher_.load();
  // done() can be true before attach has stored the publisher; a command in that gap fails.
  if (publisher == nullptr) return false;
  return publisher->publish(cmd_msg_) >= 0;
}

}  // namespace kestsdk
