#include "kestsdk/wheellegged_sim.h"

#include <utility>

#include "kestsdk/sim_core.h"
#include "platform/timer_resolution.h"

namespace kestsdk {

namespace {

constexpr unsigned kMotors = 16;
const SimSpec kSpec{"WheelleggedSim", kMotors, "/RobotCmdWheel", "/RobotStateWheel",
                    "kest_wheel_sim"};

// Built by the one instance's constructor, before getInstance returns it.
SimCore* g_core = nullptr;

}  // namespace

WheelleggedSim* WheelleggedSim::getInstance() {
  static WheelleggedSim* const instance = new WheelleggedSim();
  return instance;
}

WheelleggedSim::WheelleggedSim() {
  platform::beginTimerResolution(1);
  g_core = new SimCore(
      kSpec, this, [this](const quor::controller_msgs::JointCmd& msg) { deliverRobotCmd(msg); });
}

WheelleggedSim::WheelleggedSim(const WheelleggedSim& other) : ApiBase(other) {
  platform::beginTimerResolution(1);
}

WheelleggedSim::~WheelleggedSim() {
  // First, while the object is whole: every source that hands values to it
  // stops, and what they hand over on other threads ends, before any part
  // of it (this class's first) goes.
  g_core->forgetOwner(this);
  platform::endTimerResolution(1);
}

bool WheelleggedSim::init(const std::string& ip) { return g_core->init(ip); }

unsigned int WheelleggedSim::getMotorNumber() { return kMotors; }

void WheelleggedSim::subscribeRobotCmdForSim(RobotCmdCallback cb) {
  ApiBase::subscribeRobotCmdForSim(std::move(cb));
}

bool WheelleggedSim::publishRobotStateForSim(const RobotState& state) {
  return g_core->publishRobotState(state);
}

bool WheelleggedSim::publishImuDataForSim(const ImuData& imu) {
  return g_core->publishImuData(imu);
}

}  // namespace kestsdk
