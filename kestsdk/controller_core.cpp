#include "kestsdk/controller_core.h"

#include <exception>
#include <thread>
#include <utility>

#include "kestsdk/address_checks.h"
#include "kestsdk/console.h"
#include "kestsdk/conversions.h"
#include "platform/env.h"
#include "platform/process.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber.h"
#include "quor/process/init.h"
#include "quor/runtime/log.h"

namespace kestsdk {

ControllerCore::ControllerCore(const ControllerSpec& spec, DeliverState deliver_state,
                               DeliverImu deliver_imu)
    : spec_(spec),
      deliver_state_(std::move(deliver_state)),
      deliver_imu_(std::move(deliver_imu)),
      state_buffer_(sizedJointState(spec.motors)),
      imu_buffer_(quor::controller_msgs::IMUData()),
      cmd_msg_(sizedJointCmd(spec.motors)) {}

bool ControllerCore::init(const std::string& ip) {
  printText("INFO: RobotIPAddress - \"" + ip + "\"\n");
  if (!isValidRobotIp(ip)) {
    printText("ERROR: Invalid robotIPAddress: \"" + ip + "\"\n");
    return false;
  }
  if (findLocalAddressInSubnet(ip).empty()) {
    printFormatted("ERROR: The robot(%s) is not in the same subnet\n", ip.c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(init_mutex_);
    if (init_done_.load()) return false;
    init_done_.store(true);
  }
  try {
    startNode(ip);
  } catch (const std::exception& e) {
    // Nothing may escape to the caller; the class stays initialised, as a
    // second start-up of the node would not be sound either.
    printFormatted("ERROR: %s::init() failed: %s\n", spec_.class_name, e.what());
    return false;
  }
  return quor::nh()->ok();
}

void ControllerCore::startNode(const std::string& ip) {
  // The middleware listens only on the interface in the robot's subnet.
  const std::string filter = subnetPrefix(ip) + ".x";
  quor::set_quor_log_level(0);
  platform::setEnv("QUOR_IP_LIST", filter);
  quor::init(spec_.class_name, {}, quor::NODE_DDS, "127.0.0.1", true);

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
  cmd_publisher_.store(cmd_publisher_owner_.get());

  // The worker sleeps until it is woken; the node's end must wake it too.
  quor::addShutdownHook([this] { wake_.notify(); });
  std::thread([this] {
    platform::setThreadName(spec_.worker_name);
    workerLoop();
  }).detach();
}

void ControllerCore::onJointState(const quor::controller_msgs::JointState& msg) {
  state_buffer_.put(msg);
  wake_.notify();
}

void ControllerCore::onImuData(const quor::controller_msgs::IMUData& msg) {
  imu_buffer_.put(msg);
  wake_.notify();
}

void ControllerCore::workerLoop() {
  quor::controller_msgs::JointState state_msg;
  quor::controller_msgs::IMUData imu_msg;
  while (quor::nh()->ok()) {
    wake_.wait();
    // A sample taken with no callback registered is dropped.
    if (state_buffer_.take(&state_msg)) deliver_state_(state_msg);
    if (imu_buffer_.take(&imu_msg)) deliver_imu_(imu_msg);
  }
}

void ControllerCore::reportMissingInit(quor::ThrottledReport* throttle) const {
  if (throttle->due()) {
    printFormatted("ERROR: Please check %s::init() method is called within the main function.\n",
                   spec_.class_name);
  }
}

bool ControllerCore::publishRobotCmd(const RobotCmd& cmd) {
  // This class's own init must have run, whoever started the node.
  if (!init_done_.load()) {
    reportMissingInit(&cmd_throttle_);
    return false;
  }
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
  std::lock_guard<std::mutex> lock(cmd_mutex_);
  fillJointCmd(cmd, spec_.motors, &cmd_msg_);
  quor::Publisher* publisher = cmd_publisher_.load();
  if (publisher == nullptr) return false;
  return publisher->publish(cmd_msg_) >= 0;
}

}  // namespace kestsdk
