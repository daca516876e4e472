#pragma once
// What PointFootSim and WheelleggedSim share: start-up of the node, the
// hand-over of received joint commands to a worker thread, and the checked
// joint-state and IMU publications. Each class owns one core, built with its
// constructor and never destroyed (the worker and the delivery threads may
// still use it while the process exits). The robot object may go before it:
// its destructor forgets it as the owner of every source, and none hands
// anything to it from then on.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kestsdk/callback_slot.h"
#include "kestsdk/data_types.h"
#include "kestsdk/delivery_owner.h"
#include "kestsdk/latest_sample.h"
#include "kestsdk/robot_start.h"
#include "quor/msgs/controller_msgs/joint_cmd.h"
#include "quor/msgs/controller_msgs/joint_state.h"
#include "quor/runtime/throttled_report.h"

namespace quor {
class Publisher;
class SubscriberBase;
}  // namespace quor

namespace kestsdk {

struct SimSpec {
  const char* class_name;  // node name, and the name in the missing-init line
  unsigned motors;
  const char* cmd_topic;
  const char* state_topic;
  const char* worker_name;  // at most 15 characters
};

class SimCore {
 public:
  // Hands a taken command to the owning robot's callback; called only while
  // that robot is the worker's owner.
  using DeliverCmd = std::function<void(const quor::controller_msgs::JointCmd&)>;

  // `robot` is the object the command delivery hands to.
  SimCore(const SimSpec& spec, ApiBase* robot, DeliverCmd deliver_cmd);
  SimCore(const SimCore&) = delete;
  SimCore& operator=(const SimCore&) = delete;

  // The simulator's init: once per process, `ip_list` becomes the node's
  // address list unchanged.
  bool init(const std::string& ip_list);
  bool publishRobotState(const RobotState& state);
  bool publishImuData(const ImuData& imu);

  // Follows the state topic for visualisation: subscribes once per process,
  // then stores `vis` (replacing the previous callback). While no node runs
  // it subscribes nothing and prints
  // "ERROR: Please call init() before subscribeRobotStateForVis()."; a later
  // call once the node runs subscribes.
  void subscribeStateForVis(RobotStateCallback vis);

  bool initDone() const { return start_.done(); }

  // Called first by a robot object's destructor, while the object is whole:
  // nothing of the process hands anything to it any more (the worker, the
  // joystick and diagnostics subscriptions), and once this returns none of
  // their hand-overs to it runs on another thread, and so no call of its
  // callback slots either: those run only inside them (see DeliveryOwner).
  // As this waits before any part of the object goes, a callback that runs
  // meanwhile and calls the robot gets the robot's own class.
  void forgetOwner(const ApiBase* robot);

  // Delivery-thread side of the hand-over.
  void onJointCmd(const quor::controller_msgs::JointCmd& msg);
  void onJointStateForVis(const quor::controller_msgs::JointState& msg);

 private:
  void attach();

  const SimSpec spec_;
  const DeliverCmd deliver_cmd_;
  // Named as the robot's slot is: a destructor held up by it says which.
  DeliveryOwner cmd_owner_;

  RobotStart start_;

  LatestSample<quor::controller_msgs::JointCmd> cmd_buffer_;
  WorkerWake wake_;

  // Serialises publishRobotState: the state message is reused by every call.
  std::mutex state_mutex_;
  quor::controller_msgs::JointState state_msg_;
  quor::ThrottledReport state_throttle_;
  quor::ThrottledReport imu_throttle_;

  // Written once by init before the raw pointers are published.
  std::shared_ptr<quor::Publisher> imu_publisher_owner_;
  std::shared_ptr<quor::Publisher> state_publisher_owner_;
  std::atomic<quor::Publisher*> imu_publisher_{nullptr};
  std::atomic<quor::Publisher*> state_publisher_{nullptr};
  std::shared_ptr<quor::SubscriberBase> cmd_subscriber_;

  // Guards the visualisation subscription.
  std::mutex vis_mutex_;
  bool vis_pending_ = true;  // under vis_mutex_
  std::shared_ptr<quor::SubscriberBase> vis_subscriber_;
  CallbackSlot<RobotStateCallback> vis_cb_{"subscribeRobotStateForVis callback"};
};

}  // namespace kestsdk
