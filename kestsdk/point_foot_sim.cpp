#include "kestsdk/point_foot_sim.h"

#include <utility>

#include "kestsdk/sim_core.h"
#include "platform/timer_resolution.h"

namespace kestsdk {

namespace {

constexpr unsigned kMotors = 6;
const SimSpec kSpec{"PointFootSim", kMotors, "/RobotCmdPointFoot", "/RobotStatePointFoot",
                    "kest_pf_sim"};

// Built by the one instance's constructor, before getInstance returns it.
SimCore* g_core = nullptr;

}  // namespace

PointFootSim* PointFootSim::getInstance() {
  static PointFootSim* const instance = new PointFootSim();
  return instance;
}

PointFootSim::PointFootSim() {
  platform::beginTimerResolution(1);
  g_core = new SimCore(
      kSpec, this, [this](const quor::controller_msgs::JointCmd& msg) { deliverRobotCmd(msg); });
}

PointFootSim::PointFootSim(const PointFootSim& other) : ApiBase(other) {
  platform::beginTimerResolution(1);
}

PointFootSim::~PointFootSim() {
  // First, while the object is whole: every source that hands values to it
  // stops, and what they hand over on other threads ends, before any part
  // of it (this class's first) goes.
  g_core->forgetOwner(this);
  platform::endTimerResolution(1);
}

bool PointFootSim::init(const std::string& ip) { return g_core->init(ip); }

unsigned int PointFootSim::getMotorNumber() { return kMotors; }

void PointFootSim::subscribeRobotCmdForSim(RobotCmdCallback cb) {
  ApiBase::subscribeRobotCmdForSim(std::move(cb));
}

bool PointFootSim::publishRobotStateForSim(const RobotState& state) {
  return g_core->publishRobotState(state);
}

bool PointFootSim::publishImuDataForSim(const ImuData& imu) { return g_core->publishImuData(imu); }

void PointFootSim::subscribeRobotStateForVis(RobotStateCallback cb) {
  g_core->subscribeStateForVis(std::move(cb));
}

}  // namespace kestsdk
