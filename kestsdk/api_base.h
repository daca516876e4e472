#pragma once
// The robot interface: one base class for the two controller classes
// (PointFoot, Wheellegged) and the two simulator classes (PointFootSim,
// WheelleggedSim). Every operation has a base body, so a bare ApiBase can be
// made; its init returns false and it never starts anything.
//
// Callbacks run on threads the SDK or the middleware owns: state, IMU and
// command callbacks on the robot's worker thread, joystick and diagnostics
// callbacks on the middleware's delivery threads (diagnostics also on the
// one-shot replay thread). A callback may be replaced at any time; each
// delivery runs one whole callback, the old or the new one. When a
// subscribe call returns, the callback it replaced has finished running
// and is never called again (unless the call came from inside it), so a
// program clears its callbacks before what they capture goes away, for
// example before leaving main:
//   robot->subscribeRobotState(nullptr);
// Hence a callback must not be replaced while the replacing thread holds
// something the running callback waits for (a lock, an interpreter lock).
//
// Joystick and diagnostics (subscribeSensorJoy, subscribeDiagnosticValue):
// the first call of the process that finds the node running subscribes the
// topic, and deliveries go to the callback slot of the object that made
// that call. A call made while no node runs (before any init) subscribes
// nothing: it prints "ERROR: Please call init() before subscribeSensorJoy()."
// (or "... subscribeDiagnosticValue().") and stores the callback, and a later
// call once the node runs makes the subscription. An object that owns a
// subscription and is destroyed stops receiving; the values are dropped.
//
// Destroying a robot object waits, as replacing a callback does, for the
// callbacks of its joystick and diagnostics subscriptions and of its
// class's worker that run on other threads, but not for the one running on
// the destroying thread: an object may be destroyed from inside its own
// callback. It waits before any part of the object goes, so a callback that
// calls the robot meanwhile finds the whole robot of its class. Once the
// destructor returned nothing hands a value to it.
#include <memory>
#include <string>

#include "kestsdk/callback_slot.h"
#include "kestsdk/data_types.h"
#include "kestsdk/unique_id.h"
#include "quor/runtime/export.h"

namespace quor {
namespace controller_msgs {
class IMUData;
class JointCmd;
class JointState;
}  // namespace controller_msgs
namespace diagnostic_msgs {
class DiagnosticValue;
}  // namespace diagnostic_msgs
namespace sensor_msgs {
class Joy;
}  // namespace sensor_msgs
}  // namespace quor

namespace kestsdk {

class MsgMapInfo;

class QUOR_EXPORT ApiBase {
 public:
  ApiBase() = default;
  ApiBase(const ApiBase& other) = default;
  ApiBase& operator=(const ApiBase& other) = default;

  virtual ~ApiBase();
  // `ip`: the robot's address (controller side) or the middleware's address
  // list (simulator side). True only for the first successful start-up of a
  // robot class in the process. What the start-up throws (std::system_error
  // when no thread can be started, std::bad_alloc) reaches the caller; the
  // class then counts as started, and later calls return false.
  virtual bool init(const std::string& ip);
  virtual unsigned int getMotorNumber();
  virtual void subscribeImuData(ImuDataCallback cb);
  virtual void subscribeRobotState(RobotStateCallback cb);
  virtual bool publishRobotCmd(const RobotCmd& cmd);
  virtual void subscribeRobotCmdForSim(RobotCmdCallback cb);
  virtual bool publishRobotStateForSim(const RobotState& state);
  virtual bool publishImuDataForSim(const ImuData& imu);
  virtual void subscribeSensorJoy(SensorJoyCallback cb);
  virtual void subscribeDiagnosticValue(DiagnosticValueCallback cb);
  virtual bool setRobotLightEffect(int effect);

 protected:
  // Hand a received message, converted, to the registered callback; nothing
  // is converted when no callback is registered.
  void deliverImuData(const quor::controller_msgs::IMUData& msg) const;
  void deliverRobotState(const quor::controller_msgs::JointState& msg) const;
  void deliverRobotCmd(const quor::controller_msgs::JointCmd& msg) const;

 private:
  // Deliveries of the process-wide joystick and diagnostics subscriptions
  // to the object that owns them.
  static void onJoy(const std::shared_ptr<const quor::sensor_msgs::Joy>& msg);
  static void onDiagnosticValue(
      const std::shared_ptr<const quor::diagnostic_msgs::DiagnosticValue>& msg,
      const std::shared_ptr<MsgMapInfo>& info);
  static void deliverDiagnosticValue(const quor::diagnostic_msgs::DiagnosticValue& msg);

  // Names the hand-overs to this object in the record of running calls.
  friend class DeliveryOwner;
  detail::UniqueId delivery_id_;

  // Named by the call that sets them: a replacement held up says which.
  CallbackSlot<ImuDataCallback> imu_data_cb_{"subscribeImuData callback"};
  CallbackSlot<RobotStateCallback> robot_state_cb_{"subscribeRobotState callback"};
  CallbackSlot<RobotCmdCallback> robot_cmd_cb_{"subscribeRobotCmdForSim callback"};
  CallbackSlot<SensorJoyCallback> sensor_joy_cb_{"subscribeSensorJoy callback"};
  CallbackSlot<DiagnosticValueCallback> diagnostic_value_cb_{"subscribeDiagnosticValue callback"};
};

}  // namespace kestsdk
