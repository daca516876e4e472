#include "kestsdk/api_base.h"

#include <utility>

#include "kestsdk/conversions.h"
#include "kestsdk/joystick_diagnostics.h"

namespace kestsdk {

// The robot classes' destructors have forgotten the object already, while
// it was whole; this is for a bare ApiBase (a second forget does nothing).
ApiBase::~ApiBase() { forgetSubscriptionOwner(this); }

bool ApiBase::init(const std::string& /*ip*/) { return false; }

unsigned int ApiBase::getMotorNumber() { return 0; }

void ApiBase::subscribeImuData(ImuDataCallback cb) { imu_data_cb_.set(std::move(cb)); }

void ApiBase::subscribeRobotState(RobotStateCallback cb) { robot_state_cb_.set(std::move(cb)); }

bool ApiBase::publishRobotCmd(const RobotCmd& /*cmd*/) { return false; }

void ApiBase::subscribeRobotCmdForSim(RobotCmdCallback cb) { robot_cmd_cb_.set(std::move(cb)); }

bool ApiBase::publishRobotStateForSim(const RobotState& /*state*/) { return false; }

bool ApiBase::publishImuDataForSim(const ImuData& /*imu*/) { return false; }

bool ApiBase::setRobotLightEffect(int /*effect*/) { return false; }

void ApiBase::deliverImuData(const quor::controller_msgs::IMUData& msg) const {
  imu_data_cb_.deliver([&] { return toImuData(msg); });
}

void ApiBase::deliverRobotState(const quor::controller_msgs::JointState& msg) const {
  robot_state_cb_.deliver([&] { return toRobotState(msg); });
}

void ApiBase::deliverRobotCmd(const quor::controller_msgs::JointCmd& msg) const {
  robot_cmd_cb_.deliver([&] { return toRobotCmd(msg); });
}

}  // namespace kestsdk
