#pragma once
// What PointFoot and Wheellegged share: start-up on the network that faces
// the robot, the hand-over of joint states and IMU samples to a worker
// thread, and the checked joint command. Each class owns one core, built
// with its constructor and never destroyed, because the worker and the
// middleware's delivery threads may still use it while the process exits.
// The robot object may go before it: its destructor forgets it as the
// owner of every source, and none hands anything to it from then on.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kestsdk/data_types.h"
#include "kestsdk/delivery_owner.h"
#include "kestsdk/latest_sample.h"
#include "kestsdk/robot_start.h"
#include "quor/msgs/controller_msgs/imu_data.h"
#include "quor/msgs/controller_msgs/joint_cmd.h"
#include "quor/msgs/controller_msgs/joint_state.h"
#include "quor/runtime/throttled_report.h"

namespace quor {
class Publisher;
class SubscriberBase;
}  // namespace quor

namespace kestsdk {

struct ControllerSpec {
  const char* class_name;  // node name, and the name in the missing-init line
  unsigned motors;
  const char* state_topic;
  const char* cmd_topic;
  const char* worker_name;  // at most 15 characters
};

class ControllerCore {
 public:
  // Hand a taken message to the owning robot's callback; called only while
  // that robot is the worker's owner.
  using DeliverState = std::function<void(const quor::controller_msgs::JointState&)>;
  using DeliverImu = std::function<void(const quor::controller_msgs::IMUData&)>;

  // `robot` is the object the two deliveries hand to.
  ControllerCore(const ControllerSpec& spec, ApiBase* robot, DeliverState deliver_state,
                 DeliverImu deliver_imu);
  ControllerCore(const ControllerCore&) = delete;
  ControllerCore& operator=(const ControllerCore&) = delete;

  // The robot's init: address checks, then (once per process) the node,
  // `first` (what the robot class adds, made before the rest), the
  // subscriptions, the command publisher and the worker. Throws what the
  // start-up throws (RobotStart::startOnce).
  bool init(const std::string& ip, const std::function<void()>& first = {});
  bool publishRobotCmd(const RobotCmd& cmd);

  // True once an init of this class passed the address checks.
  bool initDone() const { return start_.done(); }
  // Prints the class's missing-init line when `throttle` allows.
  void reportMissingInit(quor::ThrottledReport* throttle) const {
    start_.reportMissingInit(throttle);
  }

  // Called first by a robot object's destructor, while the object is whole:
  // nothing of the process hands anything to it any more (the worker, the
  // joystick and diagnostics subscriptions), and once this returns none of
  // their hand-overs to it runs on another thread, and so no call of its
  // callback slots either: those run only inside them (see DeliveryOwner).
  // As this waits before any part of the object goes, a callback that runs
  // meanwhile and calls the robot gets the robot's own class.
  void forgetOwner(const ApiBase* robot);

  // Delivery-thread side of the hand-over (the subscriptions call these).
  void onJointState(const quor::controller_msgs::JointState& msg);
  void onImuData(const quor::controller_msgs::IMUData& msg);

 private:
  void attach();

  const ControllerSpec spec_;
  const DeliverState deliver_state_;
  const DeliverImu deliver_imu_;
  // Named as the robot's slots are: a destructor held up by one says which.
  DeliveryOwner state_owner_;
  DeliveryOwner imu_owner_;

  RobotStart start_;

  LatestSample<quor::controller_msgs::JointState> state_buffer_;
  LatestSample<quor::controller_msgs::IMUData> imu_buffer_;
  WorkerWake wake_;

  // Serialises publishRobotCmd: the command message is reused by every call.
  std::mutex cmd_mutex_;
  quor::controller_msgs::JointCmd cmd_msg_;
  quor::ThrottledReport cmd_throttle_;

  // Written once by init before publisher_ is published to other threads.
  std::shared_ptr<quor::Publisher> cmd_publisher_owner_;
  std::atomic<quor::Publisher*> cmd_publisher_{nullptr};
  std::shared_ptr<quor::SubscriberBase> state_subscriber_;
  std::shared_ptr<quor::SubscriberBase> imu_subscriber_;
};

}  // namespace kestsdk
