#include "kestsdk/point_foot.h"

#include <utility>

#include "kestsdk/controller_core.h"
#include "platform/timer_resolution.h"

namespace kestsdk {

namespace {

constexpr unsigned kMotors = 6;
const ControllerSpec kSpec{"PointFoot", kMotors, "/RobotStatePointFoot", "/RobotCmdPointFoot",
                           "kest_pointfoot"};

// Built by the one instance's constructor, before getInstance returns it.
ControllerCore* g_core = nullptr;

}  // namespace

PointFoot* PointFoot::getInstance() {
  static PointFoot* const instance = new PointFoot();
  return instance;
}

PointFoot::PointFoot() {
  platform::beginTimerResolution(1);
  g_core = new ControllerCore(
      kSpec, [this](const quor::controller_msgs::JointState& msg) { deliverRobotState(msg); },
      [this](const quor::controller_msgs::IMUData& msg) { deliverImuData(msg); });
}

PointFoot::PointFoot(const PointFoot& other) : ApiBase(other) { platform::beginTimerResolution(1); }

PointFoot::~PointFoot() { platform::endTimerResolution(1); }

bool PointFoot::init(const std::string& ip) { return g_core->init(ip); }

unsigned int PointFoot::getMotorNumber() { return kMotors; }

void PointFoot::subscribeImuData(ImuDataCallback cb) { ApiBase::subscribeImuData(std::move(cb)); }

void PointFoot::subscribeRobotState(RobotStateCallback cb) {
  ApiBase::subscribeRobotState(std::move(cb));
}

bool PointFoot::publishRobotCmd(const RobotCmd& cmd) { return g_core->publishRobotCmd(cmd); }

void PointFoot::subscribeSensorJoy(SensorJoyCallback cb) {
  ApiBase::subscribeSensorJoy(std::move(cb));
}

void PointFoot::subscribeDiagnosticValue(DiagnosticValueCallback cb) {
  ApiBase::subscribeDiagnosticValue(std::move(cb));
}

}  // namespace kestsdk
